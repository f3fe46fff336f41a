#pragma once
// The simulated adapter's flash content, kept in a file through a shared memory map, so that
// every change is in the file as soon as the call that made it returns.
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

enum class FlashFileStatus { Ok, Busy, Failed };

class SimFlashFile {
public:
    // Opens (or, when it does not exist, creates factory-fresh) the flash file and takes an
    // exclusive flock on it. Busy when another open file description holds the lock.
    static std::unique_ptr<SimFlashFile> Open(const std::string& path, FlashFileStatus& status, std::string& error);
    ~SimFlashFile();
    SimFlashFile(const SimFlashFile&) = delete;
    SimFlashFile& operator=(const SimFlashFile&) = delete;

    std::uint8_t* Cells() { return m_cells; }

private:
    SimFlashFile(int fd, std::uint8_t* cells) : m_fd(fd), m_cells(cells) {}
    int m_fd;
    std::uint8_t* m_cells;
};

} // namespace sim
