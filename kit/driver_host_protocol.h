#pragma once
// What the conformance kit and its driver host say to each other: one request from the kit, then
// one answer from the host, each a frame of a 4-byte little-endian length and that many bytes,
// over a pipe each way. The host's standard output and error stay the library's own.
#include <cstdint>
#include <string>
#include <vector>

// The descriptors the host reads requests from and writes answers to.
inline constexpr int kHostRequestFd = 3;
inline constexpr int kHostAnswerFd = 4;
// The file name of the host, which sits beside the programs.
inline constexpr const char* kDriverHostName = "velflash-driver-host";

enum class HostCall : std::uint8_t {
    Load = 1, // load the library as the programs do; the answer's bytes: HostLibrary's lines
    Open,     // VelOpen(bytes)
    Count,    // VelGetNumAvailAdapters: the answer's number is the count
    Handle,   // VelAdapterGetHandle(number, bytes as the handle): the answer's number is the handle
    Request,  // VelAdapterGetUsbRequest(number, bytes, size of bytes)
    Register, // SysDriverHwRegisterSet(number, bytes, size of bytes)
    Close,    // VelClose
};

struct HostRequest {
    HostCall call = HostCall::Load;
    bool worker = false; // made on the host's worker thread instead of its first thread
    std::int32_t number = 0;
    std::vector<std::uint8_t> bytes; // the record or block, as the library gets it
};

struct HostAnswer {
    std::int32_t result = 0;
    std::int32_t number = 0;
    std::vector<std::uint8_t> bytes; // the record or block, as the library left it
};

// A frame longer than this is a fault of the side that sent it.
inline constexpr std::uint32_t kMaxHostFrame = 64 * 1024;

std::vector<std::uint8_t> EncodeRequest(const HostRequest& request);
[[nodiscard]] bool DecodeRequest(const std::vector<std::uint8_t>& frame, HostRequest* request, std::string* err);
std::vector<std::uint8_t> EncodeAnswer(const HostAnswer& answer);
[[nodiscard]] bool DecodeAnswer(const std::vector<std::uint8_t>& frame, HostAnswer* answer, std::string* err);

// The length prefix and the body, for writing in one go.
std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& body);
// Writes all of bytes to fd, through EINTR; false with the reason.
[[nodiscard]] bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes, std::string* err);
// Reads one frame, waiting as long as it takes (the host's side). False with the reason, "end"
// when the pipe ended before a frame began.
[[nodiscard]] bool ReadFrame(int fd, std::vector<std::uint8_t>* body, std::string* err);

// What Load tells: the library's file (as the loader found it, or as it was asked for when it
// could not be loaded), whether it is the simulator, and why it could not be loaded.
struct HostLibrary {
    bool loaded = false;
    std::string path;
    bool simulated = false;
    std::string error;
};
std::vector<std::uint8_t> EncodeLibrary(const HostLibrary& library);
[[nodiscard]] bool DecodeLibrary(const std::vector<std::uint8_t>& bytes, HostLibrary* library, std::string* err);
