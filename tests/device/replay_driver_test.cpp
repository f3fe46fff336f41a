// The driver library's replay mode: a call record read back, answered from and checked call by
// call, with one message at the first call that differs or at calls left over.
#include "driver/replay_driver.h"
#include "driver/sim_constants.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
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

// Builds a raw request in the layout AdapterGetUsbRequest takes. The code goes in byte 0, the
// address is split over bytes 3 (high), 4 (low) and 5 (middle), the low byte of length goes in
// byte 8, and data starts at byte 16. The buffer is 16 bytes plus a data area of at least 8, so
// length 2 gives 24 bytes, matching size=24 in kSession, and length 32 gives 48.
std::vector<std::uint8_t> Request(std::uint8_t code, std::uint32_t address, std::vector<std::uint8_t> data,
                                  std::uint16_t length)
{
    std::vector<std::uint8_t> record(16 + std::max<std::size_t>(8, length), 0);
    record[0] = code;
    // The address bytes are not in order of significance: 0x808000 becomes 80, 00, 80 in bytes 3,
    // 4 and 5.
    record[3] = static_cast<std::uint8_t>(address >> 16);
    record[4] = static_cast<std::uint8_t>(address);
    record[5] = static_cast<std::uint8_t>(address >> 8);
    record[8] = static_cast<std::uint8_t>(length);
    std::copy(data.begin(), data.end(), record.begin() + 16);
    return record;
}

// Builds a 32-byte register record with the register number low byte first in bytes 0 and 1, so
// 0x208 gives 08 02 as in kSession's record=. The value is copied in host byte order into bytes 8
// to 11, and every other byte stays zero.
std::vector<std::uint8_t> Register(std::uint16_t reg, std::uint32_t value)
{
    std::vector<std::uint8_t> record(32, 0);
    record[0] = static_cast<std::uint8_t>(reg);
    record[1] = static_cast<std::uint8_t>(reg >> 8);
    std::memcpy(record.data() + 8, &value, 4);
    return record;
}

// Wraps one replay driver fed by kHeader plus the given calls under the name "session.log", and
// collects every message the driver reports. The callback captures this, so a Rig must stay where
// it was built; moving it would leave the driver appending to the old messages.
struct Rig {
    std::vector<std::string> messages;
    std::unique_ptr<sim::ReplayDriver> driver;
    explicit Rig(const std::string& calls)
    {
        sim::ReplayRecord record;
        std::string error;
        // A record that fails to parse throws, so a typo in a test's calls fails the test at
        // construction rather than showing up as a divergence.
        if (!sim::ReplayRecord::Parse(kHeader + calls, "session.log", record, error))
            throw std::runtime_error(error);
        driver = std::make_unique<sim::ReplayDriver>(std::move(record), "session.log",
                                                     [this](const std::string& m) { messages.push_back(m); });
    }
    // Sends on the handle kSession records (23041) with the size taken from the buffer, so
    // Request's sizing decides the size= that the driver compares.
    std::int32_t Send(std::vector<std::uint8_t> record)
    {
        return driver->AdapterGetUsbRequest(23041, record.data(), static_cast<std::uint32_t>(record.size()));
    }
};

// Walks kSession call for call: every result and out-value comes from the record, and the read's
// two recorded bytes are copied into the caller's buffer at byte 16.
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
    // Finish after every recorded call has been made reports nothing, so messages stays empty.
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
    // Makes the three calls that match the record's first three, so each row's call is call 4.
    const auto prefix = [](Rig& rig) {
        std::uint8_t block[2180] = {};
        std::uint32_t count = 0;
        std::int32_t handle = -1;
        rig.driver->Open(block);
        rig.driver->GetNumAvailAdapters(&count);
        rig.driver->AdapterGetHandle(0, &handle);
    };
    // The first row checks the whole message; the others check only the came: part, which shows
    // what differs. The HwRegisterSet row differs by its export alone, and a write (code 16)
    // differs from the recorded read by its code and by carrying data.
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
    // Each row gets a fresh Rig, since a diverged driver refuses every call after the first
    // difference.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(kSession);
        prefix(rig);
        auto read = Request(5, 0x808000, {}, 2);
        EXPECT_EQ(row.differing(rig), sim::kResultNotInRecord);
        EXPECT_EQ(rig.driver->AdapterGetUsbRequest(23041, read.data(), 24), sim::kResultNotInRecord)
            << "the record's own next call is refused too";
        // Request zero-fills, so byte 16 still being 0 shows that no recorded data reached a
        // refused read.
        EXPECT_EQ(read[16], 0) << "a refused read returns nothing";
        // Close is refused as well, instead of returning the recorded 0.
        EXPECT_EQ(rig.driver->Close(), sim::kResultNotInRecord);
        rig.driver->Finish();
        // Three refused calls and Finish still yield a single message, and it begins with the
        // record's name.
        ASSERT_EQ(rig.messages.size(), 1u);
        // rfind from position 0 can only match at the start, so this checks a prefix.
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
    // Byte 20 is not among the printed fields, but it lies inside the 32 bytes compared with
    // record=, so call 5 is refused.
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
    // For a write, both expected and came show data=, so the differing byte is visible in the
    // message.
    EXPECT_NE(write.messages[0].find("expected: VelAdapterGetUsbRequest request=0x10 address=0x010001 length=1 "
                                     "size=24 data=e7; came: VelAdapterGetUsbRequest request=0x10 address=0x010001 "
                                     "length=1 size=24 data=e6"),
              std::string::npos)
        << write.messages[0];
}

TEST(Replay, CallsPastTheEndAndCallsLeftOverAreReported)
{
    // A record holding only one call: the second call made is past its end, and the message gives
    // the call number and the record's count of calls.
    Rig past("0.000001 VelOpen result=0\n");
    std::uint8_t block[2180] = {};
    EXPECT_EQ(past.driver->Open(block), 0);
    std::uint32_t count = 0;
    EXPECT_EQ(past.driver->GetNumAvailAdapters(&count), sim::kResultNotInRecord);
    ASSERT_EQ(past.messages.size(), 1u);
    EXPECT_NE(past.messages[0].find("call 2 is past the record's end (1 calls); came: VelGetNumAvailAdapters"),
              std::string::npos)
        << past.messages[0];

    // The host stops after Open, so Finish reports the six calls not made and names the first by
    // its line, 3; calling Finish a second time adds no message.
    Rig early(kSession);
    early.driver->Open(block);
    early.driver->Finish();
    early.driver->Finish();
    ASSERT_EQ(early.messages.size(), 1u);
    EXPECT_EQ(early.messages[0], "replay of session.log: the host stopped after call 1; 6 calls of the record are "
                                 "left over, the first (line 3): VelGetNumAvailAdapters");
}

// The first words of a raw read and of a flash write, up to the length.
const std::string kRead = "0.1 VelAdapterGetUsbRequest request=0x05 address=0x808000 ";
const std::string kWrite = "0.1 VelAdapterGetUsbRequest request=0x10 address=0x010001 ";

TEST(ReplayRecord, RefusesWhatIsNotARecordOfThisVersionWithFileAndLine)
{
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    const std::string header = kHeader;
    // For a call carrying bytes, data= must be hex with an even number of digits holding exactly
    // as many bytes as the call carries. An empty data= counts as 0 bytes, while a missing data=
    // is its own error. count=-1 shows that a count must be an unsigned number, and 66 digits make
    // 33 bytes, one more than a register record may hold.
    const Row rows[] = {
        {"empty", "", "r.log: not a call record (it is empty)"},
        {"today's log", "0.000119 VelOpen result=0\n", "r.log: not a call record"},
        {"a later version", "velflash-call-record 2 program=\"x\"\n", "call record version 2 is not known"},
        {"an unknown export", header + "0.1 VelFormat result=0\n", "r.log:2: 'VelFormat' is not an export"},
        {"no result", header + "# note\n0.1 VelOpen\n", "r.log:3: the call has no result"},
        {"not key=value", header + "0.1 VelOpen result=0 junk\n", "r.log:2: 'junk' is not key=value"},
        {"no time", header + "VelOpen result=0\n", "r.log:2: 'VelOpen' is not a time"},
        {"a key twice", header + "0.1 VelOpen result=0\n0.2 VelOpen result=0 result=1\n",
         "r.log:3: 'result' is given twice"},
        {"a result that is no number", header + "0.1 VelOpen result=ok\n", "r.log:2: result=ok is not a number"},
        {"a count that is no number", header + "0.1 VelGetNumAvailAdapters count=-1 result=0\n",
         "r.log:2: count=-1 is not a number"},
        {"a handle missing", header + "0.1 VelAdapterGetHandle index=0 result=0\n", "r.log:2: the call has no handle"},
        {"a read's data not hex", header + kRead + "length=2 size=24 result=0 data=d7zz\n",
         "r.log:2: data=d7zz is not hex"},
        {"an odd number of digits", header + kRead + "length=2 size=24 result=0 data=d7e\n",
         "r.log:2: data=d7e is not hex"},
        {"more data than the length", header + kRead + "length=1 size=24 result=0 data=d7e7\n",
         "r.log:2: data= holds 2 bytes; the call carries 1"},
        {"less data than the length", header + kRead + "length=2 size=24 result=0 data=d7\n",
         "r.log:2: data= holds 1 bytes; the call carries 2"},
        {"empty data of a read", header + kRead + "length=2 size=24 result=0 data=\n",
         "r.log:2: data= holds 0 bytes; the call carries 2"},
        {"no data for a read", header + "# a note\n" + kRead + "length=2 size=24 result=0\n",
         "r.log:3: the call carries 2 bytes and has no data"},
        {"no data for a write", header + kWrite + "length=1 size=24 result=0\n",
         "r.log:2: the call carries 1 bytes and has no data"},
        {"data twice", header + kWrite + "length=1 size=24 result=0 data=e7 data=e7\n",
         "r.log:2: 'data' is given twice"},
        {"a length that is no number", header + kRead + "length=two size=24 result=0 data=d7e7\n",
         "r.log:2: length=two is not a number"},
        {"a register record not hex",
         header
             + "0.1 SysDriverHwRegisterSet register=0x208 value=0x00000000 result=0 "
               "record=08zz\n",
         "r.log:2: record=08zz is not hex"},
        {"a register record too long",
         header + "0.1 SysDriverHwRegisterSet register=0x208 value=0x00000000 result=0 record=" + std::string(66, '0')
             + "\n",
         "r.log:2: record= holds 33 bytes; a register record has at most 32"},
        {"a control character", header + "0.1 VelOpen result=0 x=\x1b[2J\n",
         "r.log:2: the line holds a byte that is not printable text"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::ReplayRecord record;
        std::string error;
        // Only that the error contains the row's text is checked, so messages may carry more.
        EXPECT_FALSE(sim::ReplayRecord::Parse(row.text, "r.log", record, error));
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    sim::ReplayRecord record;
    std::string error;
    ASSERT_TRUE(sim::ReplayRecord::Parse(header + kSession, "r.log", record, error)) << error;
    ASSERT_EQ(record.Size(), 7u);
    EXPECT_EQ(record.Call(3).line, 6u);
    EXPECT_EQ(record.Call(3).name, "VelAdapterGetUsbRequest");
    EXPECT_EQ(record.Call(3).Field("data"), "d7e7");
    EXPECT_EQ(record.Call(6).name, "VelClose");
}

// What the host writes at the edges: a failed read returns no data, an edited record may keep the
// data of a read made to fail, a write of nothing sends "data=", a record with no data area none.
TEST(ReplayRecord, TakesCallsWhoseDataIsExactlyWhatTheyCarry)
{
    // Parse must take all of these lines: a failed read with no data; a failing read that keeps
    // its data; 32 bytes of data in a 48-byte request; and a read whose size=16 leaves no data
    // area, so no data is needed. It must also take a write of zero bytes with an empty data=, a
    // write whose size=20 leaves a 4-byte area (so four bytes pass though length is 8), and a
    // register record shorter than 32 bytes.
    for (const std::string& line : {
             kRead + "length=2 size=24 result=2",
             kRead + "length=2 size=24 result=1 data=d7e7",
             kRead + "length=32 size=48 result=0 data=" + std::string(64, 'a'),
             kRead + "length=2 size=16 result=0",
             kWrite + "length=0 size=24 result=0 data=",
             kWrite + "length=8 size=20 result=0 data=e7000000",
             std::string("0.1 SysDriverHwRegisterSet register=0x208 value=0x00000000 result=0 record=0802"),
         }) {
        sim::ReplayRecord record;
        std::string error;
        // Every line ends with CR LF, so a carriage return before the line feed must be accepted.
        EXPECT_TRUE(sim::ReplayRecord::Parse(kHeader + line + "\r\n", "r.log", record, error)) << line << ": " << error;
    }
}

// Load must refuse a character device, a FIFO, a directory and a missing file, each with an error
// that starts as its row gives; for the missing file, the reason after the prefix is left free.
TEST(ReplayRecord, ReadsOnlyARegularFileAndNeverWaitsForAWriter)
{
    TempDir folder;
    const std::string fifo = folder.File("record.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string path;
        std::string error;
    };
    const Row rows[] = {
        {"/dev/zero", "cannot read the call record /dev/zero: it is not a regular file"},
        {fifo, "cannot read the call record " + fifo + ": it is not a regular file"},
        {folder.File("."), "cannot read the call record " + folder.File(".") + ": it is not a regular file"},
        {folder.File("missing.log"), "cannot read the call record " + folder.File("missing.log")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        sim::ReplayRecord record;
        std::string error;
        // The load runs on its own thread, so a load that blocks on the FIFO shows up as a timeout
        // instead of hanging the test.
        auto load = std::async(std::launch::async, [&] { return sim::ReplayRecord::Load(row.path, record, error); });
        if (load.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "the load waits";
            // A writer that comes and goes ends a read that waits on the FIFO, so the case ends.
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        // get waits for the thread to end, and a future from std::async would wait in its
        // destructor anyway, so each case ends only once Load has returned.
        EXPECT_FALSE(load.get());
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
    }
}

TEST(ReplayRecord, RefusesARecordOrALineOverItsLimit)
{
    TempDir folder;
    const std::string huge = folder.File("huge.log");
    // The file starts as a valid record and is then padded with zero bytes to one past
    // kMaxReplayRecordBytes, so only its size can be what is refused.
    std::ofstream(huge) << kHeader << kSession;
    std::filesystem::resize_file(huge, sim::kMaxReplayRecordBytes + 1);
    sim::ReplayRecord record;
    std::string error;
    EXPECT_FALSE(sim::ReplayRecord::Load(huge, record, error));
    EXPECT_EQ(error, "cannot read the call record " + huge + ": it is larger than 64 MB");

    const std::string longest = "# " + std::string(sim::kMaxReplayLineBytes - 2, 'x');
    EXPECT_TRUE(sim::ReplayRecord::Parse(kHeader + longest + "\n" + kSession, "r.log", record, error)) << error;
    EXPECT_FALSE(sim::ReplayRecord::Parse(kHeader + longest + "x\n" + kSession, "r.log", record, error));
    EXPECT_EQ(error, "r.log:2: the line is longer than 65536 bytes");
    EXPECT_FALSE(sim::ReplayRecord::Parse(std::string(kHeader) + kSession + longest + "x", "r.log", record, error))
        << "a last line without a line feed";
    EXPECT_EQ(error, "r.log:10: the line is longer than 65536 bytes");
}

// The most a load adds to the process's peak memory, in KB; measured in a child process so that
// nothing else this process did counts.
long LoadPeakKb(const std::string& path)
{
    // The child sends its result through the pipe as one long; -1 stands for a failed pipe, fork,
    // load or write.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        // ru_maxrss is a high-water mark, so its growth across Load is how far the load pushed the
        // child's peak above where it already was; on Linux it is in kilobytes.
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        sim::ReplayRecord record;
        std::string error;
        const bool loaded = sim::ReplayRecord::Load(path, record, error);
        getrusage(RUSAGE_SELF, &after);
        const long kb = loaded ? after.ru_maxrss - before.ru_maxrss : -1;
        const bool sent = write(pipeFds[1], &kb, sizeof kb) == sizeof kb;
        // _exit ends the child without running atexit handlers or static destructors, so the
        // copied test state is not torn down a second time.
        _exit(sent ? 0 : 1);
    }
    // The parent closes its own write end, so that if the child dies without writing, read sees
    // end of file instead of waiting.
    close(pipeFds[1]);
    long kb = -1;
    // If fork failed, the || stops before read, so nothing waits on a pipe that no process writes.
    if (child < 0 || read(pipeFds[0], &kb, sizeof kb) != sizeof kb)
        kb = -1;
    close(pipeFds[0]);
    // Reaps the child so it does not linger after the measurement.
    if (child > 0)
        waitpid(child, nullptr, 0);
    return kb;
}

// A record is held in about its own size: the reads of a slot scan, and lines of many short fields.
TEST(ReplayRecord, HoldsARecordInMemoryAboutItsOwnSize)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator measures its own memory";
#endif
    // Two kinds of line are each repeated to about 8 MB: raw reads carrying 32 bytes of data, and
    // one call with 200 short key=value fields, where any cost per field would add up most.
    constexpr std::size_t kBytes = 8 * 1024 * 1024;
    std::string manyFields = "0.1 VelOpen result=0";
    for (int i = 0; i < 200; ++i)
        manyFields += " k" + std::to_string(i) + "=1";
    const std::string lines[] = {
        kRead + "length=32 size=48 result=0 data=" + std::string(64, 'e'),
        manyFields,
    };
    TempDir folder;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 40));
        // Both cases reuse one path; trunc empties the file before the second case is written.
        const std::string path = folder.File("big.log");
        {
            // The inner scope closes the stream, so the file is flushed before the child loads it.
            std::ofstream out(path, std::ios::trunc);
            out << kHeader;
            // written counts each line with its line feed, so the loop stops at the first line
            // that reaches 8 MB, and the file ends a little over that, plus the header.
            for (std::size_t written = 0; written < kBytes; written += line.size() + 1)
                out << line << '\n';
        }
        const long kb = LoadPeakKb(path);
        ASSERT_GE(kb, 0);
        // The load may add at most twice the record's bytes, 16 MB for 8 MB, to the child's peak.
        EXPECT_LE(static_cast<std::size_t>(kb) * 1024, 2 * kBytes) << kb << " KB for a record of 8 MB";
    }
}

} // namespace
