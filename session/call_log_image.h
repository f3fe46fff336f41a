#pragma once
// Names the image file of an update in the call log: its name as given, its size and its
// SHA-256, so that whoever replays the log knows which file the session wrote.
#include <cstdint>
#include <string>

// UI thread, with the digest and size of the file as it was read once (empty and 0 for a file that
// could not be read whole: named without them). Nothing without a call log.
// signatureKeyId: the key ID of the file's valid signature, or empty.
void NameImageInCallLog(const std::string& path, const std::string& sha256, std::uint64_t size,
                        const std::string& signatureKeyId = {});
