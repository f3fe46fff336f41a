#include "sys/descriptor.h"

#include <unistd.h>

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        // As in the destructor: the descriptor given up has no one left to tell.
        static_cast<void>(Close());
        m_fd = other.Release();
    }
    return *this;
}

int Descriptor::Release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool Descriptor::Close()
{
    const int fd = Release();
    // Linux frees the descriptor even when close reports EINTR; closing again could close
    // another thread's new descriptor.
    return fd < 0 || close(fd) == 0;
}
