#include "device/driver_api.h"
#include "device/driver_library_path.h"
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::int32_t InProgramVelOpen(void*)
{
    return 0;
}

std::string Normal(const std::string& path)
{
    return fs::path(path).lexically_normal().string();
}

// Installs a table whose VelOpen comes from the given place, and uninstalls it after.
class InstalledTable {
public:
    explicit InstalledTable(VelOpenFn velOpen)
    {
        m_api.VelOpen = velOpen;
        SetDriverApi(&m_api);
    }
    ~InstalledTable() { SetDriverApi(nullptr); }

private:
    DriverApi m_api{};
};

TEST(LoadedDriverLibraryPath, NamesTheLibraryThatHoldsTheInstalledTable)
{
    ASSERT_EQ(GetDriverApi(), nullptr);
    EXPECT_EQ(LoadedDriverLibraryPath(), "") << "no table installed";
    {
        InstalledTable table(InProgramVelOpen);
        EXPECT_EQ(LoadedDriverLibraryPath(), "") << "a table from the program itself";
    }
    // Opened under a path with a detour in it: the answer is the tidy absolute path.
    const fs::path library = VELDLL_PATH;
    const std::string detour =
        (library.parent_path() / ".." / library.parent_path().filename() / library.filename()).string();
    void* handle = dlopen(detour.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    {
        InstalledTable table(reinterpret_cast<VelOpenFn>(dlsym(handle, "VelOpen")));
        EXPECT_EQ(LoadedDriverLibraryPath(), Normal(VELDLL_PATH));
    }
    dlclose(handle);
}

// The programs' own search: the build's simulator beside the programs, and a folder named in
// LD_LIBRARY_PATH (relative ones too) first.
TEST(LoadedDriverLibraryPath, NamesTheFileTheLoadersSearchChose)
{
    const fs::path replacement = fs::path(VELFLASH_REPLACEMENT_PATH).parent_path();
    const std::string relative = fs::relative(replacement, fs::current_path()).string();
    struct Case {
        const char* name;
        Environment env;
        std::string expected;
    };
    const Case cases[] = {
        {"the simulator beside the program", {}, Normal(VELDLL_PATH)},
        {"LD_LIBRARY_PATH", {{"LD_LIBRARY_PATH", replacement.string()}}, Normal(VELFLASH_REPLACEMENT_PATH)},
        {"relative LD_LIBRARY_PATH", {{"LD_LIBRARY_PATH", relative}}, Normal(VELFLASH_REPLACEMENT_PATH)},
        {"LD_LIBRARY_PATH without the library",
         {{"LD_LIBRARY_PATH", fs::path(VELDLL_PATH).parent_path().parent_path().string()}},
         Normal(VELDLL_PATH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliProcess probe({}, c.env, VELFLASH_PROBE_PATH);
        const Outcome outcome = probe.Finish();
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.out, c.expected + "\n");
    }
}

} // namespace

namespace {

// info says which library drove the adapter, the built simulator's or the one on
// LD_LIBRARY_PATH, also with the call log's layer over the table.
TEST(InfoDriverLibrary, NamesTheLibraryThatWasLoaded)
{
    TempDir dir;
    const fs::path replacement = fs::path(VELFLASH_REPLACEMENT_PATH).parent_path();
    std::vector<std::uint8_t> flash(0x20000, 0xFF);
    const std::string recordedFlash = dir.Write("recorded.flash", flash);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Environment env;
        std::string expected;
    };
    const Case cases[] = {
        {"the simulator",
         {"info"},
         {{"VELFLASH_SIM_FLASH", dir.File("sim.flash")}},
         Normal(VELDLL_PATH) + " (simulated adapters)"},
        {"the simulator, logged",
         {"--log", dir.File("calls.log"), "info"},
         {{"VELFLASH_SIM_FLASH", dir.File("sim.flash")}},
         Normal(VELDLL_PATH) + " (simulated adapters)"},
        {"a replacement",
         {"info"},
         {{"LD_LIBRARY_PATH", replacement.string()}, {"VELREC_FLASH", recordedFlash}},
         Normal(VELFLASH_REPLACEMENT_PATH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = RunCli(c.args, c.env);
        EXPECT_NE(run.out.find("Driver library: " + c.expected + "\n"), std::string::npos) << run.out << run.err;
    }
}

} // namespace

namespace {

// The order in which velflash-cli looks for its driver library, in a tree laid out as a package
// installs it: the file VELFLASH_DRIVER names; a library the dynamic loader finds (a maker's);
// the simulator, only where it is installed. With none, the failure says where it looked.
TEST(DriverSearchOrder, AMakersLibraryComesFirstAndTheSimulatorOnlyWhereInstalled)
{
    TempDir dir;
    const fs::path program = fs::path(dir.File("usr/bin")) / "velflash-cli";
    fs::create_directories(program.parent_path());
    fs::copy_file(VELFLASH_CLI_PATH, program);
    const fs::path simulator =
        (program.parent_path() / VELFLASH_SIMULATOR_FROM_PROGRAM / "libVelDll.so").lexically_normal();
    const std::string maker = Normal(VELFLASH_REPLACEMENT_PATH);
    const std::string makersFolder = fs::path(maker).parent_path().string();
    // The stand-in for a maker's library answers from a copy of the simulator's factory flash.
    ASSERT_EQ(RunCli({"info"}, {{"VELFLASH_SIM_FLASH", dir.File("sim.flash")}}).exitCode, 0);
    const std::string recordedFlash = dir.File("recorded.flash");
    fs::copy_file(dir.File("sim.flash"), recordedFlash);
    const Environment common{
        {"LD_LIBRARY_PATH", ""}, {"VELREC_FLASH", recordedFlash}, {"VELFLASH_SIM_FLASH", dir.File("sim.flash")}};
    struct Case {
        const char* name;
        bool simulatorInstalled;
        Environment env;
        std::string driver; // empty: no library found
        bool simulated;
    };
    const Case cases[] = {
        {"nothing installed", false, {}, "", false},
        {"a maker's library only", false, {{"LD_LIBRARY_PATH", makersFolder}}, maker, false},
        {"the simulator only", true, {}, simulator.string(), true},
        {"a maker's library and the simulator", true, {{"LD_LIBRARY_PATH", makersFolder}}, maker, false},
        {"VELFLASH_DRIVER over a maker's library",
         true,
         {{"LD_LIBRARY_PATH", makersFolder}, {"VELFLASH_DRIVER", simulator.string()}},
         simulator.string(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(simulator.parent_path());
        if (c.simulatorInstalled) {
            fs::create_directories(simulator.parent_path());
            fs::copy_file(VELDLL_PATH, simulator);
        }
        Environment env = common;
        for (const auto& [name, value] : c.env)
            env[name] = value;
        CliProcess cli({"info", "--json"}, env, program.c_str());
        const Outcome run = cli.Finish();
        const auto json = nlohmann::json::parse(run.out, nullptr, false);
        if (c.driver.empty()) {
            EXPECT_EQ(run.exitCode, 3);
            EXPECT_EQ(json["error"], "driver-unavailable");
            CliProcess plain({"info"}, env, program.c_str());
            EXPECT_EQ(Lines(plain.Finish().err),
                      (std::vector<std::string>{
                          "Failed to open driver. Application exit.",
                          "libVelDll.so: cannot open shared object file: No such file or directory",
                          "libVelDll.so is looked for by the dynamic loader (LD_LIBRARY_PATH, then the system's "
                          "library folders), then at "
                              + simulator.string()
                              + ", where the package velflash-simulator installs the simulated adapters."}));
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(json["driver"], (nlohmann::json{{"path", c.driver}, {"simulated", c.simulated}})) << run.out;
    }
}

} // namespace
