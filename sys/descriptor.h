#pragma once
// A file descriptor that is closed when its owner goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    // A descriptor closed as its owner goes has no one left to tell of a late error.
    ~Descriptor() { static_cast<void>(Close()); }
    Descriptor(Descriptor&& other) noexcept : m_fd(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return m_fd; }
    [[nodiscard]] bool Valid() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int Release();
    // Closes now; false when closing reports an error (a write that failed late). Only what was
    // written through the descriptor can have failed late.
    [[nodiscard]] bool Close();

private:
    int m_fd = -1;
};
