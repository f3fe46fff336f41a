/*
 * Simulates an adapter in front of a flash chip. UsbRequest and RegisterSet decode the host's
 * record and pass it through Serve. Serve numbers the call, applies any armed power cut or
 * refusal, keeps a trace entry and paces the call to the configured latency. Reads and flash
 * writes go to the chip model at a decoded offset. Register writes land in a map, and a strobe
 * edge on the control register hands the cycle in the bus register to the chip. Serve, the Handle
 * helpers and CutPowerNow run under the m_mutex lock that their caller holds.
 */
#include "driver/sim_adapter.h"

#include "driver/sim_constants.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// A host that paused longer than this (a deliberate wait) restarts the latency deadline.
constexpr std::uint64_t kIdleRebaseMicros = 1000;

// An empty range counts as all zero.
[[nodiscard]] bool AllZero(const std::uint8_t* bytes, std::size_t count)
{
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

// Little-endian: bytes 0x10 0x80 give 0x8010.
std::uint16_t Le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

struct DecodedRequest {
    std::uint8_t code;
    std::uint32_t address;
    std::uint16_t length;
    // Set only for a request that decoded.
    std::uint32_t offset; // flash offset of the first byte
};

// Accepts only the record forms the host sends: read (5) up to 32 bytes through the windowed
// pages 0x80..0x83, write flash (16) up to 8 bytes through pages 0..3, never across a page.
[[nodiscard]] bool DecodeRequest(const std::uint8_t* record, std::uint32_t size, DecodedRequest& out)
{
    // The record must hold at least the head and the smallest data area.
    if (!record || size < kRecordHeadBytes + kMinDataAreaBytes)
        return false;
    out.code = record[0];
    const std::uint8_t page = record[3];
    const std::uint16_t low = Le16(record + 4);
    out.length = Le16(record + 8);
    out.address = (std::uint32_t{page} << 16) | low;
    // Head bytes 1, 2, 6, 7 and 10 to 15 must be zero.
    if (record[1] || record[2] || record[6] || record[7] || !AllZero(record + 10, 6))
        return false;
    // The size follows from the length: up to kMinDataAreaBytes, the record still carries the
    // minimum area, and above it exactly the length. A zero length is refused.
    const std::uint32_t expected =
        out.length <= kMinDataAreaBytes ? kRecordHeadBytes + kMinDataAreaBytes : kRecordHeadBytes + out.length;
    if (size != expected || out.length == 0)
        return false;
    // The request must stay in one page: its offset in the page plus its length may reach
    // kPageBytes but not pass it.
    const std::uint32_t inPage = low & kPageOffsetMask;
    if (inPage + out.length > kPageBytes)
        return false;
    if (out.code == kCodeReadMemory) {
        if (out.length > kMaxReadBytes || page < kFirstReadPage || page > kLastReadPage || !(low & kWindowBit))
            return false;
        // Read pages count from kFirstReadPage, so that page maps to flash offset 0 and each
        // following page to the next kPageBytes.
        out.offset = static_cast<std::uint32_t>(page - kFirstReadPage) * kPageBytes + inPage;
        return true;
    }
    if (out.code == kCodeWriteFlash) {
        if (out.length > kMaxWriteFlashBytes || page > kLastWritePage || (low & kWindowBit))
            return false;
        // Write pages map directly, and every byte of the area past the written length must be
        // zero.
        out.offset = page * kPageBytes + inPage;
        return AllZero(record + kRecordHeadBytes + out.length, size - kRecordHeadBytes - out.length);
    }
    return false;
}

} // namespace

std::unique_ptr<SimAdapter> SimAdapter::Open(const SimConfig& config, const std::string& flashPath, SimClock& clock,
                                             FlashFileStatus& status, std::string& error)
{
    // Passes status and error through, and returns null when no flash file comes back.
    auto file = SimFlashFile::Open(flashPath, status, error);
    if (!file)
        return nullptr;
    return std::unique_ptr<SimAdapter>(new SimAdapter(config, clock, std::move(file)));
}

SimAdapter::SimAdapter(const SimConfig& config, SimClock& clock, std::unique_ptr<SimFlashFile> file)
    : m_config(config), m_clock(clock), m_file(std::move(file)), m_random(config.seed),
      m_chip(m_file->Cells(), clock, config.manufacturerId, config.deviceId, config.eraseMicros, m_random),
      m_cutIndex(config.powerCutCall), m_cutMoment(config.powerCutMoment), m_refuseIndex(config.refuseCall),
      m_deadline(clock.NowMicros())
{
    // Faults named in the config are armed as the adapter opens. The latency deadline starts at
    // the clock's time of construction.
    m_chip.ArmLyingProgram(config.lieProgram, config.lieMask);
    if (config.stuck)
        m_chip.SetStuckBit(config.stuckOffset, config.stuckBit, config.stuckValue);
    // An absolute read number here, whereas ArmReadError counts on from the reads made so far.
    m_readErrorAt = config.readErrorCall;
    m_readErrorMask = config.readErrorMask;
}

bool SimAdapter::BeginCall(std::uint64_t& index, bool& cutDuring, bool& cutAfter)
{
    // Every call is numbered from 1, even after power has failed.
    index = ++m_calls;
    cutDuring = cutAfter = false;
    if (m_powerFailed)
        return false;
    // A cut armed Before fails power now and leaves the call unserved; During and After are only
    // flagged for Serve.
    if (index == m_cutIndex) {
        if (m_cutMoment == CutMoment::Before) {
            m_chip.PowerCut();
            m_powerFailed = true;
            return false;
        }
        cutDuring = m_cutMoment == CutMoment::During;
        cutAfter = m_cutMoment == CutMoment::After;
    }
    // A refused index returns false with power still on, which Serve turns into kResultRefused.
    // Since calls start at 1, an index of 0 never matches and leaves that fault unarmed.
    return index != m_refuseIndex;
}

void SimAdapter::EndCall()
{
    if (m_config.latencyMicros == 0)
        return;
    // A running deadline: call N ends no earlier than N latencies after the host began talking,
    // so the time of the model adds up exactly instead of collecting every sleep's slack.
    const std::uint64_t now = m_clock.NowMicros();
    // A gap of more than kIdleRebaseMicros past the deadline restarts it from now. With latency
    // 100 and the deadline at 5000: at 5500 the deadline moves to 5100; at 7000 it restarts and
    // moves to 7100.
    if (now > m_deadline + kIdleRebaseMicros)
        m_deadline = now;
    m_deadline += m_config.latencyMicros;
    m_clock.SleepUntilMicros(m_deadline);
}

std::int32_t SimAdapter::Serve(bool valid, TraceEntry entry, const std::function<std::int32_t(bool)>& handle)
{
    std::uint64_t index = 0;
    bool cutDuring = false;
    bool cutAfter = false;
    std::int32_t result = kResultNoPower;
    // The handler's result when the call is served; kResultRefused for an invalid record or a
    // refused index while power is on; kResultNoPower once power has failed.
    if (BeginCall(index, cutDuring, cutAfter))
        result = valid ? handle(cutDuring) : kResultRefused;
    else if (!m_powerFailed)
        result = kResultRefused;
    // Both During and After take power down after the handler has run; only During changes the
    // result.
    if (cutDuring || cutAfter)
        CutPowerNow();
    if (cutDuring)
        result = kResultNoPower;
    if (m_config.trace) {
        entry.index = index;
        entry.result = result;
        Record(std::move(entry));
    }
    // Every call is paced, refused and unpowered ones too.
    EndCall();
    return result;
}

std::int32_t SimAdapter::UsbRequest(void* recordPtr, std::uint32_t size)
{
    std::lock_guard lock(m_mutex);
    auto* record = static_cast<std::uint8_t*>(recordPtr);
    // A failed decode may leave some fields filled, and the trace shows what they hold.
    DecodedRequest request{};
    const bool valid = DecodeRequest(record, size, request);
    TraceEntry entry{CallKind::UsbRequest, 0, 0, size, {}, request.code, request.address, request.length};
    // Raw bytes are traced only for records of up to the head plus 64 bytes.
    if (m_config.trace && record && size <= kRecordHeadBytes + 64)
        entry.record.assign(record, record + size);
    return Serve(valid, std::move(entry),
                 [&](bool cutDuring) { return HandleRequest(record, size, record, cutDuring); });
}

std::int32_t SimAdapter::HandleRequest(const std::uint8_t* record, std::uint32_t size, std::uint8_t* writable,
                                       bool cutDuring)
{
    // Served only for a request that decoded (UsbRequest): this decode cannot fail.
    DecodedRequest request{};
    [[maybe_unused]] const bool decoded = DecodeRequest(record, size, request);
    // writable is the host's own record, so read data lands in its data area.
    std::uint8_t* data = writable + kRecordHeadBytes;
    if (request.code == kCodeReadMemory) {
        // A cut during a read fails it with nothing copied.
        if (cutDuring)
            return kResultNoPower;
        for (std::uint32_t i = 0; i < request.length; ++i)
            data[i] = m_chip.Read(request.offset + i);
        // m_reads counts the reads served. The read whose number equals m_readErrorAt gets its
        // first byte flipped by the mask; after the increment, a value of 0 never matches.
        if (++m_reads == m_readErrorAt)
            data[0] ^= m_readErrorMask;
        return kResultOk;
    }
    // Power failing in the middle of a write leaves some bytes in and the last of them torn.
    const std::uint32_t whole = cutDuring ? m_random.Below(request.length) : request.length;
    for (std::uint32_t i = 0; i < whole; ++i)
        m_chip.Program(request.offset + i, data[i]);
    if (cutDuring)
        m_chip.ProgramTorn(request.offset + whole, data[whole]);
    return kResultOk;
}

std::int32_t SimAdapter::RegisterSet(void* recordPtr, std::uint32_t size)
{
    std::lock_guard lock(m_mutex);
    const auto* record = static_cast<const std::uint8_t*>(recordPtr);
    // A register record must be exactly kRegisterRecordBytes, with bytes 2 to 7 and 12 to 31 zero.
    const bool wellFormed = record && size == kRegisterRecordBytes && record[2] == 0 && record[3] == 0
                            && AllZero(record + 4, 4) && AllZero(record + 12, 20);
    const std::uint16_t reg = wellFormed ? Le16(record) : 0;
    const std::uint32_t value = wellFormed ? Le32(record + 8) : 0;
    // Only these four registers are served; a write to any other is refused but still counted and
    // traced.
    const bool known = reg == kRegFlashBus || reg == kRegFlashControl || reg == kRegAdapter204 || reg == kRegAdapter208;
    TraceEntry entry{CallKind::HwRegister, 0, 0, size, {}};
    entry.reg = reg;
    entry.value = value;
    if (m_config.trace && record && size <= kRegisterRecordBytes)
        entry.record.assign(record, record + size);
    return Serve(wellFormed && known, std::move(entry), [&](bool) {
        HandleRegister(reg, value);
        return kResultOk;
    });
}

void SimAdapter::HandleRegister(std::uint16_t reg, std::uint32_t value)
{
    // A register never written reads as 0 for edge detection.
    const std::uint32_t previous = m_registers.count(reg) ? m_registers[reg] : 0;
    m_registers[reg] = value;
    // Acts only when the control register goes from strobe low to strobe high; writing high again
    // does nothing.
    if (reg != kRegFlashControl || previous != kControlStrobeLow || value != kControlStrobeHigh)
        return;
    // The strobe's rising edge latches the cycle that 0x604 holds.
    const std::uint32_t cycle = m_registers.count(kRegFlashBus) ? m_registers[kRegFlashBus] : 0;
    // The flag bits must mark a set cycle. Bits from 8 up, masked to the flash size, give the
    // address, and the low byte gives the data.
    if ((cycle & kBusFlagsMask) != kBusCycleSet)
        return;
    const std::uint32_t address = (cycle >> 8) & (kFlashBytes - 1);
    const auto data = static_cast<std::uint8_t>(cycle);
    if (m_config.trace)
        m_busCycles.push_back({address, data});
    m_chip.BusCycle(address, data);
}

void SimAdapter::Record(TraceEntry entry)
{
    m_trace.push_back(std::move(entry));
}

void SimAdapter::ArmPowerCut(std::uint64_t index, CutMoment moment)
{
    std::lock_guard lock(m_mutex);
    // Takes effect on the call whose number equals index, counted from the adapter's opening.
    m_cutIndex = index;
    m_cutMoment = moment;
}

void SimAdapter::ArmRefusal(std::uint64_t index)
{
    std::lock_guard lock(m_mutex);
    m_refuseIndex = index;
}

void SimAdapter::ArmLyingProgram(std::uint64_t n, std::uint8_t mask)
{
    std::lock_guard lock(m_mutex);
    m_chip.ArmLyingProgram(n, mask);
}

void SimAdapter::ArmReadError(std::uint64_t n, std::uint8_t mask)
{
    std::lock_guard lock(m_mutex);
    // Counts on from the reads made so far: with 10 reads done, n = 2 flips the 12th; 0 disarms.
    m_readErrorAt = n ? m_reads + n : 0;
    m_readErrorMask = mask;
}

void SimAdapter::SetStuckBit(std::uint32_t offset, std::uint8_t bit, bool value)
{
    std::lock_guard lock(m_mutex);
    m_chip.SetStuckBit(offset, bit, value);
}

void SimAdapter::CutPowerNow()
{
    // The caller holds m_mutex.
    m_chip.PowerCut();
    m_powerFailed = true;
}

bool SimAdapter::PowerFailed() const
{
    std::lock_guard lock(m_mutex);
    return m_powerFailed;
}

std::uint64_t SimAdapter::CallCount() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Returns copies taken under the lock, so callers can read them while calls go on.
std::vector<TraceEntry> SimAdapter::Trace() const
{
    std::lock_guard lock(m_mutex);
    return m_trace;
}

std::vector<BusCycleEntry> SimAdapter::BusCycles() const
{
    std::lock_guard lock(m_mutex);
    return m_busCycles;
}

std::map<std::uint16_t, std::uint32_t> SimAdapter::Registers() const
{
    std::lock_guard lock(m_mutex);
    return m_registers;
}

void SimAdapter::ClearTrace()
{
    std::lock_guard lock(m_mutex);
    m_trace.clear();
    m_busCycles.clear();
}

SimAdapter::~SimAdapter()
{
    std::lock_guard lock(m_mutex);
    // Unless power has failed, the chip is told to finish its erase.
    if (!m_powerFailed)
        m_chip.FinishErase();
}

std::vector<std::uint8_t> SimAdapter::Flash()
{
    std::lock_guard lock(m_mutex);
    // Asked only to settle an erase whose time has passed.
    [[maybe_unused]] const bool erasing = m_chip.Erasing();
    return {m_file->Cells(), m_file->Cells() + kFlashBytes};
}

void SimAdapter::WriteFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard lock(m_mutex);
    // Writes straight into the file's cells without the chip model, cut short at the end of flash;
    // offset must be no greater than kFlashBytes.
    std::copy(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), kFlashBytes - offset),
              m_file->Cells() + offset);
}

} // namespace sim
