#pragma once
// Keeps the machine from sleeping or shutting down while the adapter's flash is rewritten: a
// power loss or suspend half way through an update is what the commit order guards against, and
// there is no reason to provoke it. Holding an instance holds a logind "block" inhibitor; the
// inhibitor ends when the instance is destroyed. Without a system bus or logind nothing is
// held and the update goes on as before.
#include "i18n/mark.h"
#include "i18n/message.h"
#include "sys/descriptor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class SleepInhibitor {
public:
    // Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured) for the inhibitor,
    // waiting at most kInhibitTimeout for the connection and the answer together. Always gives
    // an instance; when it holds nothing, note receives one line saying why, else note is empty.
    static std::unique_ptr<SleepInhibitor> Take(Message& note);

    ~SleepInhibitor() = default;
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    [[nodiscard]] bool Held() const { return m_fd.Valid(); }

private:
    explicit SleepInhibitor(Descriptor fd) : m_fd(std::move(fd)) {}

    Descriptor m_fd;
};

// What an update's worker holds from its start to its end, for both programs: each call takes
// an inhibitor, hands note the line that says why when it holds nothing, and returns it.
using SleepNote = std::function<void(const Message&)>;
std::function<std::shared_ptr<void>()> SleepHold(SleepNote note);

// The note of an update that goes on without the hold; the argument is the bus's reason.
inline constexpr const char* kFormatSleepNotBlocked = N_("Sleep and shutdown are not blocked during the update: %s");

inline constexpr std::chrono::milliseconds kInhibitTimeout{1000};
inline constexpr const char* kInhibitWhat = "sleep:shutdown";
inline constexpr const char* kInhibitWho = "VelFlash";
inline constexpr const char* kInhibitWhy = "Updating the adapter's firmware";
inline constexpr const char* kInhibitMode = "block";
