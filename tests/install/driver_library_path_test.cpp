#include "device/driver_api.h"
#include "device/driver_library_path.h"
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>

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

// The programs' own search: the run path finds the build's library, and a folder named in
// LD_LIBRARY_PATH (relative ones too) comes first.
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
        {"run path", {}, Normal(VELDLL_PATH)},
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
