// A client of libVelDll.so that knows only its C header and builds every record by hand, as a
// program written against the driver library's interface would.
#include "driver/vel_dll.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

using OpenFn = decltype(&VelOpen);
using CountFn = decltype(&VelGetNumAvailAdapters);
using HandleFn = decltype(&VelAdapterGetHandle);
using RequestFn = decltype(&VelAdapterGetUsbRequest);
using RegisterFn = decltype(&SysDriverHwRegisterSet);
using CloseFn = decltype(&VelClose);

// The six of the interface, and the simulator's own extra that says what it is.
const char* const kExports[] = {
    "VelOpen",  "VelGetNumAvailAdapters", "VelAdapterGetHandle", "VelAdapterGetUsbRequest", "SysDriverHwRegisterSet",
    "VelClose", "VelflashSimulatorInfo"};

// The library's entry points as resolved from the loaded file; a null means dlopen or that dlsym
// failed.
struct Library {
    void* handle = nullptr;
    OpenFn open = nullptr;
    CountFn count = nullptr;
    HandleFn getHandle = nullptr;
    RequestFn request = nullptr;
    RegisterFn setRegister = nullptr;
    CloseFn close = nullptr;
};

const Library& Lib()
{
    // Loaded once on first use and never unloaded, so all tests in the process share one library
    // and its state. RTLD_NOW resolves every symbol at load and RTLD_LOCAL keeps them out of the
    // global namespace. If loading fails the handle and all pointers stay null, which SetUp
    // checks.
    static const Library lib = [] {
        Library l;
        l.handle = dlopen(VELDLL_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle)
            return l;
        l.open = reinterpret_cast<OpenFn>(dlsym(l.handle, "VelOpen"));
        l.count = reinterpret_cast<CountFn>(dlsym(l.handle, "VelGetNumAvailAdapters"));
        l.getHandle = reinterpret_cast<HandleFn>(dlsym(l.handle, "VelAdapterGetHandle"));
        l.request = reinterpret_cast<RequestFn>(dlsym(l.handle, "VelAdapterGetUsbRequest"));
        l.setRegister = reinterpret_cast<RegisterFn>(dlsym(l.handle, "SysDriverHwRegisterSet"));
        l.close = reinterpret_cast<CloseFn>(dlsym(l.handle, "VelClose"));
        return l;
    }();
    return lib;
}

void Put16(Bytes& r, std::size_t at, std::uint32_t v)
{
    // Little-endian: Put32 of 0x12345678 writes 78 56 34 12.
    r[at] = static_cast<std::uint8_t>(v);
    r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes& r, std::size_t at, std::uint32_t v)
{
    Put16(r, at, v);
    Put16(r, at + 2, v >> 16);
}

// The paged device address of a flash offset: reads through the window from page 0x80 on,
// writes through pages 0 to 3.
std::uint32_t DeviceAddress(std::uint32_t base, std::uint32_t offset)
{
    // For offset 0x1F000: 0x7000 within the page and page 3, so a read goes to 0x808000 + 0x7000 +
    // 0x30000 = 0x83F000 and a write to 0x037000.
    return base + offset % 0x8000 + offset / 0x8000 * 0x10000;
}

Bytes RequestRecord(std::uint8_t code, std::uint32_t address, std::uint16_t length)
{
    // A 16-byte head followed by a data area of length bytes but at least 8, so a 2-byte read
    // makes a 24-byte record; the head has the same layout as RawRecord's.
    Bytes r(16 + (length < 8 ? 8 : length), 0);
    r[0] = code;
    r[3] = static_cast<std::uint8_t>(address >> 16);
    Put16(r, 4, address);
    Put16(r, 8, length);
    return r;
}

class DllClient : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(Lib().handle, nullptr) << dlerror();
        // Clears simulator settings the environment or an earlier test may have left, then points
        // flash and state at this test's temporary directory, with erases taking no time.
        for (const char* name : {"VELFLASH_SIM_ADAPTERS", "VELFLASH_SIM_ID", "VELFLASH_SIM_LATENCY_US",
                                 "VELFLASH_SIM_REFUSE", "VELFLASH_SIM_POWERCUT", "VELFLASH_SIM_SEED"})
            unsetenv(name);
        setenv("VELFLASH_SIM_DIR", m_dir.Path().c_str(), 1);
        setenv("VELFLASH_SIM_FLASH", m_dir.File("adapter0.flash").c_str(), 1);
        setenv("VELFLASH_SIM_ERASE_MS", "0", 1);
    }

    void TearDown() override
    {
        // Closes after every test, even one that failed midway, so the next test opens from
        // scratch.
        if (Lib().close)
            Lib().close();
    }

    std::int32_t OpenAdapter()
    {
        // A zeroed open block of 2180 bytes; the EXPECTs let a failed step report and carry on.
        Bytes block(2180, 0);
        EXPECT_EQ(Lib().open(block.data()), 0);
        std::uint32_t count = 0;
        EXPECT_EQ(Lib().count(&count), 0);
        EXPECT_GE(count, 1u);
        return Take(0);
    }

    std::int32_t Take(std::int32_t index)
    {
        std::int32_t handle = -1;
        EXPECT_EQ(Lib().getHandle(index, &handle), 0);
        EXPECT_NE(handle, -1);
        return handle;
    }

    void SetRegister(std::int32_t h, std::uint16_t reg, std::uint32_t value)
    {
        // A register record is 32 bytes: register number at bytes 0-3 and value at bytes 8-11,
        // both little-endian.
        Bytes r(32, 0);
        Put32(r, 0, reg);
        Put32(r, 8, value);
        ASSERT_EQ(Lib().setRegister(h, r.data(), 32), 0);
    }

    void BusCycle(std::int32_t h, std::uint32_t address, std::uint8_t data)
    {
        // Address and data go into register 0x604 under the 0xA0000000 bits, e.g. 0x5555 and 0xAA
        // give 0xA05555AA; then 0x608 steps through 0x0E, 0x0C, 0x0E and 0x0F in its top byte, and
        // 0x604 is set to 0xE0000000 last.
        SetRegister(h, 0x604, 0xA0000000u + address * 0x100 + data);
        SetRegister(h, 0x608, 0x0E000000);
        SetRegister(h, 0x608, 0x0C000000);
        SetRegister(h, 0x608, 0x0E000000);
        SetRegister(h, 0x608, 0x0F000000);
        SetRegister(h, 0x604, 0xE0000000);
    }

    void Command(std::int32_t h, std::uint32_t address, std::uint8_t data)
    {
        // Each command is the two fixed cycles at 0x5555 and 0x2AAA followed by the command's own
        // cycle.
        BusCycle(h, 0x5555, 0xAA);
        BusCycle(h, 0x2AAA, 0x55);
        BusCycle(h, address, data);
    }

    Bytes Read(std::int32_t h, std::uint32_t offset, std::uint16_t length)
    {
        // Code 5 reads through the window at 0x808000; the library fills the data area, which is
        // returned without the head.
        Bytes r = RequestRecord(5, DeviceAddress(0x808000, offset), length);
        EXPECT_EQ(Lib().request(h, r.data(), static_cast<std::uint32_t>(r.size())), 0);
        return Bytes(r.begin() + 16, r.begin() + 16 + length);
    }

    void Write(std::int32_t h, std::uint32_t offset, const Bytes& data)
    {
        // Code 16 writes through pages 0 to 3, with the data placed after the 16-byte head.
        Bytes r = RequestRecord(16, DeviceAddress(0, offset), static_cast<std::uint16_t>(data.size()));
        std::copy(data.begin(), data.end(), r.begin() + 16);
        EXPECT_EQ(Lib().request(h, r.data(), static_cast<std::uint32_t>(r.size())), 0);
    }

    TempDir m_dir;
};

TEST(DllExports, ExactlyTheSixFunctionsAndTheSimulatorsExtra)
{
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    // Each expected name must resolve in the loaded library.
    for (const char* name : kExports)
        EXPECT_NE(dlsym(Lib().handle, name), nullptr) << name;

    // Lists the library's defined dynamic symbols as address, type and name; the set of names must
    // equal kExports, so an extra export fails the test as well as a missing one.
    FILE* pipe = popen(VELFLASH_NM " -D --defined-only " VELDLL_PATH, "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> defined;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            defined.insert(name);
    }
    // A non-zero status means nm itself failed, so an empty set cannot pass.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(defined, std::set<std::string>(std::begin(kExports), std::end(kExports)));
}

TEST_F(DllClient, IdentifiesErasesProgramsAndReadsBack)
{
    const std::int32_t h = OpenAdapter();

    SetRegister(h, 0x608, 0x0E000000);
    // After command 0x90 reads return the two ID bytes instead of flash contents; command 0xF0
    // returns to reading flash.
    Command(h, 0x5555, 0x90);
    EXPECT_EQ(Read(h, 0, 2), (Bytes{0xBF, 0xD5}));
    Command(h, 0x5555, 0xF0);
    EXPECT_EQ(Read(h, 0, 2), (Bytes{0xD7, 0xE7})); // the factory loader's magic

    const Bytes data{0x3C, 0x00, 0x81, 0x7E, 0x11, 0x22, 0x33, 0x44};
    Write(h, 0x1F000, data);
    EXPECT_EQ(Read(h, 0x1F000, 8), data);
    Write(h, 0x1F000, Bytes(8, 0xF0));
    // Programming only clears bits: writing 0xF0 over 0x3C leaves 0x30, and 0x00 stays 0x00.
    EXPECT_EQ(Read(h, 0x1F000, 2), (Bytes{0x30, 0x00}));

    SetRegister(h, 0x608, 0x0E000000);
    // 0x80 and then 0x30 at 0x1F000 erase the area holding it, which then reads as 0xFF.
    Command(h, 0x5555, 0x80);
    Command(h, 0x1F000, 0x30);
    EXPECT_EQ(Read(h, 0x1F000, 32), Bytes(32, 0xFF));

    Write(h, 0x1F000, data);
    // 0x1FFF8 covers the last eight bytes below 0x20000; after close, a fresh open must read both
    // writes back from the flash file.
    Write(h, 0x1FFF8, data);
    EXPECT_EQ(Lib().close(), 0);

    const std::int32_t again = OpenAdapter();
    EXPECT_EQ(Read(again, 0x1F000, 8), data);
    EXPECT_EQ(Read(again, 0x1FFF8, 8), data);
}

TEST_F(DllClient, RefusesBadRequests)
{
    const std::int32_t h = OpenAdapter();
    // Snapshots the bytes around offset 0x8000, where the bad writes and the long read aim, to
    // show afterwards that no refused request changed flash.
    const Bytes lowBefore = Read(h, 0x7FE0, 32);
    const Bytes highBefore = Read(h, 0x8000, 32);

    struct Bad {
        const char* name;
        Bytes record;
        std::int32_t handle;
    };
    // 0x818000 is offset 0x8000 through the read window; a 33-byte read there must be refused.
    Bytes tooLong = RequestRecord(5, 0x818000, 33);
    Bytes wrongSize = RequestRecord(16, 0x010000, 4);
    // One extra byte makes the record size differ from 16 plus length.
    wrongSize.push_back(0);
    // DeviceAddress never gives a write 0x018000: its in-page part is 0x8000.
    Bytes windowedWrite = RequestRecord(16, 0x018000, 4);
    // 8 bytes from 0x7FFC run past 0x7FFF into the next page.
    Bytes crossing = RequestRecord(16, 0x007FFC, 8);
    Bytes unknown = RequestRecord(9, 0x818000, 4);
    const std::vector<Bad> bad{{"ReadOf33", tooLong, h},
                               {"WrongRecordSize", wrongSize, h},
                               {"WriteThroughTheReadWindow", windowedWrite, h},
                               {"WriteCrossingAPage", crossing, h},
                               {"UnknownCode", unknown, h},
                               {"WrongHandle", RequestRecord(16, 0x010000, 4), h + 1}};
    for (Bad b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_NE(Lib().request(b.handle, b.record.data(), static_cast<std::uint32_t>(b.record.size())), 0);
    }
    EXPECT_EQ(Read(h, 0x7FE0, 32), lowBefore);
    EXPECT_EQ(Read(h, 0x8000, 32), highBefore);
}

TEST_F(DllClient, OffersEveryAdapterWithItsOwnFlashFileAndAdapter0sFileWhereItIsNamed)
{
    // Three adapters, with the state directory and adapter 0's flash file set apart so the test
    // can tell which file each adapter used.
    setenv("VELFLASH_SIM_ADAPTERS", "3", 1);
    const std::string state = m_dir.File("state");
    const std::string own = m_dir.File("own.flash");
    setenv("VELFLASH_SIM_DIR", state.c_str(), 1);
    setenv("VELFLASH_SIM_FLASH", own.c_str(), 1);

    Bytes block(2180, 0);
    ASSERT_EQ(Lib().open(block.data()), 0);
    std::uint32_t count = 0;
    ASSERT_EQ(Lib().count(&count), 0);
    EXPECT_EQ(count, 3u);
    std::vector<std::int32_t> handles;
    for (std::int32_t i = 0; i < 3; ++i)
        handles.push_back(Take(i));
    // Every adapter must get a different handle.
    EXPECT_EQ(std::set<std::int32_t>(handles.begin(), handles.end()).size(), 3u);
    for (std::uint8_t i = 0; i < 3; ++i)
        Write(handles[i], 0x1FFF8, Bytes(8, i));
    EXPECT_EQ(Lib().close(), 0);

    const std::string files[] = {own, state + "/adapter1.flash", state + "/adapter2.flash"};
    for (std::uint8_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(files[i]);
        std::FILE* file = std::fopen(files[i].c_str(), "rb");
        ASSERT_NE(file, nullptr);
        Bytes tail(8);
        // The file is read at the same offset the bytes were written to in flash.
        std::fseek(file, 0x1FFF8, SEEK_SET);
        EXPECT_EQ(std::fread(tail.data(), 1, 8, file), 8u);
        std::fclose(file);
        EXPECT_EQ(tail, Bytes(8, i));
    }
    // Adapter 0 uses only the named file; no file for it appears in the state directory.
    EXPECT_FALSE(std::filesystem::exists(state + "/adapter0.flash"));
}

} // namespace
