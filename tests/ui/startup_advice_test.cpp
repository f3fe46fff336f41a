// What the desktop program says below its start-up failure: which programs hold a busy adapter
// (one velflash-cli in the middle of an update, on a driver library of the test's own), and what
// to ask for when the system refused access to the adapter.
#include "app/flash_app.h"
#include "app/startup_message.h"
#include "device/adapter.h"
#include "device/driver_api.h"
#include "image/image_builder.h"
#include "tests/cli/cli_harness.h"
#include "tests/ui/ui_harness.h"
#include "update/update_texts.h"

#include <QMessageBox>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace {

struct AdviceCase {
    const char* name;
    OpenError error;
    bool advised; // the permission advice follows the reason
};

TEST(StartupAdvice, APermissionRefusalSaysWhatToAskFor)
{
    const AdviceCase cases[] = {
        {"handle refused for want of permission",
         {OpenFailure::NoHandle,
          "VelAdapterGetHandle returned 1; the library said: libVelDll: cannot open flash file /f: Permission denied"},
         true},
        {"open refused, operation not permitted",
         {OpenFailure::OpenRefused, "VelOpen returned -1; the library said: usb: Operation not permitted"},
         true},
        {"handle refused for another reason",
         {OpenFailure::NoHandle, "VelAdapterGetHandle returned 1; the library said: no such device"},
         false},
        // An unreadable library file is no matter of the adapter's group.
        {"library unreadable", {OpenFailure::LibraryUnavailable, "libVelDll.so: Permission denied"}, false},
    };
    for (const AdviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string detail = StartupFailureDetail(c.error, {});
        EXPECT_NE(detail.find(c.error.detail), std::string::npos) << detail;
        EXPECT_EQ(detail.find("plugdev") != std::string::npos, c.advised) << detail;
        EXPECT_EQ(detail.find("uaccess") != std::string::npos, c.advised) << detail;
    }
}

// Sets a variable of this process for the test's life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedVariable() { unsetenv(m_name); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
};

TEST(StartupAdvice, ABusyAdapterNamesTheProgramThatHoldsItAndSaysToTryAgain)
{
    ASSERT_EQ(GetDriverApi(), nullptr);
    TempDir dir;
    // A copy of the simulated library that only this test's programs load.
    const std::string library = dir.File("libVelDll.so");
    std::filesystem::copy_file(VELFLASH_SIM_LIBRARY, library);
    const std::string flash = dir.File("adapter.flash");
    const std::string image = dir.Write("new.bin", BuildImageFile({.version = "1.1", .bodyLength = 900, .seed = 11}));
    CliProcess holder({"update", image, "--yes"}, {{"VELFLASH_DRIVER", library},
                                                   {"VELFLASH_SIM_FLASH", flash},
                                                   {"VELFLASH_SIM_LATENCY_US", "400"},
                                                   {"XDG_STATE_HOME", dir.File("state")}});
    ASSERT_TRUE(holder.WaitForStdout("Writing new image into flash")) << holder.StderrSoFar();

    QString shown, detail;
    {
        const ScopedVariable driver("VELFLASH_DRIVER", library);
        const ScopedVariable simFlash("VELFLASH_SIM_FLASH", flash);
        CFlashApp app;
        UiScript script;
        script.When(
            "driver failure", [] { return TopMessageBox() != nullptr; },
            [&] {
                shown = TopMessageBox()->text();
                detail = TopMessageBox()->informativeText();
                Answer(TopMessageBox(), QMessageBox::Ok);
            });
        EXPECT_EQ(app.InitInstance(), FALSE);
        EXPECT_TRUE(script.Finished()) << script.Waiting();
        CloseDriverLibrary();
        SetDriverApi(nullptr);
    }
    const pid_t holderPid = holder.Pid();
    holder.Signal(SIGINT);
    const Outcome ended = holder.Finish();
    EXPECT_EQ(ended.exitCode, 1) << ended.err;

    EXPECT_EQ(shown.toStdString(), kTextDriverFailed);
    EXPECT_EQ(detail.toStdString(), "The adapter is in use by another program.\n"
                                    "Programs that have the driver library loaded now: velflash-cli (process "
                                        + std::to_string(holderPid)
                                        + ").\nClose the program that uses the adapter, then start VelFlash again.");
}

} // namespace
