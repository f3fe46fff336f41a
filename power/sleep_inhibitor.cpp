/*
 * Asks logind over the system bus for a block inhibitor and keeps the descriptor it hands back;
 * the inhibitor lasts as long as that descriptor stays open inside a SleepInhibitor. The method
 * call is sent asynchronously. A loop then alternates processing and waiting on the bus until the
 * reply callback marks the Answer or a single monotonic deadline passes. Every failing step fills
 * in a reason that Take turns into a one-line note. SleepHold wraps Take in a callable that a
 * worker calls to hold the inhibitor for its run.
 */
#include "power/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

std::uint64_t MonotonicMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are combined into microseconds, the unit sd-bus uses for timeouts;
    // for example, 2 s and 500000000 ns give 2500000.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Closed without flushing: a flush waits for a connection that never finished its handshake.
struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// What the asynchronous call leaves behind for the waiting loop.
struct Answer {
    bool arrived = false;
    Descriptor fd;
    std::string error;
};

// Returns 0 in every case and records the outcome in the Answer instead. arrived is set before any
// other check, so the wait loop ends on an error reply too.
int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/)
{
    auto* answer = static_cast<Answer*>(userdata);
    answer->arrived = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        // Falls back from the error's message to its name and then to a fixed word, so an error
        // reply never leaves error empty.
        answer->error = error->message ? error->message : (error->name ? error->name : "refused");
        return 0;
    }
    int fd = -1;
    const int r = sd_bus_message_read(reply, "h", &fd);
    if (r < 0) {
        answer->error = std::string("unexpected answer: ") + std::strerror(-r);
        return 0;
    }
    // The descriptor belongs to the message; the copy outlives it.
    answer->fd = Descriptor(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!answer->fd.Valid())
        answer->error = std::string("cannot keep the inhibitor: ") + std::strerror(errno);
    return 0;
}

// sd_bus_call waits for the connection's authentication without a bound of its own, so the
// call is made asynchronously and the whole exchange waits against one deadline.
Descriptor RequestInhibitor(std::string& why)
{
    sd_bus* raw = nullptr;
    // Wrapped before r is checked, so the bus is closed on every return path below.
    int r = sd_bus_open_system(&raw);
    BusPtr bus(raw);
    if (r < 0) {
        why = std::string("no system bus (") + std::strerror(-r) + ")";
        return {};
    }
    MessagePtr call;
    {
        sd_bus_message* message = nullptr;
        r = sd_bus_message_new_method_call(bus.get(), &message, kLogindService, kLogindPath, kLogindManager, "Inhibit");
        call.reset(message);
    }
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "ssss", kInhibitWhat, kInhibitWho, kInhibitWhy, kInhibitMode);
    // kInhibitTimeout of 1000 ms becomes 1000000 µs; the same figure bounds the call's own timeout
    // and the loop's deadline.
    const std::uint64_t timeout = std::chrono::duration_cast<std::chrono::microseconds>(kInhibitTimeout).count();
    Answer answer;
    SlotPtr slot;
    if (r >= 0) {
        sd_bus_slot* rawSlot = nullptr;
        // answer lives on this frame, and slot is declared after it, so slot is destroyed first.
        // Releasing the slot drops the pending callback before answer goes away.
        r = sd_bus_call_async(bus.get(), &rawSlot, call.get(), OnReply, &answer, timeout);
        slot.reset(rawSlot);
    }
    if (r < 0) {
        why = std::string("cannot ask logind (") + std::strerror(-r) + ")";
        return {};
    }
    // The deadline is counted from after the call is queued and covers both the handshake and the
    // reply.
    const std::uint64_t deadline = MonotonicMicros() + timeout;
    while (!answer.arrived) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) {
            why = std::string("the system bus failed (") + std::strerror(-r) + ")";
            break;
        }
        // A positive result means the bus did some work and may have more queued, so it is
        // processed again before waiting.
        if (r > 0)
            continue;
        const std::uint64_t now = MonotonicMicros();
        if (now >= deadline) {
            why = "no answer from logind in time";
            break;
        }
        // Waits only for the time that is left; for example, 1000000 µs allowed with 300000
        // already spent leaves 700000.
        r = sd_bus_wait(bus.get(), deadline - now);
        // An interrupted wait is not a failure: the loop processes again and rechecks the
        // deadline.
        if (r < 0 && r != -EINTR) {
            why = std::string("the system bus failed (") + std::strerror(-r) + ")";
            break;
        }
    }
    // The reply did not arrive, either by timeout or by bus failure, and why was already set in
    // the loop.
    if (!answer.arrived)
        return {};
    // A reply arrived but left no usable descriptor, so the callback's recorded error becomes the
    // reason.
    if (!answer.fd.Valid())
        why = answer.error;
    return std::move(answer.fd);
}

} // namespace

std::unique_ptr<SleepInhibitor> SleepInhibitor::Take(Message& note)
{
    std::string why;
    Descriptor fd = RequestInhibitor(why);
    // Cleared first, so that note is empty exactly when the descriptor is held.
    note = {};
    if (!fd.Valid()) {
        // One line, whatever the bus's error text holds.
        for (char& c : why)
            if (c == '\n' || c == '\r')
                c = ' ';
        note = MessageWith(kFormatSleepNotBlocked, why);
    }
    // An instance is returned even without a descriptor; Held() tells the caller which case it
    // got.
    return std::unique_ptr<SleepInhibitor>(new SleepInhibitor(std::move(fd)));
}

std::function<std::shared_ptr<void>()> SleepHold(SleepNote note)
{
    // Each call of the returned function takes a fresh inhibitor. It is returned as
    // shared_ptr<void>, so holders keep it alive without knowing its type, and the hold ends when
    // the last copy is dropped.
    return [note = std::move(note)]() -> std::shared_ptr<void> {
        Message line;
        std::shared_ptr<SleepInhibitor> inhibitor = SleepInhibitor::Take(line);
        // note may be an empty function, and it is called only when set and there is a line to
        // give.
        if (!line.empty() && note)
            note(line);
        return inhibitor;
    };
}
