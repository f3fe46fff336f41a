#pragma once
// A .tar.gz made in memory through libarchive, from named files given as bytes.
#include <cstdint>
#include <string>
#include <vector>

struct ArchiveMember {
    std::string name; // the path inside the archive
    std::vector<std::uint8_t> bytes;
};

// The archive's bytes in out; false with libarchive's reason in error.
bool MakeTarGz(const std::vector<ArchiveMember>& members, std::vector<std::uint8_t>& out, std::string& error);
