#pragma once
// What an update's outcome makes of the exit status, for update and for each adapter of update --all.
#include "update/update_outcome.h"

// velflash-cli update's exit status for the outcome: 0 when the adapter ends with the new image
// current (or already held it, or a dry run would go ahead), 4 when the new image is committed
// but not confirmed current, 1 otherwise.
int UpdateExitStatus(const UpdateOutcome& outcome);
