#pragma once
// The exit statuses of velflash-cli, for every command, and of velflash (0 to 3), with what each
// means: velflash-cli's help and its manual page are both made from kExitStatusMeanings.
#include "i18n/mark.h"

inline constexpr int kExitOk = 0;       // success; for update: the new image is current (or already was)
inline constexpr int kExitFailed = 1;   // the command failed; for update: the new image is not current
inline constexpr int kExitUsage = 2;    // a usage error: nothing was done
inline constexpr int kExitNoDriver = 3; // the driver library or the adapter cannot be opened
// update: the new image is committed, but the flash could not be read to confirm that it is current
inline constexpr int kExitUnconfirmed = 4;
// update: a second SIGINT or SIGTERM ended the program at once while the update was still running
// after Cancel, or the driver library ended the program (exit()) while the update ran; what the
// adapter holds is not known until info has read it
inline constexpr int kExitAbandoned = 5;

struct ExitStatusMeaning {
    int status;
    const char* summary; // the help's line, marked for translation
    const char* manual;  // the manual page's paragraph, in scdoc
};

inline constexpr ExitStatusMeaning kExitStatusMeanings[] = {
    {kExitOk, N_("success"),
     "Success: *info* found a supported chip and a current image, *list* found at least one adapter and "
     "opened every adapter it counts, *update* "
     "ended with the new image current or found it already current, or a dry run would go ahead (with *--all*: on "
     "every adapter), *backup* and *pack* wrote their file, *inspect* found a valid tagged image, every check of "
     "*check-driver* "
     "passed or was skipped."},
    {kExitFailed, N_("the command failed"),
     "The command failed: *update* did not make the new image current (refused, declined, cancelled before the "
     "commit or failed; with *--all*: on at least one adapter), *info* found an unsupported chip or no current "
     "image, *inspect* found a file the update would refuse, a check of *check-driver* failed, a file could not be "
     "read or written, or the *--log* "
     "file could not be created."},
    {kExitUsage, N_("a usage error"), "Usage error."},
    {kExitNoDriver, N_("the driver library or the adapter cannot be opened"),
     "The driver library or the adapter cannot be opened (*info*, *update*, *backup*, *check-driver*), or the "
     "driver library "
     "cannot be opened or counts no adapter (*list*, *update --all*), or *list* could not open an adapter it "
     "counts (busy, or refused with the reason it prints). This includes an adapter index given with "
     "*--adapter* that the driver library does not count."},
    {kExitUnconfirmed, N_("update: the new image is committed but not confirmed as the one that starts"),
     "*update* ended *unconfirmed*: the new image was committed, but the flash could not be read to confirm that "
     "it is the image the adapter starts."},
    {kExitAbandoned, N_("update: a second signal ended it while the update ran; check the adapter"),
     "*update* was ended at once by a second Ctrl-C or SIGTERM while it still ran after Cancel, or the driver "
     "library ended the program (by calling *exit*) while the update ran; the history line says *interrupted* and "
     "with *--json* a result with error *driver-failed* is printed. What the adapter holds is not known until "
     "*info* has read it."},
};
