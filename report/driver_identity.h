#pragma once
// What tells one driver library file from another, for a support desk: its size and SHA-256,
// the soname it was linked as, and the package that installed it; and the kernel it runs under.
#include <cstdint>
#include <string>
#include <vector>

struct DriverLibraryFile {
    std::uint64_t size = 0;
    std::string sha256;
    std::string soname;  // empty when the file names none
    std::string package; // empty when no installed package lists the file
};

// Reads the library file at path whole (within a bound). False with the reason when it cannot be.
[[nodiscard]] bool IdentifyDriverLibrary(const std::string& path, DriverLibraryFile* file, std::string* err);
// The DT_SONAME of a 64-bit little-endian ELF shared object. False with the reason when the bytes
// are no such object or name no soname.
[[nodiscard]] bool ElfSoname(const std::vector<std::uint8_t>& bytes, std::string* soname, std::string* err);
// The running kernel's release, as uname -r says it; empty when unknown.
std::string KernelRelease();
