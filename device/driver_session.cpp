#include "device/driver_session.h"

#include "device/call_log.h"

namespace {
std::atomic<DriverSession*> g_owned{nullptr};
} // namespace

DriverSession::DriverSession()
    : callLog(NewCallLogState()), m_owned(true), m_previous(g_owned.load(std::memory_order_acquire))
{
    g_owned.store(this, std::memory_order_release);
}

DriverSession::DriverSession(StandingTag) : callLog(NewCallLogState()), m_owned(false), m_previous(nullptr) {}

DriverSession::~DriverSession()
{
    if (m_owned)
        g_owned.store(m_previous, std::memory_order_release);
}

DriverSession& CurrentDriverSession()
{
    if (DriverSession* owned = g_owned.load(std::memory_order_acquire))
        return *owned;
    // Made on first use and never destroyed: a thread still ending after main() returned finds it.
    static DriverSession* const standing = new DriverSession(DriverSession::StandingTag{});
    return *standing;
}
