/*
 * Identifies a driver library file: it reads the file whole within a size bound, hashes it with
 * SHA-256, takes the DT_SONAME from its ELF dynamic section, and asks the package query tool which
 * package holds it. It also reports the kernel release from uname. IdentifyDriverLibrary fails
 * only when the file cannot be read whole; a missing soname or owner leaves that field empty
 * instead.
 */
#include "report/driver_identity.h"

#include "digest/sha256.h"
#include "report/package_query.h"
#include "sys/file_io.h"

#include <elf.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// A driver library is well under a megabyte; a file past this is not read whole.
constexpr std::uint64_t kMaxLibraryBytes = 64 * 1024 * 1024;

// Copies a T out of the buffer with memcpy, so the field need not be aligned. The bound is tested
// as size minus offset, so a huge offset from a damaged header cannot wrap the sum: with 100 bytes
// and an 8-byte T, offset 92 reads and offset 93 fails.
template <typename T>
bool ReadAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, T* value)
{
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

} // namespace

[[nodiscard]] bool ElfSoname(const std::vector<std::uint8_t>& bytes, std::string* soname, std::string* err)
{
    Elf64_Ehdr header{};
    if (!ReadAt(bytes, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        *err = "not a 64-bit little-endian ELF file";
        return false;
    }
    if (header.e_shentsize != sizeof(Elf64_Shdr)) {
        *err = "its section headers are not of the ELF size";
        return false;
    }
    // Scans the section headers for SHT_DYNAMIC; the header table's offset and count come from the
    // file itself, so every read goes through ReadAt's bound.
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr dynamic{};
        if (!ReadAt(bytes, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), &dynamic)) {
            *err = "a section header lies past the file's end";
            return false;
        }
        if (dynamic.sh_type != SHT_DYNAMIC)
            continue;
        Elf64_Shdr strings{};
        // The dynamic section's sh_link is the index of the section header of its string table,
        // where the soname's text lies.
        if (!ReadAt(bytes, header.e_shoff + std::uint64_t{dynamic.sh_link} * sizeof(Elf64_Shdr), &strings)) {
            *err = "the dynamic section's string table lies past the file's end";
            return false;
        }
        // Entries are read until the section's size is used up, a DT_NULL marker, or an entry past
        // the file's end; the first DT_SONAME found is the answer.
        for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            if (!ReadAt(bytes, dynamic.sh_offset + at, &entry) || entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag != DT_SONAME)
                continue;
            const std::uint64_t start = strings.sh_offset + entry.d_un.d_val;
            if (entry.d_un.d_val >= strings.sh_size || start >= bytes.size()) {
                *err = "its soname lies past the string table";
                return false;
            }
            // d_val is an offset into the string table; strnlen bounded by the rest of the file
            // keeps an unterminated name from running past the buffer.
            const auto* text = reinterpret_cast<const char*>(bytes.data() + start);
            *soname = std::string(text, strnlen(text, bytes.size() - start));
            return true;
        }
    }
    *err = "it names no soname";
    return false;
}

[[nodiscard]] bool IdentifyDriverLibrary(const std::string& path, DriverLibraryFile* file, std::string* err)
{
    const InputFile read = ReadInputFile(path, kMaxLibraryBytes);
    if (!read.opened) {
        *err = path + ": cannot be read as a regular file";
        return false;
    }
    if (!read.complete) {
        *err = path + ": larger than " + std::to_string(kMaxLibraryBytes) + " bytes, or it changed while read";
        return false;
    }
    file->size = read.size;
    file->sha256 = Sha256Hex(read.bytes.data(), read.bytes.size());
    std::string reason;
    // The reason is dropped on purpose here and below: a file with no soname or no owning package
    // is still identified, with that field empty.
    if (!ElfSoname(read.bytes, &file->soname, &reason))
        file->soname.clear();
    if (!OwningPackage(kPackageQueryProgram, path, kPackageQueryTimeout, &file->package, &reason))
        file->package.clear();
    return true;
}

std::string KernelRelease()
{
    utsname names{};
    // Empty when uname fails.
    return uname(&names) == 0 ? names.release : "";
}
