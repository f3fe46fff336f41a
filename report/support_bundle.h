#pragma once
// The support bundle: one .tar.gz with what a support desk asks for (a summary first, then the
// versions, every adapter's flash, the history, the kept call records and the journal), the
// adapters only read.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct BundleMember {
    std::string name;
    std::uint64_t bytes = 0;
};

struct BundleWritten {
    std::vector<BundleMember> members; // in the archive's order
    std::uint64_t bytes = 0;           // the archive's size
    nlohmann::ordered_json updates;    // the summary's block for each update, oldest first
};

// Writes the bundle to fd as it is made; fd stays the caller's. A Ctrl-C or SIGTERM while the
// adapters are read stops it with cancelled set. False with the reason when it was not written
// whole.
[[nodiscard]] bool WriteSupportBundle(int fd, BundleWritten* written, bool* cancelled, std::string* err);
