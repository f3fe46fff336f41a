#include "sys/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr const char* kNullDevice = "/dev/null";
constexpr int kStandardDescriptors = 3;
} // namespace

[[nodiscard]] bool OpenClosedStandardDescriptors()
{
    for (int fd = 0; fd < kStandardDescriptors; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd itself: the ones below it are open by now.
        const int opened = open(kNullDevice, O_RDWR | O_NOCTTY);
        if (opened < 0)
            return false;
        if (opened != fd) {
            const bool moved = dup2(opened, fd) == fd;
            close(opened);
            if (!moved)
                return false;
        }
    }
    return true;
}
