/*
 * Records the path, its size and its FileSha256 digest as the call log's image, when a log is
 * active.
 */
#include "digest/call_log_image.h"

#include "device/call_log.h"
#include "digest/sha256.h"

void NameImageInCallLog(const std::string& path)
{
    if (!CallLogActive())
        return;
    CallRecordImage image;
    image.name = path;
    image.sha256 = FileSha256(path, image.size);
    SetCallLogImage(image);
}
