#pragma once
// velflash-cli update FILE --all: every adapter updated at once, one velflash-cli process per
// adapter, so that the driver library is never called from two threads of one process. Each
// child runs "update --events-fd 3" and sends its events as JSON Lines on descriptor 3; the
// parent decides each adapter's result from its Result event alone.
#include "cli/answer_policy.h"
#include "cli/cli_options.h"

#include <string>

// The descriptor a child writes its events to.
inline constexpr int kChildEventsFd = 3;

// Returns the exit status: 0 when every adapter ends with the new image current or already
// held it (or, for a dry run, would go ahead), 1 otherwise, 3 when there is no adapter.
int RunUpdateAll(const std::string& file, const AnswerPolicy& answers, const CliOptions& options);
