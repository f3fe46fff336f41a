#pragma once
// A .tar.gz written through libarchive as it is made: each member goes to the output as it is
// added, so that only a small buffer is held whatever the members' sizes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct archive;

class TarGzWriter {
public:
    TarGzWriter();
    ~TarGzWriter();
    TarGzWriter(const TarGzWriter&) = delete;
    TarGzWriter& operator=(const TarGzWriter&) = delete;

    // Begins the archive on fd, which stays the caller's. False with the reason in error.
    [[nodiscard]] bool Open(int fd, std::string& error);
    // A member made of the given bytes.
    [[nodiscard]] bool AddBytes(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string& error);
    // A member of size bytes read from the regular file open as fd, a piece at a time; a file
    // that shrinks meanwhile is padded with zero bytes, one that grows is cut at size.
    [[nodiscard]] bool AddFile(const std::string& name, int fd, std::uint64_t size, std::string& error);
    // Ends the archive; false when its last bytes could not be written.
    [[nodiscard]] bool Close(std::string& error);
    // The archive's bytes written so far.
    std::uint64_t Written() const { return m_written; }

private:
    [[nodiscard]] bool Header(const std::string& name, std::uint64_t size, std::string& error);
    [[nodiscard]] bool Failed(std::string& error);

    std::unique_ptr<archive, int (*)(archive*)> m_writer;
    int m_fd = -1;
    std::uint64_t m_written = 0;
    bool m_failed = false;
    int m_writeError = 0; // errno of the output's failed write
};
