// A stand-in libVelDll.so that knows only the library's C interface. It keeps a flash of its
// own, answers the chip's command cycles, and logs every call so that a test can compare what
// velflash-cli asked of the library with what an update has to ask.
//
//   VELREC_FLASH  file holding the 128 KB flash: read when the adapter is opened, written back
//                 by VelClose
//   VELREC_LOG    file that each call appends one line to
//   VELREC_ANSWERS  1: each successful read's line also gives the record as it returns, answer=HEX
//   VELREC_SIGNAL_AT  N: the signal VELREC_SIGNAL (a number, SIGINT when unset) is raised in the
//                 calling thread as the Nth request or register call begins, so that a test can
//                 interrupt an update at a chosen device call
//
// Deliberately independent of the project's device and simulator code: it must not share
// their mistakes. It takes only the interface's declarations, so the compiler checks its
// definitions against them.
#include "driver/vel_dll.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFlashBytes = 128 * 1024;
constexpr std::int32_t kHandle = 7;
constexpr std::uint32_t kOpenBlockBytes = 2180;

// Results that no correct call receives, so a malformed call shows in the log and fails the update.
constexpr std::int32_t kRefused = 9;

struct State {
    std::mutex mutex;
    bool open = false;
    bool adapterOpen = false;
    std::vector<std::uint8_t> flash;
    std::string flashPath;
    int logFd = -1;
    std::uint32_t reg604 = 0;
    std::uint32_t reg608 = 0;
    // Command cycles seen so far since the last complete command.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> cycles;
    bool identifying = false;
};

State& S()
{
    static State state;
    return state;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Counts the adapter calls and raises the chosen signal as the chosen one begins.
void BeginAdapterCall()
{
    static std::uint64_t calls = 0;
    static const std::uint64_t signalAt = EnvNumber("VELREC_SIGNAL_AT", 0);
    static const int signal = static_cast<int>(EnvNumber("VELREC_SIGNAL", SIGINT));
    if (++calls == signalAt)
        std::raise(signal);
}

std::uint64_t NowMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::string HexBytes(const void* data, std::uint32_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// One line per call; the time of the call's entry goes last so that the waits between calls can
// be checked apart from the calls themselves.
void Log(const std::string& line, std::uint64_t at)
{
    State& s = S();
    if (s.logFd < 0)
        return;
    const std::string text = line + " @" + std::to_string(at) + "\n";
    [[maybe_unused]] const ssize_t n = write(s.logFd, text.data(), text.size());
}

void OpenLog()
{
    State& s = S();
    if (s.logFd >= 0)
        return;
    if (const char* path = std::getenv("VELREC_LOG"); path && *path)
        s.logFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

bool LoadFlash()
{
    State& s = S();
    const char* path = std::getenv("VELREC_FLASH");
    if (!path || !*path)
        return false;
    s.flashPath = path;
    s.flash.assign(kFlashBytes, 0xFF);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::uint32_t done = 0;
    while (done < kFlashBytes) {
        const ssize_t n = read(fd, s.flash.data() + done, kFlashBytes - done);
        if (n <= 0)
            break;
        done += static_cast<std::uint32_t>(n);
    }
    close(fd);
    return done == kFlashBytes;
}

void SaveFlash()
{
    State& s = S();
    if (s.flashPath.empty() || s.flash.size() != kFlashBytes)
        return;
    const int fd = open(s.flashPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t n = write(fd, s.flash.data(), kFlashBytes);
    close(fd);
}

std::uint32_t Le32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A complete bus cycle latched by the strobe: runs the chip's command state machine.
void Latch(std::uint32_t address, std::uint8_t data)
{
    State& s = S();
    if (data == 0xF0) {
        s.identifying = false;
        s.cycles.clear();
        return;
    }
    s.cycles.emplace_back(address, data);
    const auto& c = s.cycles;
    const auto unlockAt = [&](std::size_t i) {
        return c[i] == std::make_pair(0x5555u, std::uint8_t{0xAA})
               && c[i + 1] == std::make_pair(0x2AAAu, std::uint8_t{0x55});
    };
    bool keep = false;
    switch (c.size()) {
    case 1:
        keep = c[0] == std::make_pair(0x5555u, std::uint8_t{0xAA});
        break;
    case 2:
        keep = unlockAt(0);
        break;
    case 3:
        if (c[2].first == 0x5555 && c[2].second == 0x90)
            s.identifying = true;
        keep = c[2] == std::make_pair(0x5555u, std::uint8_t{0x80});
        break;
    case 4:
        keep = c[3] == std::make_pair(0x5555u, std::uint8_t{0xAA});
        break;
    case 5:
        keep = unlockAt(3);
        break;
    case 6:
        if (c[5].second == 0x30) {
            const std::uint32_t sector = c[5].first & ~0xFFFu;
            std::memset(s.flash.data() + sector, 0xFF, 0x1000);
        } else if (c[5] == std::make_pair(0x5555u, std::uint8_t{0x10})) {
            std::memset(s.flash.data(), 0xFF, kFlashBytes);
        }
        break;
    default:
        break;
    }
    if (!keep)
        s.cycles.clear();
}

void WriteRegister(std::uint16_t reg, std::uint32_t value)
{
    State& s = S();
    if (reg == 0x604) {
        s.reg604 = value;
    } else if (reg == 0x608) {
        const bool risingEdge = s.reg608 == 0x0C000000 && value == 0x0E000000;
        s.reg608 = value;
        if (risingEdge && (s.reg604 & 0xE0000000u) == 0xA0000000u)
            Latch((s.reg604 >> 8) & 0x1FFFF, static_cast<std::uint8_t>(s.reg604));
    }
}

// Carries out one raw request record; 0 when done.
std::int32_t Request(std::uint8_t* record, std::uint32_t size)
{
    State& s = S();
    if (size < 24)
        return kRefused;
    const std::uint8_t code = record[0];
    const std::uint32_t page = record[3];
    const std::uint32_t low = record[4] | (record[5] << 8);
    const std::uint32_t length = record[8] | (record[9] << 8);
    const std::uint32_t expectedSize = length <= 8 ? 24 : 16 + length;
    if (size != expectedSize || length == 0 || record[1] || record[2] || record[6] || record[7])
        return kRefused;
    for (int i = 10; i < 16; ++i)
        if (record[i])
            return kRefused;
    const std::uint32_t inPage = low & 0x7FFF;
    if (inPage + length > 0x8000)
        return kRefused;
    std::uint8_t* data = record + 16;
    if (code == 5) {
        if (length > 32 || !(low & 0x8000) || page < 0x80 || page > 0x83)
            return kRefused;
        const std::uint32_t offset = (page - 0x80) * 0x8000 + inPage;
        for (std::uint32_t i = 0; i < length; ++i)
            data[i] = s.identifying ? ((offset + i) % 2 == 0 ? 0xBF : 0xD5) : s.flash[offset + i];
        return 0;
    }
    if (code == 16) {
        if (length > 8 || (low & 0x8000) || page > 3)
            return kRefused;
        const std::uint32_t offset = page * 0x8000 + inPage;
        for (std::uint32_t i = 0; i < length; ++i)
            s.flash[offset + i] &= data[i]; // programming only clears bits
        return 0;
    }
    return kRefused;
}

} // namespace

#define VEL_EXPORT extern "C" __attribute__((visibility("default")))

VEL_EXPORT std::int32_t VelOpen(void* block)
{
    State& s = S();
    std::lock_guard lock(s.mutex);
    const std::uint64_t at = NowMicros();
    OpenLog();
    const std::int32_t result = block ? 0 : kRefused;
    s.open = result == 0;
    Log("VelOpen block=" + (block ? HexBytes(block, kOpenBlockBytes) : std::string("null"))
            + " result=" + std::to_string(result),
        at);
    return result;
}

VEL_EXPORT std::int32_t VelGetNumAvailAdapters(std::uint32_t* count)
{
    State& s = S();
    std::lock_guard lock(s.mutex);
    const std::uint64_t at = NowMicros();
    std::int32_t result = kRefused;
    if (s.open && count) {
        *count = 1;
        result = 0;
    }
    Log("VelGetNumAvailAdapters count=" + (count ? std::to_string(*count) : std::string("null"))
            + " result=" + std::to_string(result),
        at);
    return result;
}

VEL_EXPORT std::int32_t VelAdapterGetHandle(std::int32_t index, std::int32_t* handle)
{
    State& s = S();
    std::lock_guard lock(s.mutex);
    const std::uint64_t at = NowMicros();
    std::int32_t result = kRefused;
    if (s.open && handle && index == 0 && LoadFlash()) {
        s.adapterOpen = true;
        *handle = kHandle;
        result = 0;
    }
    Log("VelAdapterGetHandle index=" + std::to_string(index) + " handle="
            + (handle ? std::to_string(*handle) : std::string("null")) + " result=" + std::to_string(result),
        at);
    return result;
}

VEL_EXPORT std::int32_t VelAdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    BeginAdapterCall();
    State& s = S();
    std::lock_guard lock(s.mutex);
    const std::uint64_t at = NowMicros();
    const std::string sent = record ? HexBytes(record, size) : std::string("null");
    const std::int32_t result =
        s.adapterOpen && handle == kHandle && record ? Request(static_cast<std::uint8_t*>(record), size) : kRefused;
    // What a read returned: the record after the call.
    static const bool answers = EnvNumber("VELREC_ANSWERS", 0) != 0;
    const std::string answer = answers && record && result == 0 && static_cast<const std::uint8_t*>(record)[0] == 5
                                   ? HexBytes(record, size)
                                   : "";
    Log("VelAdapterGetUsbRequest handle=" + std::to_string(handle) + " record=" + sent + " size=" + std::to_string(size)
            + " result=" + std::to_string(result) + (answer.empty() ? "" : " answer=" + answer),
        at);
    return result;
}

VEL_EXPORT std::int32_t SysDriverHwRegisterSet(std::int32_t handle, void* record, std::uint32_t size)
{
    BeginAdapterCall();
    State& s = S();
    std::lock_guard lock(s.mutex);
    const std::uint64_t at = NowMicros();
    const std::string sent = record ? HexBytes(record, size) : std::string("null");
    std::int32_t result = kRefused;
    if (s.adapterOpen && handle == kHandle && record && size == 32) {
        const auto* bytes = static_cast<const std::uint8_t*>(record);
        const std::uint32_t reg = Le32(bytes);
        if (reg <= 0xFFFF) {
            WriteRegister(static_cast<std::uint16_t>(reg), Le32(bytes + 8));
            result = 0;
        }
    }
    Log("SysDriverHwRegisterSet handle=" + std::to_string(handle) + " record=" + sent + " size=" + std::to_string(size)
            + " result=" + std::to_string(result),
        at);
    return result;
}

VEL_EXPORT std::int32_t VelClose()
{
    State& s = S();
    std::lock_guard lock(s.mutex);
    const std::uint64_t at = NowMicros();
    if (s.adapterOpen)
        SaveFlash();
    s.adapterOpen = false;
    s.open = false;
    Log("VelClose result=0", at);
    return 0;
}
