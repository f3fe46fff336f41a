// Several simulated adapters behind one library: their handles, files, locks and faults are
// each adapter's own.
#include "device/driver_api.h"
#include "device/flash_layout.h"
#include "driver/sim_config.h"
#include "driver/sim_constants.h"
#include "driver/sim_driver.h"
#include "tests/device/device_test_util.h"
#include "tests/support/sim_bench.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

namespace {

// Config for count simulated adapters whose flash files go in dir, with eraseMicros set to 0; each
// test passes its own TempDir, so files never collide between tests.
sim::SimConfig Adapters(const TempDir& dir, std::uint32_t count)
{
    sim::SimConfig config;
    config.adapters = count;
    config.flashDir = dir.Path();
    config.eraseMicros = 0;
    return config;
}

// One byte at a flash offset through the adapter's handle; nullopt when the request is refused.
std::optional<std::uint8_t> ReadByte(sim::SimDriver& driver, std::int32_t handle, std::uint32_t offset)
{
    // Maps a flash offset to a read address, with each 0x8000-byte block at its own 0x10000 step
    // above 0x808000: offset 0x1F000 is block 3, 0x7000 in, and reads at 0x83F000. The request is
    // code 5 for one byte in a 24-byte buffer, and the byte comes back at index 16.
    Bytes record = RawRecord(5, 0x808000 + offset % 0x8000 + offset / 0x8000 * 0x10000, 1, 24);
    if (driver.AdapterGetUsbRequest(handle, record.data(), static_cast<std::uint32_t>(record.size())) != 0)
        return std::nullopt;
    return record[16];
}

bool WriteByte(sim::SimDriver& driver, std::int32_t handle, std::uint32_t offset, std::uint8_t value)
{
    // Uses the same block mapping without the 0x808000 base, so offset 0x1F000 is written with
    // code 16 at 0x37000.
    Bytes record = RawRecord(16, offset % 0x8000 + offset / 0x8000 * 0x10000, 1, 24, value);
    return driver.AdapterGetUsbRequest(handle, record.data(), static_cast<std::uint32_t>(record.size())) == 0;
}

bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

TEST(SimAdapters, ThreeAreListedAndOpenedEachWithItsOwnHandleAndFlashFile)
{
    TempDir dir;
    StandaloneDriver standalone(Adapters(dir, 3));
    sim::SimDriver& driver = standalone.driver;
    std::uint32_t count = 0;
    ASSERT_EQ(driver.GetNumAvailAdapters(&count), 0);
    EXPECT_EQ(count, 3u);

    // Only the adapters asked for are opened.
    std::int32_t first = -1;
    ASSERT_EQ(standalone.Take(0, first), 0);
    EXPECT_TRUE(Exists(dir.File("adapter0.flash")));
    EXPECT_FALSE(Exists(dir.File("adapter1.flash")));
    EXPECT_EQ(ReadByte(driver, first + 1, 0), std::nullopt) << "adapter 1 is not open yet";

    std::vector<std::int32_t> handles{first};
    for (std::int32_t index : {1, 2}) {
        std::int32_t handle = -1;
        ASSERT_EQ(standalone.Take(index, handle), 0) << driver.LastError();
        handles.push_back(handle);
    }
    // The three handles must all differ and none may be -1, and taking adapter 1 a second time
    // returns its first handle instead of a new one.
    EXPECT_EQ(std::set<std::int32_t>(handles.begin(), handles.end()).size(), 3u);
    EXPECT_EQ(std::count(handles.begin(), handles.end(), -1), 0);
    std::int32_t again = -1;
    EXPECT_EQ(standalone.Take(1, again), 0);
    EXPECT_EQ(again, handles[1]);

    // A write through one handle reaches that adapter's file only.
    ASSERT_TRUE(WriteByte(driver, handles[1], 0x1F000, 0x42));
    // The other adapters read 0xFF at the same offset, and each file opened so far has exactly
    // kFlashSize bytes.
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::uint8_t expected = i == 1 ? 0x42 : 0xFF;
        EXPECT_EQ(ReadByte(driver, handles[i], 0x1F000), expected);
        const std::string file = dir.File("adapter" + std::to_string(i) + ".flash");
        ASSERT_TRUE(Exists(file));
        EXPECT_EQ(std::filesystem::file_size(file), kFlashSize);
    }

    struct Refused {
        const char* name;
        std::int32_t index;
    };
    // Index 3 is one past the last of three adapters; both it and -1 are refused and leave the
    // handle at -1.
    for (const Refused& r : {Refused{"PastTheLast", 3}, Refused{"Negative", -1}}) {
        SCOPED_TRACE(r.name);
        std::int32_t handle = -1;
        EXPECT_NE(standalone.Take(r.index, handle), 0);
        EXPECT_EQ(handle, -1);
    }
    // Handles that were never given out (-1, 0, one below the first and one above the largest) are
    // refused for reads and for HwRegisterSet alike.
    for (const std::int32_t unknown : {-1, 0, handles[0] - 1, *std::max_element(handles.begin(), handles.end()) + 1}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(ReadByte(driver, unknown, 0), std::nullopt);
        // A 32-byte register record with 04 02 in its first two bytes, so only the handle can be
        // what is refused.
        Bytes reg(32, 0);
        reg[0] = 0x04;
        reg[1] = 0x02;
        EXPECT_NE(driver.HwRegisterSet(unknown, reg.data(), 32), 0);
    }
}

// Runs `body` in a child process; true when it returned true there.
template <typename Body>
bool InChild(Body body)
{
    // The child gets a copy of this process and reports only through its exit status, so bodies
    // return bool instead of using EXPECT, whose failures would not reach the parent.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    // Returns false on a failed fork, a failed wait, a death by signal or any nonzero exit status.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SimAdapters, AnAdapterHeldByOneProcessIsBusyForAnotherThatUsesTheOthers)
{
    TempDir dir;
    StandaloneDriver holder(Adapters(dir, 3));
    std::int32_t held = -1;
    ASSERT_EQ(holder.Take(1, held), 0);

    // A second process with its own driver on the same folder gets adapters 0 and 2, but
    // kDriverResultBusy for adapter 1, with that handle left at -1.
    EXPECT_TRUE(InChild([&] {
        StandaloneDriver other(Adapters(dir, 3));
        std::int32_t h0 = -1, h1 = -1, h2 = -1;
        // ReadByte's optional converts to bool through has_value, so reading a byte of 0 still
        // counts as success.
        return other.Take(0, h0) == 0 && other.Take(1, h1) == kDriverResultBusy && h1 == -1 && other.Take(2, h2) == 0
               && ReadByte(other.driver, h0, 0) && ReadByte(other.driver, h2, 0);
    }));

    // The holder kept its adapter throughout; once it lets go, another process gets it.
    EXPECT_TRUE(ReadByte(holder.driver, held, 0));
    EXPECT_TRUE(InChild([&] {
        StandaloneDriver other(Adapters(dir, 3));
        std::int32_t h1 = -1;
        return other.Take(1, h1) == kDriverResultBusy;
    }));
    // Close lets go of adapter 1, and a new process can then take it with a real handle.
    holder.driver.Close();
    EXPECT_TRUE(InChild([&] {
        StandaloneDriver other(Adapters(dir, 3));
        std::int32_t h1 = -1;
        return other.Take(1, h1) == 0 && h1 != -1;
    }));
}

struct FaultCase {
    const char* name;
    bool powerCut; // else a refusal
    // Whether each call succeeds, in the order adapter 0, 0, 1, 0, 1, 1, 0, 1.
    std::vector<bool> succeeds;
};

class SimAdapterFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(SimAdapterFaults, CountEachAdaptersOwnCalls)
{
    const FaultCase& c = GetParam();
    TempDir dir;
    sim::SimConfig config = Adapters(dir, 2);
    (c.powerCut ? config.powerCutCall : config.refuseCall) = 3;
    StandaloneDriver standalone(config);
    std::int32_t handles[2] = {-1, -1};
    ASSERT_EQ(standalone.Take(0, handles[0]), 0);
    ASSERT_EQ(standalone.Take(1, handles[1]), 0);

    // Adapter 0 makes calls 1, 2, 4 and 7 in this order, and adapter 1 makes calls 3, 5, 6 and 8.
    // Since calls are counted per adapter, the third call is position 4 for adapter 0 and position
    // 6 for adapter 1, where each case first fails.
    const int order[] = {0, 0, 1, 0, 1, 1, 0, 1};
    std::vector<bool> succeeded;
    for (const int adapter : order)
        succeeded.push_back(ReadByte(standalone.driver, handles[adapter], 0).has_value());
    EXPECT_EQ(succeeded, c.succeeds);
    // Each adapter counts all four of its calls, failed ones included.
    EXPECT_EQ(standalone.driver.Adapter(0)->CallCount(), 4u);
    EXPECT_EQ(standalone.driver.Adapter(1)->CallCount(), 4u);
}

// A refusal fails only its own call. After a power cut, every later call of that adapter also
// fails (positions 7 and 8), while the other adapter still answers until its own third call
// (position 5).
INSTANTIATE_TEST_SUITE_P(
    Sim, SimAdapterFaults,
    testing::Values(FaultCase{"Refusal", false, {true, true, true, false, true, false, true, true}},
                    FaultCase{"PowerCut", true, {true, true, true, false, true, false, false, false}}),
    CaseName<FaultCase>);

// Sets environment variables for its lifetime; an empty value unsets one.
class ScopedEnvironment {
public:
    using Values = std::initializer_list<std::pair<const char*, const char*>>;
    // Saves each variable's old value, or that it was unset, before changing it. value must point
    // to a string, since its first character is read.
    explicit ScopedEnvironment(Values values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (*value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    // Puts every saved variable back, setting or unsetting it as it was found.
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The rows give the order: VELFLASH_SIM_DIR first, then a subfolder of XDG_STATE_HOME, then one
// under HOME's .local/state. VELFLASH_SIM_FLASH replaces only adapter 0's path, and the other
// adapters keep the folder rules.
TEST(SimConfigFromEnvironment, PlacesEachAdaptersFlashFile)
{
    struct Row {
        const char* name;
        const char* stateHome;
        const char* home;
        const char* dir;
        const char* flash;
        const char* adapter0;
        const char* adapter2;
    };
    const Row rows[] = {
        {"StateHome", "/s", "/h", "", "", "/s/velflash/adapter0.flash", "/s/velflash/adapter2.flash"},
        {"HomeOnly", "", "/h", "", "", "/h/.local/state/velflash/adapter0.flash",
         "/h/.local/state/velflash/adapter2.flash"},
        {"OwnFolder", "/s", "/h", "/d", "", "/d/adapter0.flash", "/d/adapter2.flash"},
        {"FlashNamesAdapter0Only", "/s", "/h", "", "/f.bin", "/f.bin", "/s/velflash/adapter2.flash"},
        {"FlashAndFolder", "/s", "/h", "/d", "/f.bin", "/f.bin", "/d/adapter2.flash"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty string in a row unsets that variable, so HomeOnly runs with XDG_STATE_HOME
        // absent.
        ScopedEnvironment env{{"XDG_STATE_HOME", row.stateHome},
                              {"HOME", row.home},
                              {"VELFLASH_SIM_DIR", row.dir},
                              {"VELFLASH_SIM_FLASH", row.flash},
                              {"VELFLASH_SIM_ADAPTERS", "3"}};
        sim::SimConfig config;
        std::string error;
        ASSERT_TRUE(sim::SimConfig::FromEnvironment(config, error)) << error;
        EXPECT_EQ(config.adapters, 3u);
        EXPECT_EQ(config.FlashPathOf(0), row.adapter0);
        EXPECT_EQ(config.FlashPathOf(2), row.adapter2);
    }
}

TEST(SimConfigFromEnvironment, AdapterCounts)
{
    struct Row {
        const char* value;
        bool accepted;
        std::uint32_t adapters;
    };
    // An unset variable gives one adapter, and 0 through 256 are taken. 257, a negative number and
    // trailing text are refused, with an error that names the variable.
    for (const Row& row : {Row{"", true, 1}, Row{"0", true, 0}, Row{"256", true, 256}, Row{"257", false, 0},
                           Row{"-1", false, 0}, Row{"2x", false, 0}}) {
        SCOPED_TRACE(row.value);
        ScopedEnvironment env{{"VELFLASH_SIM_ADAPTERS", row.value}};
        sim::SimConfig config;
        std::string error;
        EXPECT_EQ(sim::SimConfig::FromEnvironment(config, error), row.accepted);
        if (row.accepted) {
            EXPECT_EQ(config.adapters, row.adapters);
        } else {
            EXPECT_NE(error.find("VELFLASH_SIM_ADAPTERS"), std::string::npos) << error;
        }
    }
}

TEST(DriverConventions, BothSidesTakeTheSameResultForABusyAdapter)
{
    // The busy test above compares the simulator's answer with kDriverResultBusy, so the two
    // constants must be equal.
    EXPECT_EQ(sim::kResultBusy, kDriverResultBusy);
}

} // namespace

TEST(SimConfigFromEnvironment, HarderFaults)
{
    struct Row {
        const char* name;
        const char* value;
        bool accepted;
        std::function<bool(const sim::SimConfig&)> holds;
    };
    // LYING_PROGRAM takes a program with an optional hex mask (0f gives 0x0F) that defaults to 0,
    // and an empty mask or 100 is refused. READ_ERROR's call is decimal, and its hex mask defaults
    // to 0xFF, with 00 refused. STUCK_BIT needs all three parts, hex offset:bit:value, with
    // offsets to 0x1FFFF, bits to 7 and a value of 0 or 1.
    const Row rows[] = {
        {"VELFLASH_SIM_LYING_PROGRAM", "7", true, [](auto& c) { return c.lieProgram == 7 && c.lieMask == 0; }},
        {"VELFLASH_SIM_LYING_PROGRAM", "7:0f", true, [](auto& c) { return c.lieProgram == 7 && c.lieMask == 0x0F; }},
        {"VELFLASH_SIM_LYING_PROGRAM", "7:", false, {}},
        {"VELFLASH_SIM_LYING_PROGRAM", "7:100", false, {}},
        {"VELFLASH_SIM_LYING_PROGRAM", "x", false, {}},
        {"VELFLASH_SIM_READ_ERROR", "12", true,
         [](auto& c) { return c.readErrorCall == 12 && c.readErrorMask == 0xFF; }},
        {"VELFLASH_SIM_READ_ERROR", "12:01", true, [](auto& c) { return c.readErrorMask == 0x01; }},
        {"VELFLASH_SIM_READ_ERROR", "12:00", false, {}},
        {"VELFLASH_SIM_STUCK_BIT", "10005:3:0", true,
         [](auto& c) { return c.stuck && c.stuckOffset == 0x10005 && c.stuckBit == 3 && !c.stuckValue; }},
        {"VELFLASH_SIM_STUCK_BIT", "1ffff:7:1", true, [](auto& c) { return c.stuckOffset == 0x1FFFF && c.stuckValue; }},
        {"VELFLASH_SIM_STUCK_BIT", "20000:0:0", false, {}},
        {"VELFLASH_SIM_STUCK_BIT", "100:8:0", false, {}},
        {"VELFLASH_SIM_STUCK_BIT", "100:1:2", false, {}},
        {"VELFLASH_SIM_STUCK_BIT", "100:1", false, {}},
        {"VELFLASH_SIM_POWERCUT_AGAIN", "40", true, [](auto& c) { return c.powerCutAgainCall == 40; }},
        {"VELFLASH_SIM_POWERCUT_AGAIN", "-4", false, {}},
    };
    // holds is empty on refused rows and is called only when the value was accepted; a refused
    // value must name its variable in the error.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        ScopedEnvironment env{{row.name, row.value}};
        sim::SimConfig config;
        std::string error;
        EXPECT_EQ(sim::SimConfig::FromEnvironment(config, error), row.accepted) << error;
        if (row.accepted)
            EXPECT_TRUE(row.holds(config));
        else
            EXPECT_NE(error.find(row.name), std::string::npos) << error;
    }
}
