#pragma once
// The exit statuses of velflash-cli, for every command, and of velflash (0 to 3). Here, beside the
// update, since 4 and 5 follow from how an update ended.

inline constexpr int kExitOk = 0;       // success; for update: the new image is current (or already was)
inline constexpr int kExitFailed = 1;   // the command failed; for update: the new image is not current
inline constexpr int kExitUsage = 2;    // a usage error: nothing was done
inline constexpr int kExitNoDriver = 3; // the driver library or the adapter cannot be opened
// update: the new image is committed, but the flash could not be read to confirm that it is current
inline constexpr int kExitUnconfirmed = 4;
// update: a second SIGINT or SIGTERM ended the program at once while the update was still running
// after Cancel; what the adapter holds is not known until info has read it
inline constexpr int kExitAbandoned = 5;
