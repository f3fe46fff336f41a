#pragma once
// The members of a .tar.gz, read through libarchive, for the tests of velflash-cli report.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The members in the archive's order, each with its bytes.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> UnpackInOrder(const std::string& path)
{
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> members;
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_filename(reader, path.c_str(), 16384) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(archive_entry_size(entry)));
            if (!bytes.empty())
                archive_read_data(reader, bytes.data(), bytes.size());
            members.emplace_back(archive_entry_pathname(entry), std::move(bytes));
        }
    }
    archive_read_free(reader);
    return members;
}

// The members by name.
inline std::map<std::string, std::vector<std::uint8_t>> Unpack(const std::string& path)
{
    std::map<std::string, std::vector<std::uint8_t>> members;
    for (auto& [name, bytes] : UnpackInOrder(path))
        members[name] = std::move(bytes);
    return members;
}
