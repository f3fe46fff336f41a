// The driver library's replay mode: a call record read back, answered from and checked call by
// call, with one message at the first call that differs or at calls left over.
#include "driver/replay_driver.h"
#include "driver/sim_constants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char* kHeader = "velflash-call-record 1 program=\"velflash-cli\" version=\"1.0.0\" library=\"\" "
                                "adapter=0 date=2026-12-13T04:10:53Z\n";

// A short session: open, one read, one register write, one write, close.
constexpr const char* kSession = "0.000001 VelOpen result=0\n"
                                 "0.000002 VelGetNumAvailAdapters count=2 result=0\n"
                                 "0.000003 VelAdapterGetHandle index=0 handle=23041 result=0\n"
                                 "# 0.000004 status: Verifying new image\n"
                                 "0.000005 VelAdapterGetUsbRequest request=0x05 address=0x808000 length=2 size=24 "
                                 "result=0 data=d7e7\n"
                                 "0.000006 SysDriverHwRegisterSet register=0x208 value=0x00000000 result=0 "
                                 "record=0802000000000000000000000000000000000000000000000000000000000000\n"
                                 "0.000007 VelAdapterGetUsbRequest request=0x10 address=0x010001 length=1 size=24 "
                                 "result=2 data=e7\n"
                                 "0.000008 VelClose result=0\n";

std::vector<std::uint8_t> Request(std::uint8_t code, std::uint32_t address, std::vector<std::uint8_t> data,
                                  std::uint16_t length)
{
    std::vector<std::uint8_t> record(16 + std::max<std::size_t>(8, length), 0);
    record[0] = code;
    record[3] = static_cast<std::uint8_t>(address >> 16);
    record[4] = static_cast<std::uint8_t>(address);
    record[5] = static_cast<std::uint8_t>(address >> 8);
    record[8] = static_cast<std::uint8_t>(length);
    std::copy(data.begin(), data.end(), record.begin() + 16);
    return record;
}

std::vector<std::uint8_t> Register(std::uint16_t reg, std::uint32_t value)
{
    std::vector<std::uint8_t> record(32, 0);
    record[0] = static_cast<std::uint8_t>(reg);
    record[1] = static_cast<std::uint8_t>(reg >> 8);
    std::memcpy(record.data() + 8, &value, 4);
    return record;
}

struct Rig {
    std::vector<std::string> messages;
    std::unique_ptr<sim::ReplayDriver> driver;
    explicit Rig(const std::string& calls)
    {
        sim::ReplayRecord record;
        std::string error;
        if (!sim::ReplayRecord::Parse(kHeader + calls, "session.log", record, error))
            throw std::runtime_error(error);
        driver = std::make_unique<sim::ReplayDriver>(std::move(record), "session.log",
                                                     [this](const std::string& m) { messages.push_back(m); });
    }
    std::int32_t Send(std::vector<std::uint8_t> record)
    {
        return driver->AdapterGetUsbRequest(23041, record.data(), static_cast<std::uint32_t>(record.size()));
    }
};

TEST(Replay, AnswersEachCallFromTheRecord)
{
    Rig rig(kSession);
    std::uint8_t block[2180] = {};
    EXPECT_EQ(rig.driver->Open(block), 0);
    std::uint32_t count = 0;
    EXPECT_EQ(rig.driver->GetNumAvailAdapters(&count), 0);
    EXPECT_EQ(count, 2u);
    std::int32_t handle = -1;
    EXPECT_EQ(rig.driver->AdapterGetHandle(0, &handle), 0);
    EXPECT_EQ(handle, 23041);
    auto read = Request(5, 0x808000, {}, 2);
    EXPECT_EQ(rig.driver->AdapterGetUsbRequest(handle, read.data(), 24), 0);
    EXPECT_EQ(read[16], 0xD7);
    EXPECT_EQ(read[17], 0xE7);
    auto reg = Register(0x208, 0);
    EXPECT_EQ(rig.driver->HwRegisterSet(handle, reg.data(), 32), 0);
    EXPECT_EQ(rig.Send(Request(16, 0x010001, {0xE7}, 1)), 2) << "the recorded power failure";
    EXPECT_EQ(rig.driver->Close(), 0);
    rig.driver->Finish();
    EXPECT_TRUE(rig.messages.empty());
    EXPECT_FALSE(rig.driver->Diverged());
}

// The first call that is not the record's next is refused, and so is every later one; one
// message names the call, the record's line, what was expected and what came.
TEST(Replay, TheFirstDifferingCallAndAllLaterOnesAreRefusedWithOneMessage)
{
    struct Row {
        const char* name;
        std::function<std::int32_t(Rig&)> differing;
        const char* message;
    };
    const auto prefix = [](Rig& rig) {
        std::uint8_t block[2180] = {};
        std::uint32_t count = 0;
        std::int32_t handle = -1;
        rig.driver->Open(block);
        rig.driver->GetNumAvailAdapters(&count);
        rig.driver->AdapterGetHandle(0, &handle);
    };
    const Row rows[] = {
        {"another address", [](Rig& rig) { return rig.Send(Request(5, 0x808001, {}, 2)); },
         "call 4 differs from the record (line 6); expected: VelAdapterGetUsbRequest request=0x05 address=0x808000 "
         "length=2 size=24; came: VelAdapterGetUsbRequest request=0x05 address=0x808001 length=2 size=24"},
        {"another length", [](Rig& rig) { return rig.Send(Request(5, 0x808000, {}, 3)); },
         "came: VelAdapterGetUsbRequest request=0x05 address=0x808000 length=3 size=24"},
        {"another export",
         [](Rig& rig) {
             auto reg = Register(0x208, 0);
             return rig.driver->HwRegisterSet(23041, reg.data(), 32);
         },
         "came: SysDriverHwRegisterSet register=0x208 value=0x00000000 record=0802"},
        {"a write for a read",
         [](Rig& rig) {
             return rig.Send(Request(16, 0x808000, {1, 2}, 2));
         },
         "came: VelAdapterGetUsbRequest request=0x10 address=0x808000 length=2 size=24 data=0102"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(kSession);
        prefix(rig);
        auto read = Request(5, 0x808000, {}, 2);
        EXPECT_EQ(row.differing(rig), sim::kResultNotInRecord);
        EXPECT_EQ(rig.driver->AdapterGetUsbRequest(23041, read.data(), 24), sim::kResultNotInRecord)
            << "the record's own next call is refused too";
        EXPECT_EQ(read[16], 0) << "a refused read returns nothing";
        EXPECT_EQ(rig.driver->Close(), sim::kResultNotInRecord);
        rig.driver->Finish();
        ASSERT_EQ(rig.messages.size(), 1u);
        EXPECT_EQ(rig.messages[0].rfind("replay of session.log: ", 0), 0u) << rig.messages[0];
        EXPECT_NE(rig.messages[0].find(row.message), std::string::npos) << rig.messages[0];
    }
}

TEST(Replay, WrittenDataAndRegisterRecordsAreCheckedByteForByte)
{
    Rig rig(kSession);
    std::uint8_t block[2180] = {};
    std::uint32_t count = 0;
    std::int32_t handle = -1;
    rig.driver->Open(block);
    rig.driver->GetNumAvailAdapters(&count);
    rig.driver->AdapterGetHandle(0, &handle);
    rig.Send(Request(5, 0x808000, {}, 2));
    auto reg = Register(0x208, 0);
    reg[20] = 1; // a reserved byte that is not zero
    EXPECT_EQ(rig.driver->HwRegisterSet(handle, reg.data(), 32), sim::kResultNotInRecord);
    ASSERT_EQ(rig.messages.size(), 1u);
    EXPECT_NE(rig.messages[0].find("call 5 differs"), std::string::npos) << rig.messages[0];

    Rig write(kSession);
    write.driver->Open(block);
    write.driver->GetNumAvailAdapters(&count);
    write.driver->AdapterGetHandle(0, &handle);
    write.Send(Request(5, 0x808000, {}, 2));
    auto clean = Register(0x208, 0);
    write.driver->HwRegisterSet(handle, clean.data(), 32);
    EXPECT_EQ(write.Send(Request(16, 0x010001, {0xE6}, 1)), sim::kResultNotInRecord);
    ASSERT_EQ(write.messages.size(), 1u);
    EXPECT_NE(write.messages[0].find("expected: VelAdapterGetUsbRequest request=0x10 address=0x010001 length=1 "
                                     "size=24 data=e7; came: VelAdapterGetUsbRequest request=0x10 address=0x010001 "
                                     "length=1 size=24 data=e6"),
              std::string::npos)
        << write.messages[0];
}

TEST(Replay, CallsPastTheEndAndCallsLeftOverAreReported)
{
    Rig past("0.000001 VelOpen result=0\n");
    std::uint8_t block[2180] = {};
    EXPECT_EQ(past.driver->Open(block), 0);
    std::uint32_t count = 0;
    EXPECT_EQ(past.driver->GetNumAvailAdapters(&count), sim::kResultNotInRecord);
    ASSERT_EQ(past.messages.size(), 1u);
    EXPECT_NE(past.messages[0].find("call 2 is past the record's end (1 calls); came: VelGetNumAvailAdapters"),
              std::string::npos)
        << past.messages[0];

    Rig early(kSession);
    early.driver->Open(block);
    early.driver->Finish();
    early.driver->Finish();
    ASSERT_EQ(early.messages.size(), 1u);
    EXPECT_EQ(early.messages[0], "replay of session.log: the host stopped after call 1; 6 calls of the record are "
                                 "left over, the first (line 3): VelGetNumAvailAdapters");
}

TEST(ReplayRecord, RefusesWhatIsNotARecordOfThisVersionWithFileAndLine)
{
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    const std::string header = kHeader;
    const Row rows[] = {
        {"empty", "", "r.log: not a call record (it is empty)"},
        {"today's log", "0.000119 VelOpen result=0\n", "r.log: not a call record"},
        {"a later version", "velflash-call-record 2 program=\"x\"\n", "call record version 2 is not known"},
        {"an unknown export", header + "0.1 VelFormat result=0\n", "r.log:2: 'VelFormat' is not an export"},
        {"no result", header + "# note\n0.1 VelOpen\n", "r.log:3: the call has no result"},
        {"not key=value", header + "0.1 VelOpen result=0 junk\n", "r.log:2: 'junk' is not key=value"},
        {"no time", header + "VelOpen result=0\n", "r.log:2: 'VelOpen' is not a time"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::ReplayRecord record;
        std::string error;
        EXPECT_FALSE(sim::ReplayRecord::Parse(row.text, "r.log", record, error));
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    sim::ReplayRecord record;
    std::string error;
    ASSERT_TRUE(sim::ReplayRecord::Parse(header + kSession, "r.log", record, error)) << error;
    ASSERT_EQ(record.calls.size(), 7u);
    EXPECT_EQ(record.calls[3].line, 6u);
    EXPECT_EQ(record.calls[3].Field("data"), "d7e7");
}

} // namespace
