/*
 * Hands the active call log the image file's name, digest, size and signing key ID.
 */
#include "session/call_log_image.h"

#include "device/call_log.h"

void NameImageInCallLog(const std::string& path, const std::string& sha256, std::uint64_t size,
                        const std::string& signatureKeyId)
{
    if (!CallLogActive())
        return;
    CallRecordImage image;
    image.name = path;
    image.sha256 = sha256;
    // Without a digest the size is recorded as 0.
    image.size = sha256.empty() ? 0 : size;
    image.signatureKeyId = signatureKeyId;
    SetCallLogImage(image);
}
