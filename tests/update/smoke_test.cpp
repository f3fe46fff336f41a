/*
 * Runs one update from a factory-start bench to a version 1.1 image on the simulated bench, from
 * load to end, and prints every line the view recorded with the adapter's call count and the
 * virtual clock. RecordingUpdate acts as both the update and its own view, tagging each line by
 * kind.
 */
#include "device/flash_layout.h"
#include "tests/support/sim_bench.h"
#include "update/flash_update.h"

#include <gtest/gtest.h>

namespace {
class RecordingUpdate : public CFlashUpdate, public UpdateView {
public:
    std::vector<std::string> lines;
    void ShowStatus(const std::string& text, bool normal) override { lines.push_back((normal ? "S:" : "E:") + text); }
    void SetPercent(int) override {}
    void EnableOk() override { lines.push_back("OK"); }
    // Every question is logged with a Q: prefix and answered yes.
    bool AskYesNo(const std::string& q) override { lines.push_back("Q:" + q); return true; }
protected:
    void ReportOutsideUpdate(const std::string& text, bool normal) override { lines.push_back((normal ? "MS:" : "ME:") + text); }
};
}

TEST(Smoke, FactoryUpdate)
{
    SimBench bench(SimBench::Start::Factory);
    TempDir dir;
    RecordingUpdate u;
    u.m_imageFile = dir.Write("new.bin", BuildImageFile({.version = "1.1", .bodyLength = 300}));
    ASSERT_TRUE(u.LoadImageFile());
    u.BeginUpdate(&u);
    u.SignalStart();
    ASSERT_TRUE(u.WaitForWorker(INFINITE));
    EXPECT_TRUE(u.EndUpdate());
    for (auto& l : u.lines) std::cout << l << "\n";
    std::cout << "calls " << bench.Adapter().CallCount() << " time " << bench.Clock().NowMicros() << "\n";
}
