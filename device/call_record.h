#pragma once
// The lines of the call record: what --log writes, in a form the simulated driver library can
// replay. The first line names the format and the session; each call line gives the seconds
// since the log began, the call's name, its arguments and results as key=value (numbers in C
// notation), and the bytes that crossed the interface as hex.
#include <cstdint>
#include <string>

inline constexpr const char* kCallRecordFormat = "velflash-call-record";
inline constexpr int kCallRecordVersion = 1;

// The image file an update takes, as the first line names it.
struct CallRecordImage {
    std::string name; // as the user gave it
    std::uint64_t size = 0;
    std::string sha256;         // 64 lowercase hex digits; empty when the file could not be read
    std::string signatureKeyId; // the key ID of the file's valid signature; empty without one
};

struct CallRecordHeader {
    std::string program;
    std::string version;
    std::string library; // the driver library's path; empty when not a loaded library
    std::uint32_t adapter = 0;
    std::string date; // UTC, ISO 8601
    bool hasImage = false;
    CallRecordImage image;
};

// "velflash-call-record 1 program=... version=... library="..." adapter=N date=... image=..."
std::string FormatCallRecordHeader(const CallRecordHeader& header);
// image="name" image_size=N image_sha256=HEX; the last two only when the file could be read.
std::string ImageFields(const CallRecordImage& image);
// The current time as the header gives it: 2026-12-13T04:10:53Z.
std::string CallRecordDate();
// Text in double quotes, with backslash, quote and control characters escaped in C notation.
std::string QuotedText(const std::string& text);

// The text after a call's name, without the time. The request and register records are read as
// they stand after the call: a read request's data area then holds the bytes returned, and only
// the data area is ever written by the library.
// VelOpen and VelClose.
std::string OpenCallFields(std::int32_t result);
std::string CountCallFields(const std::uint32_t* count, std::int32_t result);
std::string HandleCallFields(std::int32_t index, const std::int32_t* handle, std::int32_t result);
// A request's code, device address and length, read before the call.
struct RequestHead {
    std::uint32_t code = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};
RequestHead ReadRequestHead(const void* record, std::uint32_t size);
std::string RequestCallFields(const RequestHead& head, const void* record, std::uint32_t size, std::int32_t result);
std::string RegisterCallFields(const void* record, std::uint32_t size, std::int32_t result);
