/*
 * Identifies a driver library file for a report. It reads the file whole within a size bound,
 * hashes it with SHA-256, takes the soname from its ELF dynamic section and finds the dpkg package
 * list that names it. IdentifyDriverLibrary drives the other two: a missing soname or owning
 * package only clears that field, while an unreadable or oversized file fails the whole call.
 * OwningPackage searches every .list file in a folder for any name the path may go by, with and
 * without the /usr prefix. KernelRelease stands apart and returns uname's release, or empty when
 * uname fails.
 */
#include "cli/driver_identity.h"

#include "digest/sha256.h"
#include "sys/file_io.h"

#include <dirent.h>
#include <elf.h>
#include <sys/utsname.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

namespace {

// A driver library is well under a megabyte; a file past this is not read whole.
constexpr std::uint64_t kMaxLibraryBytes = 64 * 1024 * 1024;
// A system holds a few thousand packages; past these bounds the search gives up.
constexpr std::size_t kMaxPackageLists = 20000;
// A list larger than this reads as incomplete and is skipped, not treated as an error.
constexpr std::uint64_t kMaxListBytes = 16 * 1024 * 1024;
constexpr std::string_view kListSuffix = ".list";
// /lib, /bin and /sbin are links into /usr on a merged system, and a list may name either.
constexpr std::string_view kUsrPrefix = "/usr";

// The deleter for unique_ptr, so the folder is closed on every return from OwningPackage.
struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};

template <typename T>
bool ReadAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, T* value)
{
    // Checked as two comparisons so that offset + sizeof(T) is never computed and cannot wrap: an
    // offset beyond the size fails the first test.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

// The names a list may give the file as.
std::set<std::string> NamesOf(const std::string& path)
{
    std::set<std::string> names{path};
    // realpath resolves links; when it fails, only the given path and its /usr counterpart are
    // kept.
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (real)
        names.insert(real.get());
    // Walks a copy, because inserting into the set being walked could visit the new names. Each
    // name gains its counterpart: /usr/lib/x.so adds /lib/x.so, and /lib/x.so adds /usr/lib/x.so.
    for (const std::string& name : std::set<std::string>(names)) {
        if (name.compare(0, kUsrPrefix.size() + 1, std::string(kUsrPrefix) + "/") == 0)
            names.insert(name.substr(kUsrPrefix.size()));
        else
            names.insert(std::string(kUsrPrefix) + name);
    }
    return names;
}

[[nodiscard]] bool ListNames(const std::string& list, const std::set<std::string>& names)
{
    // Compares each whole line with the names, so a path that only begins a line does not match;
    // the last line needs no trailing newline.
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find('\n', at);
        if (end == std::string::npos)
            end = list.size();
        if (names.contains(list.substr(at, end - at)))
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace

[[nodiscard]] bool ElfSoname(const std::vector<std::uint8_t>& bytes, std::string* soname, std::string* err)
{
    // Only 64-bit little-endian ELF is accepted, because the header fields are then used exactly
    // as stored.
    Elf64_Ehdr header{};
    if (!ReadAt(bytes, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        *err = "not a 64-bit little-endian ELF file";
        return false;
    }
    // Section headers are stepped by sizeof(Elf64_Shdr), so a file declaring another entry size is
    // refused rather than misread.
    if (header.e_shentsize != sizeof(Elf64_Shdr)) {
        *err = "its section headers are not of the ELF size";
        return false;
    }
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr dynamic{};
        // Every section header is bounds-checked through ReadAt. Each SHT_DYNAMIC section is
        // searched in turn, and its sh_link names the section that holds its strings.
        if (!ReadAt(bytes, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), &dynamic)) {
            *err = "a section header lies past the file's end";
            return false;
        }
        if (dynamic.sh_type != SHT_DYNAMIC)
            continue;
        Elf64_Shdr strings{};
        if (!ReadAt(bytes, header.e_shoff + std::uint64_t{dynamic.sh_link} * sizeof(Elf64_Shdr), &strings)) {
            *err = "the dynamic section's string table lies past the file's end";
            return false;
        }
        // Entries are read until DT_NULL, the section's end or the file's end, whichever comes
        // first; the first DT_SONAME found is returned.
        for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            if (!ReadAt(bytes, dynamic.sh_offset + at, &entry) || entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag != DT_SONAME)
                continue;
            const std::uint64_t start = strings.sh_offset + entry.d_un.d_val;
            // d_val is an offset into the string table, so it must lie inside both the table and
            // the file. strnlen stops at the file's end, so an unterminated name is cut there.
            if (entry.d_un.d_val >= strings.sh_size || start >= bytes.size()) {
                *err = "its soname lies past the string table";
                return false;
            }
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
    // The read is bounded by kMaxLibraryBytes; complete is false both for a larger file and for
    // one that changed while it was read.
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
    // Soname and package are optional: a failure of either only clears that field, its reason is
    // dropped, and the call still succeeds.
    std::string reason;
    if (!ElfSoname(read.bytes, &file->soname, &reason))
        file->soname.clear();
    if (!OwningPackage(path, kDpkgListsFolder, &file->package, &reason))
        file->package.clear();
    return true;
}

[[nodiscard]] bool OwningPackage(const std::string& path, const std::string& listsFolder, std::string* package,
                                 std::string* err)
{
    const std::unique_ptr<DIR, FolderCloser> folder(opendir(listsFolder.c_str()));
    if (!folder) {
        *err = listsFolder + ": " + std::strerror(errno);
        return false;
    }
    const std::set<std::string> names = NamesOf(path);
    std::size_t lists = 0;
    while (const dirent* entry = readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        // A name must be longer than the suffix, so a file named only ".list" is skipped; the
        // package is the file name without the suffix, as foo.list gives foo.
        if (name.size() <= kListSuffix.size() || !name.ends_with(kListSuffix))
            continue;
        // Only .list files count toward the bound, and past it the search fails outright rather
        // than answer from part of the folder.
        if (++lists > kMaxPackageLists) {
            *err = listsFolder + ": more than " + std::to_string(kMaxPackageLists) + " package lists";
            return false;
        }
        const InputFile list = ReadInputFile(listsFolder + "/" + std::string(name), kMaxListBytes);
        // Lists that cannot be read whole are skipped silently, so a package that names the file
        // only in such a list is not found.
        if (!list.complete)
            continue;
        if (ListNames(std::string(list.bytes.begin(), list.bytes.end()), names)) {
            *package = std::string(name.substr(0, name.size() - kListSuffix.size()));
            return true;
        }
    }
    *err = "no installed package lists " + path;
    return false;
}

std::string KernelRelease()
{
    utsname names{};
    // When uname fails the release is empty, not an error.
    return uname(&names) == 0 ? names.release : "";
}
