// Raw memory requests: how transfers are cut into requests, the records handed to the library,
// and what a refused request or a missing adapter leaves behind.
#include "device/adapter.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"
#include "tests/device/device_test_util.h"
#include "tests/support/sim_bench.h"

#include <gtest/gtest.h>

namespace {

// Selects which transfer a case runs. ReadByte goes through FlashReadByte, one byte at a time.
enum class Op { Read, Write, ReadByte };

// Each expected request is {code, device address, length, record size}. Code 5 reads and code 16
// writes. The record is a 16-byte header plus a data area of at least 8 bytes.
struct SplitCase {
    const char* name;
    Op op;
    std::uint32_t offset;
    std::uint32_t length;
    std::vector<Req> requests;
};

class RequestSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(RequestSplit, IssuesExactlyTheseRequestsAndMovesTheBytes)
{
    const SplitCase& c = GetParam();
    SimBench bench;
    const Bytes data = Pattern(c.length, 3);
    if (c.op == Op::Write) {
        ASSERT_TRUE(FlashWrite(c.offset, data.data(), c.length));
        EXPECT_EQ(bench.FlashAt(c.offset, c.length), data);
    } else if (c.op == Op::Read) {
        bench.Put(c.offset, data);
        Bytes buffer(c.length, 0xEE);
        ASSERT_TRUE(FlashRead(c.offset, buffer.data(), c.length));
        EXPECT_EQ(buffer, data);
    } else {
        bench.Put(c.offset, {0x5A});
        EXPECT_EQ(FlashReadByte(c.offset), 0x5A);
    }
    // The list must match exactly, so an extra, missing or merged request fails the case.
    EXPECT_EQ(Requests(bench.Adapter().Trace()), c.requests);
}

// Writes take up to 8 bytes per request and reads up to 32, and no request crosses a 0x8000 page
// boundary. For example, 40 bytes at 0x7FF0 become 16 up to 0x8000 and 24 after it. Record sizes
// are 16 + max(length, 8): 9 bytes give 25, 6 give 24 and 32 give 48.
INSTANTIATE_TEST_SUITE_P(
    Transfers, RequestSplit,
    testing::Values(
        SplitCase{
            "Read40AcrossTheFirstPageBoundary", Op::Read, 0x7FF0, 40, {{5, 0x80FFF0, 16, 32}, {5, 0x818000, 24, 40}}},
        SplitCase{"Write20InChunksOf8",
                  Op::Write,
                  0x100,
                  20,
                  {{16, 0x000100, 8, 24}, {16, 0x000108, 8, 24}, {16, 0x000110, 4, 24}}},
        SplitCase{"Write16AcrossTheSecondPageBoundary",
                  Op::Write,
                  0xFFF8,
                  16,
                  {{16, 0x017FF8, 8, 24}, {16, 0x020000, 8, 24}}},
        SplitCase{"Write9LeavesAOneByteRequest", Op::Write, 0x9000, 9, {{16, 0x011000, 8, 24}, {16, 0x011008, 1, 24}}},
        SplitCase{"WriteTheLastByte", Op::Write, 0x1FFFF, 1, {{16, 0x037FFF, 1, 24}}},
        SplitCase{"Read32InOneRequest", Op::Read, 0x100, 32, {{5, 0x808100, 32, 48}}},
        SplitCase{"Read9HasA25ByteRecord", Op::Read, 0, 9, {{5, 0x808000, 9, 25}}},
        SplitCase{"Read1HasA24ByteRecord", Op::Read, 0x9000, 1, {{5, 0x819000, 1, 24}}},
        SplitCase{"Read70InChunksOf32",
                  Op::Read,
                  0x18000,
                  70,
                  {{5, 0x838000, 32, 48}, {5, 0x838020, 32, 48}, {5, 0x838040, 6, 24}}},
        SplitCase{"ReadEndingAtAPageEnd", Op::Read, 0x17FE0, 32, {{5, 0x82FFE0, 32, 48}}},
        SplitCase{"ReadByteAtTheLastOffset", Op::ReadByte, 0x1FFFF, 1, {{5, 0x83FFFF, 1, 24}}},
        SplitCase{"ReadNothing", Op::Read, 0x100, 0, {}}, SplitCase{"WriteNothing", Op::Write, 0x100, 0, {}}),
    CaseName<SplitCase>);

// The record as the host hands it to the library, byte by byte.
struct RecordCase {
    // dwAddr is passed to the request as given, without address mapping.
    const char* name;
    std::uint8_t code;
    std::uint32_t dwAddr;
    Bytes data; // written bytes, or the length of a read as zeros
    Bytes record;
};

class RequestRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(RequestRecord, IsLaidOutLittleEndianWithAZeroPaddedDataArea)
{
    const RecordCase& c = GetParam();
    SimBench bench;
    DriverSpy spy(GetDriverApi());
    Bytes buffer = c.data;
    // The buffer is a copy, so a read may fill it without touching the case data.
    EXPECT_TRUE(UsbDrvMemoryRawRequest(c.code, c.dwAddr, buffer.data(), static_cast<std::uint16_t>(buffer.size())));
    ASSERT_EQ(spy.sentRecords.size(), 1u);
    // The header has the code in byte 0 and the address in bytes 3-5, top byte first and the low
    // 16 bits little-endian. The length is in byte 8, and data begins at byte 16.
    EXPECT_EQ(spy.sentRecords[0], c.record);
    EXPECT_EQ(spy.requestHandles[0], AdapterHandle);
}

// 0x012345 is laid out as 0x01, 0x45, 0x23. A write of 3 still gets an 8-byte data area, and reads
// send zeros instead of the buffer contents.
INSTANTIATE_TEST_SUITE_P(
    Layout, RequestRecord,
    testing::Values(
        RecordCase{"WriteOf8",
                   16,
                   0x012345,
                   {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                   {0x10, 0, 0, 0x01, 0x45, 0x23, 0,    0,    0x08, 0,    0,    0,
                    0,    0, 0, 0,    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        RecordCase{"WriteOf3PadsTheDataAreaTo8", 16, 0x037FF0, {0xA1, 0xB2, 0xC3}, {0x10, 0, 0,    0x03, 0xF0, 0x7F,
                                                                                    0,    0, 0x03, 0,    0,    0,
                                                                                    0,    0, 0,    0,    0xA1, 0xB2,
                                                                                    0xC3, 0, 0,    0,    0,    0}},
        RecordCase{"ReadOf9SendsZeros", 5, 0x808000, Bytes(9, 0x99), {0x05, 0, 0, 0x80, 0x00, 0x80, 0, 0, 0x09,
                                                                      0,    0, 0, 0,    0,    0,    0, 0, 0,
                                                                      0,    0, 0, 0,    0,    0,    0}},
        RecordCase{"ReadOf32", 5, 0x83ABCD, Bytes(32, 0x99),
                   [] {
                       Bytes r{0x05, 0, 0, 0x83, 0xCD, 0xAB, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0};
                       r.resize(48, 0);
                       return r;
                   }()}),
    CaseName<RecordCase>);

// line is the exact stdout text expected for the refused request.
struct FailureCase {
    const char* name;
    Op op;
    std::uint32_t offset;
    std::uint32_t length;
    std::size_t refusedRequest; // which request of the transfer the library refuses (from 1)
    std::string line;
    std::uint32_t movedBytes; // bytes moved by the requests before the refused one
};

class RefusedRequest : public testing::TestWithParam<FailureCase> {};

TEST_P(RefusedRequest, StopsTheTransferPrintsOneLineAndKeepsWhatMovedBefore)
{
    const FailureCase& c = GetParam();
    SimBench bench;
    const Bytes data = Pattern(c.length, 5);
    if (c.op != Op::Write)
        bench.Put(c.offset, data);
    // Calls count from 1 over the bench's life, so adding to the current count picks the
    // refusedRequest-th request of this transfer.
    bench.Adapter().ArmRefusal(bench.Adapter().CallCount() + c.refusedRequest);
    Bytes buffer(c.length, 0xEE);

    testing::internal::CaptureStdout();
    if (c.op == Op::Write) {
        EXPECT_FALSE(FlashWrite(c.offset, data.data(), c.length));
    } else if (c.op == Op::Read) {
        EXPECT_FALSE(FlashRead(c.offset, buffer.data(), c.length));
    } else {
        // A failed single-byte read yields 0x00, and the error line is the only sign of the
        // failure.
        EXPECT_EQ(FlashReadByte(c.offset), 0x00);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    // No request follows the refused one.
    EXPECT_EQ(Requests(bench.Adapter().Trace()).size(), c.refusedRequest);

    if (c.op == Op::Write) {
        Bytes expected(c.length, 0xFF);
        std::copy_n(data.begin(), c.movedBytes, expected.begin());
        EXPECT_EQ(bench.FlashAt(c.offset, c.length), expected);
    } else if (c.op == Op::Read) {
        Bytes expected(c.length, 0xEE);
        std::copy_n(data.begin(), c.movedBytes, expected.begin());
        EXPECT_EQ(buffer, expected);
    }
}

// 96 bytes at 0x100 are three 32-byte reads. The second, at 0x808120, is refused after 32 bytes
// have moved. The message prints the address in lowercase hex without padding, so a write shows
// 0x108.
INSTANTIATE_TEST_SUITE_P(
    Failures, RefusedRequest,
    testing::Values(FailureCase{"ReadSecondOfThree", Op::Read, 0x100, 96, 2,
                                "ERROR: UsbDrvMemoryRawRequest( bRequest=5, dwAddr=0x808120, wLength=32 ) failed\n",
                                32},
                    FailureCase{"ReadFirst", Op::Read, 0x7FF0, 40, 1,
                                "ERROR: UsbDrvMemoryRawRequest( bRequest=5, dwAddr=0x80fff0, wLength=16 ) failed\n", 0},
                    FailureCase{"WriteSecondOfThree", Op::Write, 0x100, 20, 2,
                                "ERROR: UsbDrvMemoryRawRequest( bRequest=16, dwAddr=0x108, wLength=8 ) failed\n", 8},
                    FailureCase{"ReadByteGivesZero", Op::ReadByte, 0x1FFFF, 1, 1,
                                "ERROR: UsbDrvMemoryRawRequest( bRequest=5, dwAddr=0x83ffff, wLength=1 ) failed\n", 0}),
    CaseName<FailureCase>);

// Restores the adapter handle that a case pretends is closed.
class HandleClosed {
public:
    // -1 is the handle value that the transfers below treat as having no adapter. The destructor
    // puts the saved handle back for later tests.
    HandleClosed() : m_saved(AdapterHandle) { AdapterHandle = -1; }
    ~HandleClosed() { AdapterHandle = m_saved; }

private:
    std::int32_t m_saved;
};

TEST(NoAdapter, TransfersFailAtOnceWithoutARequestOrAMessage)
{
    SimBench bench;
    DriverSpy spy(GetDriverApi());
    HandleClosed closed;
    Bytes buffer{1, 2, 3, 4};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FlashRead(0, buffer.data(), 4));
    EXPECT_FALSE(FlashWrite(0, buffer.data(), 4));
    // Even a zero-length transfer fails while the handle is -1.
    EXPECT_FALSE(MemoryTransfer(kRequestRead, kFlashReadBase, buffer.data(), 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(spy.counts.request, 0);
    // The failed read leaves the buffer untouched.
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
}

TEST(NoAdapter, ASingleByteReadPassesTheClosedHandleAndYieldsZero)
{
    SimBench bench;
    bench.Put(0, {0x42});
    DriverSpy spy(GetDriverApi());
    HandleClosed closed;
    testing::internal::CaptureStdout();
    // FlashReadByte still sends its request, with handle -1. It then prints the error and returns
    // 0x00.
    EXPECT_EQ(FlashReadByte(0), 0x00);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: UsbDrvMemoryRawRequest( bRequest=5, dwAddr=0x808000, wLength=1 ) failed\n");
    EXPECT_EQ(spy.requestHandles, std::vector<std::int32_t>{-1});
}

TEST(UnknownCode, FailsWithoutARequestOrAMessage)
{
    SimBench bench;
    DriverSpy spy(GetDriverApi());
    // Only codes 5 and 16 are accepted in these tests. The neighbours 6, 15 and 17 and the
    // extremes 0 and 255 are refused with no request, no output and no change to the buffer.
    for (std::uint8_t code : {0, 1, 6, 15, 17, 255}) {
        SCOPED_TRACE(int{code});
        Bytes buffer(4, 0xEE);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(MemoryTransfer(code, kFlashReadBase, buffer.data(), 4));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(buffer, Bytes(4, 0xEE));
    }
    EXPECT_EQ(spy.counts.request, 0);
}

TEST(AddressMapping, FlashOffsetsAndDeviceAddresses)
{
    struct Row {
        std::uint32_t base, offset, device, linear;
    };
    // Each 0x8000-byte page of offsets gets its own 0x10000-wide bank, so offset 0x08000 maps to
    // 0x818000. The linear address is bank * 0x8000 plus the low 15 bits. For example, 0x83FFFF
    // gives 0x83 * 0x8000 + 0x7FFF = 0x41FFFF, and with base 0, offset 0x9000 maps to 0x011000 and
    // back to 0x9000.
    for (const Row& r :
         {Row{kFlashReadBase, 0x00000, 0x808000, 0x400000}, Row{kFlashReadBase, 0x07FFF, 0x80FFFF, 0x407FFF},
          Row{kFlashReadBase, 0x08000, 0x818000, 0x408000}, Row{kFlashReadBase, 0x1FFFF, 0x83FFFF, 0x41FFFF},
          Row{0, 0x09000, 0x011000, 0x09000}, Row{0, 0x1FFFF, 0x037FFF, 0x1FFFF}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "base 0x" << r.base << " offset 0x" << r.offset);
        EXPECT_EQ(ToDeviceAddress(r.base, r.offset), r.device);
        EXPECT_EQ(ToLinearAddress(r.device), r.linear);
    }
}

} // namespace
