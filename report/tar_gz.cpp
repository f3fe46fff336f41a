/*
 * Writes a gzip-compressed pax-restricted tar archive through libarchive straight to a descriptor
 * the caller keeps, streaming each member so that only one piece is held at a time. Open hands
 * libarchive a write callback that sends each compressed block to m_fd through WriteAll, adds it
 * to m_written, and keeps errno when the write fails. AddBytes and AddFile each write a header and
 * then the member's data. Once any step fails, m_failed stays set and every later Header or Close
 * reports failure again. The calls must come in the order Open, any number of AddBytes or AddFile,
 * then Close.
 */
#include "report/tar_gz.h"

#include "sys/file_io.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The members hold what the user's adapters answered: the user's alone when unpacked.
constexpr int kMemberMode = 0600;
// How much of a member file is read at a time.
constexpr std::size_t kPieceBytes = 64 * 1024;

} // namespace

TarGzWriter::TarGzWriter() : m_writer(archive_write_new(), archive_write_free) {}

TarGzWriter::~TarGzWriter() = default;

// Sets the writer failed for good and fills error: an errno kept from the output's write comes
// first, then libarchive's own error string, then a fixed text. It always returns false, so
// callers can end with return Failed(error).
bool TarGzWriter::Failed(std::string& error)
{
    m_failed = true;
    if (m_writeError != 0) {
        error = std::strerror(m_writeError);
        return false;
    }
    // m_writer is null only when archive_write_new gave null in the constructor.
    const char* reason = m_writer ? archive_error_string(m_writer.get()) : nullptr;
    error = reason ? reason : "the archive could not be made";
    return false;
}

bool TarGzWriter::Open(int fd, std::string& error)
{
    // Stored before any check, because the write callback gets back only this as its context and
    // reads the output from it.
    m_fd = fd;
    if (!m_writer)
        return Failed(error);
    // A lambda without captures converts to the plain function pointer libarchive takes. Returning
    // -1 fails libarchive's write, and m_written counts only compressed bytes that reached fd.
    const auto write = [](archive*, void* context, const void* data, std::size_t size) -> la_ssize_t {
        auto* self = static_cast<TarGzWriter*>(context);
        if (!WriteAll(self->m_fd, data, size)) {
            self->m_writeError = errno;
            return -1;
        }
        self->m_written += size;
        return static_cast<la_ssize_t>(size);
    };
    // The gzip filter and the format must both be set before archive_write_open.
    if (archive_write_add_filter_gzip(m_writer.get()) != ARCHIVE_OK
        || archive_write_set_format_pax_restricted(m_writer.get()) != ARCHIVE_OK
        || archive_write_open(m_writer.get(), this, nullptr, write, nullptr) != ARCHIVE_OK)
        return Failed(error);
    return true;
}

bool TarGzWriter::Header(const std::string& name, std::uint64_t size, std::string& error)
{
    // A failed writer takes no further member, so nothing is added after a member that was only
    // partly written.
    if (m_failed)
        return Failed(error);
    const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), kMemberMode);
    // Every member carries the time it was written.
    archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    if (archive_write_header(m_writer.get(), entry.get()) != ARCHIVE_OK)
        return Failed(error);
    return true;
}

bool TarGzWriter::AddBytes(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string& error)
{
    if (!Header(name, bytes.size(), error))
        return false;
    // An empty vector writes only the header, since a zero-size member has no data.
    if (!bytes.empty()
        && archive_write_data(m_writer.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
        return Failed(error);
    return true;
}

bool TarGzWriter::AddFile(const std::string& name, int fd, std::uint64_t size, std::string& error)
{
    if (!Header(name, size, error))
        return false;
    std::vector<std::uint8_t> piece(kPieceBytes);
    // For example, size 150000 is written as pieces of 65536, 65536 and 18928 bytes.
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
        // What the file no longer holds, or no longer gives, is zeros: the header has promised size
        // bytes, and the archive stays whole for the members after it.
        std::size_t got = 0;
        // A failed read counts as no bytes read, so the whole piece becomes zeros.
        if (int readErrno = 0; !ReadAt(fd, done, piece.data(), want, &got, &readErrno))
            got = 0;
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got), piece.begin() + static_cast<std::ptrdiff_t>(want),
                  std::uint8_t{0});
        if (archive_write_data(m_writer.get(), piece.data(), want) != static_cast<la_ssize_t>(want))
            return Failed(error);
        done += want;
    }
    return true;
}

bool TarGzWriter::Close(std::string& error)
{
    // After a failure the archive is not closed and the failure is only reported again.
    if (m_failed)
        return Failed(error);
    if (archive_write_close(m_writer.get()) != ARCHIVE_OK)
        return Failed(error);
    return true;
}
