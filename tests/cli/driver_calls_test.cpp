// velflash-cli update against a stand-in libVelDll.so that records every call: the calls must be
// exactly those an update is made of, and the flash must end up exactly as the update leaves it.
// The expected calls are worked out here from the documented steps, not from the device code.
#include "image/efi_file.h"
#include "image/image_builder.h"
#include "tests/cli/cli_harness.h"
#include "tests/support/packed_container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Size of the flash file the update works on: 128 KB.
constexpr std::uint32_t kFlash = 0x20000;
constexpr std::uint32_t kReadBase = 0x808000;
constexpr std::int32_t kRecordingHandle = 7; // what the stand-in library hands out

// Two lowercase hex digits per byte, the form in which the log writes records; digits holds two
// characters and the terminator.
std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// Reads pairs of digits; a final odd digit is ignored and a non-hex pair makes stoul throw.
std::vector<std::uint8_t> Unhex(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Stores the low bytes of value, least significant first: value 0x208 with 4 bytes gives 08 02 00
// 00.
void PutLe(std::vector<std::uint8_t>& record, std::size_t at, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        record[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Each 32 KB page of flash maps to the start of its own 64 KB address window. Example: offset
// 0x10005 is page 2, byte 5, so with kReadBase it becomes 0x808000 + 5 + 0x20000 = 0x828005.
std::uint32_t DeviceAddress(std::uint32_t base, std::uint32_t offset)
{
    return base + offset % 0x8000 + offset / 0x8000 * 0x10000;
}

// The image as it stands in flash: the file's bytes and their 16-bit sum, high byte first.
std::vector<std::uint8_t> WithTrailer(std::vector<std::uint8_t> image)
{
    // The sum runs in 32 bits and only its low 16 bits are kept: bytes FF FF 03 sum to 0x201,
    // giving the trailer 02 01.
    std::uint32_t sum = 0;
    for (std::uint8_t b : image)
        sum += b;
    image.push_back(static_cast<std::uint8_t>(sum >> 8));
    image.push_back(static_cast<std::uint8_t>(sum));
    return image;
}

// The calls an update has to make, built step by step while a model of the flash follows them.
class ExpectedCalls {
public:
    // flash is the model before the update; erases and writes below change it as the calls they
    // expect are recorded, so Flash() afterwards is the expected result.
    explicit ExpectedCalls(std::vector<std::uint8_t> flash) : m_flash(std::move(flash)) {}

    // call is an index into m_calls; the wait lies between that call and the one before it.
    struct Wait {
        std::size_t call;     // this call ...
        std::uint64_t micros; // ... starts at least this long after the one before it
    };

    const std::vector<std::string>& Calls() const { return m_calls; }
    const std::vector<Wait>& Waits() const { return m_waits; }
    const std::vector<std::uint8_t>& Flash() const { return m_flash; }

    // file is the image without its trailer; length counts the file's bytes only.
    void Update(const std::vector<std::uint8_t>& file)
    {
        const auto image = WithTrailer(file);
        const auto length = static_cast<std::uint32_t>(file.size());

        // The open call's block is expected as 2180 zero bytes.
        m_calls.push_back("VelOpen block=" + Hex(std::vector<std::uint8_t>(2180, 0)) + " result=0");
        m_calls.push_back("VelGetNumAvailAdapters count=1 result=0");
        m_calls.push_back("VelAdapterGetHandle index=0 handle=" + std::to_string(kRecordingHandle) + " result=0");

        CheckId();
        ReadImage(0); // the loader
        std::uint32_t previous = 0;
        std::uint32_t target = 0;
        // Slots are tried from the highest; the first that holds a whole image is the current one,
        // and the new image goes to the other of 0x10000 and 0x18000: 0x18000 gives 0x10000,
        // 0x10000 gives 0x18000, 0x8000 gives 0x10000. Every probed slot adds its reads to the
        // expected calls.
        for (const auto& [slot, newSlot] : {std::pair{0x18000u, 0x10000u}, {0x10000u, 0x18000u}, {0x8000u, 0x10000u}}) {
            if (ReadImage(slot)) {
                previous = slot;
                target = newSlot;
                break;
            }
        }
        // ASSERT_NE only leaves Update; the calls recorded so far then stay incomplete and the
        // comparison fails too.
        ASSERT_NE(target, 0u) << "the flash prepared for the test holds no current image";
        // Header bytes 4 and 5 hold the body length, low byte first, plus the 6 header bytes; the
        // erase below adds the 2 trailer bytes.
        const std::uint32_t previousLength = m_flash[previous + 4] + (m_flash[previous + 5] << 8) + 6;

        Register(0x208, 0);
        Register(0x204, 0);
        Register(0x204, 0);

        // EraseRange steps in whole 4 KB sectors: a 5000-byte file needs 5002 bytes, so sectors at
        // target and target + 0x1000.
        EraseRange(target, length + 2);
        // Everything but the first byte is written in about 100 pieces and read back; the first
        // byte is written last, so until then the slot's first byte is still the erased 0xFF and
        // ReadImage's header check rejects the slot.
        WriteRange(target + 1, image.data() + 1, length + 1, 100);
        ReadRange(target + 1, length + 1, 100);
        WriteRange(target, image.data(), 1, 0);
        ReadByte(target);
        // Slot 0x8000 is never erased; an image replaced in 0x10000 or 0x18000 is erased only
        // after the new first byte is written.
        if (previous != 0x8000)
            EraseRange(previous, previousLength + 2);

        m_calls.push_back("VelClose result=0");
    }

private:
    // 32-byte record, register number in bytes 0 to 3, value in bytes 8 to 11, the rest zero.
    void Register(std::uint16_t reg, std::uint32_t value)
    {
        std::vector<std::uint8_t> record(32, 0);
        PutLe(record, 0, reg, 4);
        PutLe(record, 8, value, 4);
        m_calls.push_back("SysDriverHwRegisterSet handle=" + std::to_string(kRecordingHandle) + " record=" + Hex(record)
                          + " size=32 result=0");
    }

    // Requests of up to 8 bytes use a 24-byte record, longer ones 16 header bytes plus the data,
    // zeros for a read. Byte 3 takes address bits 16 to 23, bytes 4 and 5 the low 16 bits, bytes 8
    // and 9 the length.
    void Request(std::uint8_t code, std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
    {
        std::vector<std::uint8_t> record(length <= 8 ? 24 : 16 + length, 0);
        record[0] = code;
        record[3] = static_cast<std::uint8_t>(address >> 16);
        PutLe(record, 4, address & 0xFFFF, 2);
        PutLe(record, 8, length, 2);
        if (data)
            std::copy(data, data + length, record.begin() + 16);
        m_calls.push_back("VelAdapterGetUsbRequest handle=" + std::to_string(kRecordingHandle)
                          + " record=" + Hex(record) + " size=" + std::to_string(record.size()) + " result=0");
    }

    // One transfer: never across a 32 KB page, at most chunk bytes per request.
    void Transfer(std::uint8_t code, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
    {
        // Code 5 reads at most 32 bytes per request from kReadBase; code 16 writes at most 8 bytes
        // from base 0.
        const std::uint32_t chunk = code == 5 ? 32 : 8;
        const std::uint32_t base = code == 5 ? kReadBase : 0;
        while (length > 0) {
            // n is the smallest of the chunk, what is left and the bytes to the page's end: an
            // 8-byte write at 0x7FFC goes out as 4 bytes at 0x7FFC and 4 at 0x8000, which maps to
            // 0x10000.
            const std::uint32_t n = std::min({chunk, length, 0x8000 - offset % 0x8000});
            Request(code, DeviceAddress(base, offset), data, n);
            if (code == 16)
                for (std::uint32_t i = 0; i < n; ++i)
                    m_flash[offset + i] &= data[i];
            // Reads pass no data, so there is no pointer to advance.
            if (data)
                data += n;
            offset += n;
            length -= n;
        }
    }

    void ReadRange(std::uint32_t offset, std::uint32_t length, std::uint32_t steps)
    {
        // piece is at least 1; steps 0 means byte by byte. Example: 5001 bytes in 100 steps gives
        // pieces of 50, that is 100 of them and one of 1 byte, each split further by Transfer.
        const std::uint32_t piece = steps == 0 ? 1 : std::max(length / steps, 1u);
        for (std::uint32_t done = 0; done < length; done += piece)
            Transfer(5, offset + done, nullptr, std::min(piece, length - done));
    }

    void WriteRange(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length, std::uint32_t steps)
    {
        const std::uint32_t piece = steps == 0 ? 1 : std::max(length / steps, 1u);
        for (std::uint32_t done = 0; done < length; done += piece)
            Transfer(16, offset + done, data + done, std::min(piece, length - done));
    }

    void ReadByte(std::uint32_t offset) { Request(5, DeviceAddress(kReadBase, offset), nullptr, 1); }

    // One bus cycle as six register writes; the first carries address times 0x100 plus data on top
    // of 0xA0000000, so 0x5555 with 0xAA gives 0xA05555AA.
    void BusCycle(std::uint32_t address, std::uint8_t data)
    {
        Register(0x604, 0xA0000000u + address * 0x100 + data);
        Register(0x608, 0x0E000000);
        Register(0x608, 0x0C000000);
        Register(0x608, 0x0E000000);
        Register(0x608, 0x0F000000);
        Register(0x604, 0xE0000000u);
    }

    // Three bus cycles; the first two are the same in every command, the third carries the given
    // address and data.
    void Command(std::uint32_t address, std::uint8_t data)
    {
        BusCycle(0x5555, 0xAA);
        BusCycle(0x2AAA, 0x55);
        BusCycle(address, data);
    }

    // Records the index the next pushed call will get, so the wait applies before that call.
    void WaitBeforeNextCall(std::uint64_t micros) { m_waits.push_back({m_calls.size(), micros}); }

    // Reads flash bytes 0 and 1 between two command sequences, each sequence followed by at least
    // 1000 us before the next call.
    void CheckId()
    {
        Register(0x608, 0x0E000000);
        Command(0x5555, 0x90);
        WaitBeforeNextCall(1000);
        ReadByte(0);
        ReadByte(1);
        Command(0x5555, 0xF0);
        WaitBeforeNextCall(1000);
    }

    // Per 4 KB sector: the two command sequences, at least 20 ms, then one byte read from the
    // sector. The model erases the whole sector even past length.
    void EraseRange(std::uint32_t offset, std::uint32_t length)
    {
        for (std::uint32_t done = 0; done < length; done += 0x1000) {
            const std::uint32_t sector = offset + done;
            Register(0x608, 0x0E000000);
            Command(0x5555, 0x80);
            Command(sector, 0x30);
            std::fill(m_flash.begin() + sector, m_flash.begin() + sector + 0x1000, 0xFF);
            WaitBeforeNextCall(20000);
            ReadByte(sector);
        }
    }

    // Reads an image the way the update does; true when the slot holds a whole image.
    bool ReadImage(std::uint32_t offset)
    {
        Transfer(5, offset, nullptr, 6);
        const std::uint8_t* header = m_flash.data() + offset;
        const std::uint32_t bodyLength = header[4] + (header[5] << 8);
        if (header[0] != 0xD7 || header[1] != 0xE7 || bodyLength > 16376)
            return false;
        ReadRange(offset + 6, bodyLength + 2, 100);
        std::vector<std::uint8_t> stored(header, header + 6 + bodyLength + 2);
        const std::vector<std::uint8_t> body(stored.begin(), stored.end() - 2);
        return WithTrailer(body) == stored;
    }

    std::vector<std::uint8_t> m_flash;
    std::vector<std::string> m_calls;
    std::vector<Wait> m_waits;
};

// at is the number after " @" on the log line, compared with Wait's microseconds; 0 when the line
// has none.
struct LoggedCall {
    std::string call;
    std::uint64_t at = 0;
};

std::vector<LoggedCall> ReadLog(const std::string& path)
{
    std::vector<LoggedCall> calls;
    const auto bytes = ReadFileBytes(path);
    for (const auto& line : Lines(std::string(bytes.begin(), bytes.end()))) {
        // Splits at the last " @"; a line without one keeps its whole text as the call.
        const std::size_t at = line.rfind(" @");
        calls.push_back({line.substr(0, at), at == std::string::npos ? 0 : std::stoull(line.substr(at + 2))});
    }
    return calls;
}

// A logged call in words, for the failure message.
std::string Describe(const std::string& call)
{
    const std::size_t r = call.find("record=");
    if (r == std::string::npos)
        return call.substr(0, 80);
    // The record's text runs from after "record=" up to the next space or the end.
    const auto record = Unhex(call.substr(r + 7, call.find(' ', r) - r - 7));
    char text[160];
    if (call.rfind("SysDriverHwRegisterSet", 0) == 0 && record.size() >= 12) {
        std::snprintf(text, sizeof text, "register 0x%x <- 0x%08x", record[0] | (record[1] << 8),
                      record[8] | (record[9] << 8) | (record[10] << 16)
                          | (static_cast<std::uint32_t>(record[11]) << 24));
        return text;
    }
    if (record.size() >= 16) {
        std::snprintf(text, sizeof text, "request %d at 0x%06x, %d bytes", record[0],
                      (record[3] << 16) | record[4] | (record[5] << 8), record[8] | (record[9] << 8));
        return text + std::string(" (") + call.substr(call.find("size=")) + ")";
    }
    return call.substr(0, 80);
}

// Compares the longest common prefix. Waits are checked only when every call matches, because only
// then do the expected indices point at the same calls in the log; each wait's index is at least
// 1, since CheckId comes after the opening calls.
void ExpectSameCalls(const ExpectedCalls& expected, const std::vector<LoggedCall>& actual)
{
    const auto& want = expected.Calls();
    std::size_t i = 0;
    while (i < want.size() && i < actual.size() && want[i] == actual[i].call)
        ++i;
    if (i == want.size() && i == actual.size()) {
        for (const auto& wait : expected.Waits())
            EXPECT_GE(actual[wait.call].at - actual[wait.call - 1].at, wait.micros)
                << "no wait of " << wait.micros << " us before call " << wait.call << ": " << Describe(want[wait.call]);
        return;
    }
    std::ostringstream message;
    message << "calls differ at call " << i << " of " << want.size() << " expected, " << actual.size() << " made\n";
    // Shows up to three matching calls before the first difference, then both sides of it.
    for (std::size_t k = i >= 3 ? i - 3 : 0; k < i; ++k)
        message << "  same:     " << Describe(want[k]) << "\n";
    message << "  expected: " << (i < want.size() ? Describe(want[i]) : "(no more calls)") << "\n";
    message << "  made:     " << (i < actual.size() ? Describe(actual[i].call) : "(no more calls)") << "\n";
    if (i < want.size() && i < actual.size())
        message << "  expected line: " << want[i].substr(0, 200)
                << "\n  made line:     " << actual[i].call.substr(0, 200);
    ADD_FAILURE() << message.str();
}

// Reports only the first differing offset; a size mismatch ends this helper without comparing
// bytes.
void ExpectSameFlash(const std::vector<std::uint8_t>& want, const std::vector<std::uint8_t>& got)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::uint32_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i]) {
            ADD_FAILURE() << "flash differs first at offset 0x" << std::hex << i << ": 0x" << int{got[i]}
                          << " instead of 0x" << int{want[i]};
            return;
        }
}

// Factory layout: loader 2.0 at 0, firmware 1.0 at 0x8000, the rest erased, except for leftovers
// in the 16 KB behind each 16 KB slot, where no image reaches: an erase or write that strays
// from its sectors shows there.
std::vector<std::uint8_t> FactoryFlash()
{
    // The loader's image lies at 0 and the firmware at 0x8000; tails at 0x4000, 0xC000, 0x14000
    // and 0x1C000 hold 0x5A.
    std::vector<std::uint8_t> flash(kFlash, 0xFF);
    for (std::uint32_t tail : {0x4000u, 0xC000u, 0x14000u, 0x1C000u})
        std::fill(flash.begin() + tail, flash.begin() + tail + 0x4000, 0x5A);
    const auto loader = BuildFlashImageBytes(
        {.version = "2.0", .built = "2025-03-03 10:00", .loader = true, .bodyLength = 3333, .seed = 5});
    const auto firmware =
        BuildFlashImageBytes({.version = "1.0", .built = "2025-03-04 11:00", .bodyLength = 7777, .seed = 6});
    std::copy(loader.begin(), loader.end(), flash.begin());
    std::copy(firmware.begin(), firmware.end(), flash.begin() + 0x8000);
    return flash;
}

TEST(DriverCalls, TwoUpdatesMakeExactlyTheDocumentedCallsAndLeaveTheDocumentedFlash)
{
    TempDir dir;
    const auto factory = FactoryFlash();
    const std::string flashPath = dir.Write("adapter.flash", factory);
    const auto first = BuildImageFile({.version = "1.1", .built = "2026-02-01 08:00", .bodyLength = 5000, .seed = 8});
    const auto second = BuildImageFile({.version = "1.2", .built = "2026-03-01 08:00", .bodyLength = 9000, .seed = 9});
    const std::string firstPath = dir.Write("first.bin", first);
    const std::string secondPath =
        dir.Write("second.efi", Packed(second.data(), static_cast<std::uint32_t>(second.size())));

    // The model carries each update's expected flash into the next update's expectation.
    std::vector<std::uint8_t> model = factory;
    struct Step {
        const char* name;
        std::string file;
        const std::vector<std::uint8_t>& image;
        std::uint32_t lands;
    } steps[] = {{"first", firstPath, first, 0x10000}, {"second", secondPath, second, 0x18000}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " update");
        const std::string log = dir.File(std::string(step.name) + ".log");
        // Inherited drops the outer LD_LIBRARY_PATH, so only the given directory is set;
        // VELREC_FLASH names the flash file and VELREC_LOG the call log for this step.
        const Outcome run =
            RunCli({"update", step.file, "--yes"},
                   {{"LD_LIBRARY_PATH", VELFLASH_REPLACEMENT_DIR}, {"VELREC_FLASH", flashPath}, {"VELREC_LOG", log}});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        // Finish has already removed the sleep notes from err, so this demands no other output on
        // standard error.
        EXPECT_EQ(run.err, "");

        ExpectedCalls expected(model);
        expected.Update(step.image);
        ExpectSameCalls(expected, ReadLog(log));
        const auto stored = ReadFileBytes(flashPath);
        ExpectSameFlash(expected.Flash(), stored);
        model = expected.Flash();

        // What the steps leave, spelled out: the new image with its trailer where it landed, and
        // the loader and slot 0x8000 as the factory left them.
        const auto image = WithTrailer(step.image);
        // Checked before the comparisons below so that the offsets stay within the file.
        ASSERT_EQ(stored.size(), kFlash);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), stored.begin() + step.lands))
            << "new image at 0x" << std::hex << step.lands;
        // The first 0x10000 bytes hold the loader, slot 0x8000 and their tails.
        EXPECT_TRUE(std::equal(factory.begin(), factory.begin() + 0x10000, stored.begin()))
            << "loader or slot 0x8000 changed";
    }
    // The first image's slot was erased after the second commit; the leftovers behind it stay.
    const auto stored = ReadFileBytes(flashPath);
    // The 1.1 image plus header and trailer is 5008 bytes, so the erase after the second commit
    // clears sectors 0x10000 and 0x11000; the rest up to 0x14000 was never written.
    EXPECT_TRUE(
        std::all_of(stored.begin() + 0x10000, stored.begin() + 0x14000, [](std::uint8_t b) { return b == 0xFF; }));
    // The tail behind slot 0x10000 is outside every erased sector, so its 0x5A stays.
    EXPECT_TRUE(
        std::all_of(stored.begin() + 0x14000, stored.begin() + 0x18000, [](std::uint8_t b) { return b == 0x5A; }));
}

} // namespace
