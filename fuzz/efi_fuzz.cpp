// Container bytes through the loader (from a memory file, as the program reads files) and through
// CEfiFile::Decode directly, held against a whole-buffer decryption into a room of twice the
// stated length filled as the program fills it.
#include "image/blowfish.h"
#include "image/efi_file.h"
#include "image/efi_pack.h"
#include "image/image_file.h"
#include "image/image_layout.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Stated lengths above this are skipped by the whole-buffer reference, whose buffer is twice the
// stated length.
constexpr std::uint32_t kMaxStatedLength = 1u << 20;
// Caps the inputs that go through the pack-and-decode round trip.
constexpr std::size_t kMaxRoundTripLength = 1u << 16;

void Require(bool condition)
{
    // Aborting makes the fuzzer record the input as a crash.
    if (!condition)
        std::abort();
}

struct MemoryFile {
    int fd = -1;
    std::string path;
};

const MemoryFile& TheFile()
{
    // Created once per process and reused for every input. The /proc path lets LoadImageBytes open
    // it by name, as it opens real files.
    static const MemoryFile file = [] {
        MemoryFile f;
        f.fd = memfd_create("efi_fuzz", 0);
        Require(f.fd >= 0);
        f.path = "/proc/self/fd/" + std::to_string(f.fd);
        return f;
    }();
    return file;
}

void WriteFile(const std::uint8_t* data, std::size_t size)
{
    const MemoryFile& file = TheFile();
    // Truncating first keeps the tail of a longer earlier input out of the file.
    Require(ftruncate(file.fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        // A zero-byte write would loop forever, so it counts as a failure.
        Require(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

EncryptedPartReader MemoryReader(const std::uint8_t* part, std::size_t length)
{
    return [part, length](std::uint64_t offset, std::uint8_t* destination, std::size_t count) {
        // A read past the part fails the run.
        Require(offset + count <= length); // Decode never reads past the part
        std::memcpy(destination, part + offset, count);
        return true;
    };
}

// Decrypts the whole part into a room of roomSize bytes filled with the fill byte and looks for
// both markers there.
[[nodiscard]] bool WholeBufferDecodes(const std::uint8_t* part, std::size_t length, std::uint32_t stated,
                                      std::uint64_t roomSize, std::unique_ptr<std::uint8_t[]>& room)
{
    // These bounds keep the marker comparisons inside the room. Example: stated 100 gives a room
    // of 200, which must hold the start marker, 100 bytes and the end marker.
    if (length % kBlowfishBlockSize != 0 || length < kEfiStartMarkerSize || length > roomSize
        || kEfiStartMarkerSize + std::uint64_t{stated} + kEfiEndMarkerSize > roomSize)
        return false;
    room.reset(new std::uint8_t[roomSize]);
    // Room bytes past the decrypted length keep the fill byte, and the end-marker check may land
    // on them.
    std::memset(room.get(), kEfiBufferFill, roomSize);
    CBlowfish cipher;
    cipher.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);
    cipher.Decrypt(part, room.get(), static_cast<std::uint32_t>(length));
    return std::memcmp(room.get(), kEfiStartMarker, kEfiStartMarkerSize) == 0
           && std::memcmp(room.get() + kEfiStartMarkerSize + stated, kEfiEndMarker, kEfiEndMarkerSize) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    WriteFile(data, size);
    const CEfiFile efi;
    // A nonzero result marks a recognised container; it must equal the length read from bytes 1 to
    // 4.
    const std::uint32_t header = efi.ReadHeader(data, size, kEfiSignature);
    LoadedImage loaded;
    ImageLoadError loadError;
    const bool loadedWell = LoadImageBytes(TheFile().path, &loaded, &loadError);
    // Success must agree with the error kind left empty.
    Require(loadedWell == (loadError.kind == ImageFileError::None));
    Require(loaded.encrypted == (header != 0));
    if (header == 0) {
        // Any other file loads byte for byte, the first bytes kept.
        Require(loadError.kind == ImageFileError::None && loaded.imageLength == size);
        Require(loaded.keptLength == std::min<std::size_t>(size, kMaxKeptImageBytes));
        Require(std::memcmp(loaded.data.get(), data, loaded.keptLength) == 0);
    }

    if (size >= kEfiHeaderSize) {
        // Little-endian from bytes 1 to 4. Example: 0x10, 0, 0, 0 gives 16. It is checked even
        // when header is 0, because Decode is called directly below.
        const std::uint32_t stated = data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24;
        Require(header == 0 || header == stated);
        // Bounds memory, since the room is twice the stated length.
        if (stated <= kMaxStatedLength) {
            const std::uint8_t* part = data + kEfiHeaderSize;
            const std::size_t partLength = size - kEfiHeaderSize;
            const std::uint64_t roomSize = 2ull * stated;
            std::unique_ptr<std::uint8_t[]> room;
            const bool whole = WholeBufferDecodes(part, partLength, stated, roomSize, room);
            const std::uint32_t kept = std::min(stated, kMaxKeptImageBytes);
            // At least one byte, so the buffer exists when nothing is kept.
            std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[std::max<std::uint32_t>(kept, 1)]);
            const EfiDecode decoded =
                efi.Decode(MemoryReader(part, partLength), partLength, stated, roomSize, image.get(), kept);
            // The streaming decoder and the whole-buffer reference must accept exactly the same
            // parts.
            Require((decoded == EfiDecode::Decoded) == whole);
            if (whole)
                Require(std::memcmp(image.get(), room.get() + kEfiStartMarkerSize, kept) == 0);
            if (header != 0) {
                // For a recognised container, the loader's verdict and its bytes must match the
                // direct decode.
                Require((loadError.kind == ImageFileError::None) == whole);
                if (whole)
                    Require(loaded.imageLength == stated && loaded.keptLength == kept
                            && std::memcmp(loaded.data.get(), image.get(), kept) == 0);
                else
                    Require(loadError.kind == ImageFileError::DecodeFailed && !loaded.data);
            }
        }
    }

    // Any other bytes, packed as an image, come back unchanged.
    if (size <= kMaxRoundTripLength && (size == 0 || data[0] != kEfiFormatByte)) {
        // Fits in 32 bits because size is at most kMaxRoundTripLength.
        const auto length = static_cast<std::uint32_t>(size);
        std::vector<std::uint8_t> packed;
        std::string err;
        Require(PackEfiContainer(data, length, &packed, &err));
        const std::uint8_t* part = packed.data() + kEfiHeaderSize;
        const std::size_t partLength = packed.size() - kEfiHeaderSize;
        // The extra byte gives a real buffer when size is 0.
        std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size + 1]);
        // The room is the packed part's own length.
        Require(efi.Decode(MemoryReader(part, partLength), partLength, length, partLength, image.get(), length)
                == EfiDecode::Decoded);
        // With size 0 there is nothing to compare.
        Require(size == 0 || std::memcmp(image.get(), data, size) == 0);
    }
    return 0;
}
