/*
 * Emulates manual- and auto-reset events with a flag guarded by a mutex and a condition variable.
 * SetEvent raises the flag and wakes waiters, ResetEvent lowers it, and WaitForSingleObject blocks
 * until the flag is up or the time runs out. CloseEvent deletes the object, so no call may use the
 * handle afterwards.
 */
#include "update/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

struct EventObject {
    std::mutex mutex;
    std::condition_variable signalled;
    bool manualReset;
    bool state;
};

HANDLE CreateEventA(void* /*security*/, bool manualReset, bool initialState, const char* /*name*/)
{
    return new EventObject{{}, {}, manualReset, initialState};
}

void CloseEvent(HANDLE event)
{
    delete event;
}

bool SetEvent(HANDLE event)
{
    if (!event)
        return false;
    {
        std::lock_guard lock(event->mutex);
        event->state = true;
    }
    // A manual-reset flag stays up for every waiter, so all are woken; an auto-reset signal serves
    // only one.
    if (event->manualReset)
        event->signalled.notify_all();
    else
        event->signalled.notify_one();
    return true;
}

bool ResetEvent(HANDLE event)
{
    if (!event)
        return false;
    std::lock_guard lock(event->mutex);
    event->state = false;
    return true;
}

std::uint32_t WaitForSingleObject(HANDLE event, std::uint32_t milliseconds)
{
    std::unique_lock lock(event->mutex);
    const auto ready = [event] { return event->state; };
    if (milliseconds == INFINITE)
        event->signalled.wait(lock, ready);
    else if (!event->signalled.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
        return WAIT_TIMEOUT;
    // Clearing the flag under the lock consumes the signal, so any other waiter that wakes sees it
    // down and keeps waiting.
    if (!event->manualReset)
        event->state = false;
    return WAIT_OBJECT_0;
}
