/*
 * Builds a gzip-compressed tar archive in memory with libarchive. MakeTarGz opens a writer whose
 * output callback, AppendBytes, appends each compressed block to the caller's vector. WriteMember
 * then writes one regular-file entry per member, and closing the writer flushes what remains.
 * Every entry has mode 0600 and the same modification time, taken once before the first member.
 */
#include "cli/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <memory>

namespace {

// The members hold what the user's adapters answered: the user's alone when unpacked.
constexpr int kMemberMode = 0600;

// Output callback: context is the out vector given to archive_write_open; returning size tells
// libarchive that every byte was taken.
la_ssize_t AppendBytes(archive*, void* context, const void* data, std::size_t size)
{
    auto& out = *static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
}

// Always returns false so that callers can return its result directly; has its own text when
// libarchive gives no reason.
bool Failed(archive* writer, std::string& error)
{
    const char* reason = archive_error_string(writer);
    error = reason ? reason : "the archive could not be made";
    return false;
}

bool WriteMember(archive* writer, const ArchiveMember& member, std::time_t now, std::string& error)
{
    // The entry is freed on every return path, the failing ones included.
    const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), member.name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.bytes.size()));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), kMemberMode);
    archive_entry_set_mtime(entry.get(), now, 0);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK)
        return Failed(writer, error);
    // An empty member gets only its header, with size 0; no data is written.
    if (!member.bytes.empty()
        && archive_write_data(writer, member.bytes.data(), member.bytes.size())
               != static_cast<la_ssize_t>(member.bytes.size()))
        return Failed(writer, error);
    return true;
}

} // namespace

bool MakeTarGz(const std::vector<ArchiveMember>& members, std::vector<std::uint8_t>& out, std::string& error)
{
    // Cleared first so the archive does not follow earlier contents of out.
    out.clear();
    const std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    if (!writer) {
        error = "the archive could not be made";
        return false;
    }
    // pax_restricted writes plain ustar headers and adds pax extensions only for an entry that
    // needs them, such as a long name.
    if (archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK
        || archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK
        || archive_write_open(writer.get(), &out, nullptr, AppendBytes, nullptr) != ARCHIVE_OK)
        return Failed(writer.get(), error);
    const std::time_t now = std::time(nullptr);
    for (const ArchiveMember& member : members)
        if (!WriteMember(writer.get(), member, now, error))
            return false;
    // Closing writes the tar end blocks and the gzip trailer through AppendBytes; without it the
    // archive would be cut short.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return Failed(writer.get(), error);
    return true;
}
