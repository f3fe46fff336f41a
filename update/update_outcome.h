#pragma once
// How one update ended, as the update itself decided it.
#include <string>

struct UpdateOutcome {
    bool committed = false;       // the new image's first byte was written and read back
    bool newImageCurrent = false; // at the end the new image is the one the adapter starts
    bool cancelled = false;       // Cancel came, while the update ran or as the way its view was closed
    std::string lastError;        // the last error line of the update or of its load; empty if none
    std::string newVersion;       // the new image's version, once the update has read it
    std::string previousVersion;  // the current image's version, once the checks have found it

    // The verdict of the final message: the update reached its end and nobody cancelled it.
    bool Succeeded() const { return newImageCurrent && !cancelled; }
};
