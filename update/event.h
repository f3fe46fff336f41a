#pragma once
// Events with the operations the update's hand-off uses, on the standard library.
// Each event belongs to this process; a name is accepted for familiarity and ignored.
#include <cstdint>

struct EventObject;
using HANDLE = EventObject*;

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 0x102;

// An auto-reset event releases one waiter per signal and is consumed by it.
HANDLE CreateEventA(void* security, bool manualReset, bool initialState, const char* name);
void CloseEvent(HANDLE event);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);
// WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT when the time (real milliseconds) ran out.
std::uint32_t WaitForSingleObject(HANDLE event, std::uint32_t milliseconds);
