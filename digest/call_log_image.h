#pragma once
// Names the image file of an update in the call log: its name as given, its size and its
// SHA-256, so that whoever replays the log knows which file the session wrote.
#include <string>

// UI thread, before the update loads the file. Nothing without a call log. A file that cannot
// be read, is not a regular file or is larger than 16 MiB is named without size and digest.
void NameImageInCallLog(const std::string& path);
