// One recorded update: the image file is read once, and what the history names is what was
// written, even when the file is replaced while the update runs.
#include "digest/sha256.h"
#include "history/state_folder.h"
#include "session/recorded_update.h"
#include "tests/support/sim_bench.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace {

// Interval for each WaitForWorker poll in the busy loop below.
constexpr std::uint32_t kPollMs = 20;

// Answers yes to every question and ignores events, so the update never stops for a confirmation.
class YesView final : public UpdateView {
public:
    void OnEvent(const UpdateEvent&) override {}
    bool Answer(const UpdateEvent&) override { return true; }
};

// Keeps only the last line. Parsing without exceptions gives a discarded value for an empty or
// missing file, so the checks fail instead of throwing.
nlohmann::json LastHistoryLine()
{
    std::ifstream file(StateFolder() + "/history.jsonl");
    std::string line;
    std::string last;
    while (std::getline(file, line))
        last = line;
    return nlohmann::json::parse(last, nullptr, false);
}

TEST(RecordedUpdate, WritesAndRecordsTheFileAsItWasRead)
{
    SimBench bench(SimBench::Start::Factory);
    TempDir dir;
    const ImageSpec read{.version = "1.1", .bodyLength = 900, .seed = 11};
    // Differs from read in version, length and seed, so writing or recording any part of it would
    // show.
    const ImageSpec swapped{.version = "1.2", .bodyLength = 700, .seed = 12};
    const std::vector<std::uint8_t> readBytes = BuildImageFile(read);
    const std::string path = dir.Write("image.bin", readBytes);

    CFlashUpdate update;
    RecordedUpdate recorded(update, {.dryRun = false,
                                     .wantedSha256 = Sha256Hex(readBytes.data(), readBytes.size()),
                                     .opensAdapter = false,
                                     .prunesRecords = true,
                                     .holdsSleep = false});
    const ImageFileDigests digests = recorded.Read(path);
    Message refusal;
    EXPECT_TRUE(recorded.Sha256Matches(&refusal)) << EnglishText(refusal);
    // Another file takes the name after it was read: nothing of it is written or recorded.
    const std::string other = dir.Write("other.bin", BuildImageFile(swapped));
    // The rename replaces path after Read, so only a second read of the file could see the swapped
    // image.
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);

    YesView view;
    ASSERT_EQ(recorded.Start(view), RecordedStart::Started);
    update.Release();
    while (!update.WaitForWorker(kPollMs)) {
    }
    const UpdateOutcome outcome = recorded.Finish();
    EXPECT_EQ(outcome.outcome, OutcomeClass::Updated);
    // Version 1.1, and flash bytes equal to those built from read, show that the swapped 1.2 image
    // was never written.
    EXPECT_EQ(outcome.newVersion, "1.1");
    EXPECT_EQ(outcome.imageSha256, digests.image.value_or(""));
    const std::vector<std::uint8_t> written = BuildFlashImageBytes(read);
    EXPECT_EQ(bench.FlashAt(outcome.targetSlot, static_cast<std::uint32_t>(written.size())), written);

    const nlohmann::json line = LastHistoryLine();
    // The history names the digest of the bytes that were read, not of the file now at path.
    EXPECT_EQ(line["image"]["sha256"], Sha256Hex(readBytes.data(), readBytes.size()));
    EXPECT_EQ(line["image"]["version"], "1.1");
    EXPECT_EQ(line["outcome"], "updated");
}

} // namespace
