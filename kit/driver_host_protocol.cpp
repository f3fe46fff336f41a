/*
 * Turns the kit's requests and the host's answers into byte bodies and back, wraps each body in a
 * frame with a 4-byte little-endian length, and reads one frame at a time. The kit and the host
 * each encode with one side's functions and decode with the other's: EncodeRequest and
 * DecodeRequest, EncodeAnswer and DecodeAnswer, EncodeLibrary and DecodeLibrary. Every body goes
 * out through Framed and WriteAll, and comes in through ReadFrame. Both ends refuse a frame longer
 * than kMaxHostFrame.
 */
#include "kit/driver_host_protocol.h"

#include "sys/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Six bytes: the call at 0, the worker flag at 1, and the number little-endian at 2 to 5; the
// record's bytes follow to the frame's end.
constexpr std::size_t kRequestHead = 6; // call, worker, number
// Result at 0 to 3 and number at 4 to 7, both little-endian, then the bytes as the library left
// them.
constexpr std::size_t kAnswerHead = 8;  // result, number
constexpr std::size_t kLengthBytes = 4;

// Appends the low byte first: 0x12345678 goes out as 78 56 34 12.
void PutLe(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t GetLe(const std::uint8_t* bytes)
{
    // The top byte is widened to uint32_t before its shift, since a byte promoted to int and
    // shifted by 24 could reach the sign bit.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Reads exactly count bytes; false at the pipe's end or on an error.
[[nodiscard]] bool ReadExactly(int fd, std::uint8_t* bytes, std::size_t count, std::size_t* got, std::string* err)
{
    *got = 0;
    // got counts what arrived even when the read fails, so that ReadFrame can tell a pipe that
    // ended between frames from one that ended inside a length.
    while (*got < count) {
        const ssize_t n = read(fd, bytes + *got, count - *got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = std::string("read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            *err = "end";
            return false;
        }
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::vector<std::uint8_t> EncodeRequest(const HostRequest& request)
{
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(request.call),
                                  request.worker ? std::uint8_t{1} : std::uint8_t{0}};
    PutLe(out, static_cast<std::uint32_t>(request.number));
    out.insert(out.end(), request.bytes.begin(), request.bytes.end());
    return out;
}

[[nodiscard]] bool DecodeRequest(const std::vector<std::uint8_t>& frame, HostRequest* request, std::string* err)
{
    // The call byte must lie between Load and Close and the worker byte must be 0 or 1; a frame
    // shorter than the head is refused before any byte of it is read.
    if (frame.size() < kRequestHead || frame[0] < static_cast<std::uint8_t>(HostCall::Load)
        || frame[0] > static_cast<std::uint8_t>(HostCall::Close) || frame[1] > 1) {
        *err = "a malformed request";
        return false;
    }
    request->call = static_cast<HostCall>(frame[0]);
    request->worker = frame[1] == 1;
    // The cast back to int32_t brings negative numbers through: -1 travels as FF FF FF FF and
    // returns as -1.
    request->number = static_cast<std::int32_t>(GetLe(frame.data() + 2));
    request->bytes.assign(frame.begin() + kRequestHead, frame.end());
    return true;
}

std::vector<std::uint8_t> EncodeAnswer(const HostAnswer& answer)
{
    std::vector<std::uint8_t> out;
    PutLe(out, static_cast<std::uint32_t>(answer.result));
    PutLe(out, static_cast<std::uint32_t>(answer.number));
    out.insert(out.end(), answer.bytes.begin(), answer.bytes.end());
    return out;
}

[[nodiscard]] bool DecodeAnswer(const std::vector<std::uint8_t>& frame, HostAnswer* answer, std::string* err)
{
    if (frame.size() < kAnswerHead) {
        *err = "a malformed answer";
        return false;
    }
    answer->result = static_cast<std::int32_t>(GetLe(frame.data()));
    answer->number = static_cast<std::int32_t>(GetLe(frame.data() + 4));
    answer->bytes.assign(frame.begin() + kAnswerHead, frame.end());
    return true;
}

std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> out;
    out.reserve(kLengthBytes + body.size());
    PutLe(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

[[nodiscard]] bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes, std::string* err)
{
    if (::WriteAll(fd, bytes.data(), bytes.size()))
        return true;
    *err = std::string("write: ") + std::strerror(errno);
    return false;
}

[[nodiscard]] bool ReadFrame(int fd, std::vector<std::uint8_t>* body, std::string* err)
{
    std::uint8_t length[kLengthBytes];
    std::size_t got = 0;
    // Only a pipe that ended before any byte of the length keeps "end", which the host's main
    // takes for a normal end; a length that ended partway becomes a cut frame.
    if (!ReadExactly(fd, length, kLengthBytes, &got, err)) {
        if (got > 0)
            *err = "a frame cut short";
        return false;
    }
    const std::uint32_t size = GetLe(length);
    // Checked before the resize, so that a bad length cannot make the reader allocate up to 4 GiB.
    if (size > kMaxHostFrame) {
        *err = "a frame of " + std::to_string(size) + " bytes";
        return false;
    }
    body->resize(size);
    // Any failure inside the body, a read error included, is reported as a cut frame; a size of
    // zero reads nothing and passes.
    if (!ReadExactly(fd, body->data(), size, &got, err)) {
        *err = "a frame cut short";
        return false;
    }
    return true;
}

std::vector<std::uint8_t> EncodeLibrary(const HostLibrary& library)
{
    // Loaded and not simulated with path /x/lib.so and no error gives "10/x/lib.so\n".
    const std::string text =
        std::string(library.loaded ? "1" : "0") + (library.simulated ? "1" : "0") + library.path + '\n' + library.error;
    return {text.begin(), text.end()};
}

[[nodiscard]] bool DecodeLibrary(const std::vector<std::uint8_t>& bytes, HostLibrary* library, std::string* err)
{
    const std::string text(bytes.begin(), bytes.end());
    // The path ends at the first newline; the error is everything after it and may hold newlines
    // of its own.
    const std::size_t line = text.find('\n');
    if (text.size() < 2 || line == std::string::npos) {
        *err = "a malformed answer to the load";
        return false;
    }
    library->loaded = text[0] == '1';
    library->simulated = text[1] == '1';
    library->path = text.substr(2, line - 2);
    library->error = text.substr(line + 1);
    return true;
}
