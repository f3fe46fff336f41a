#pragma once
// update --newest: the image the policy's catalogue offers, found before the update reads its file.
#include "cli/catalogue_in_force.h"
#include "session/recorded_update.h"
#include "terminal/cli_options.h"

#include <string>

struct NewestPick {
    CatalogueInForce inForce;
    AdapterSummary adapter;
    NewestChoice choice; // points into inForce: a pick stays where it was made
    std::string file;    // the chosen image as a file on this computer
};

// Reads the catalogue and the adapter, chooses its image and makes it a local file, and on a
// terminal says what it took and why. False when the run ends here: the refusal was said (a line,
// or JSON), its history line written, and *status is the exit status.
[[nodiscard]] bool PickNewest(const CliOptions& options, RecordedUpdate& recorded, NewestPick* pick, int* status);

// Whether the file the update read is the image the catalogue lists; false with the refusal's line.
[[nodiscard]] bool NewestFileMatches(const NewestPick& pick, const ImageFileDigests& digests, Message* line);

// update --newest --all: the catalogue is checked once before any child starts, and each child
// then takes its own adapter's newest image.
int RunNewestAll(const CliOptions& options, RecordedUpdate& recorded);
