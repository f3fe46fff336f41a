#pragma once
// What the process keeps while it talks to adapters, beyond AdapterHandle and the progress sink:
// the driver tables, the chosen adapter and the count, the clock the waits use, the calls made,
// where a refused request is told, and the call log. It lives in one object so that where it
// begins and ends is plain: each program's main() owns a DriverSession for its whole run. Code
// that runs without one (the tests, the benchmarks) shares the process's standing session.
#include "device/driver_api.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

class Clock;
struct CallLog;

class DriverSession {
public:
    // Becomes the session device/ works in until it goes. UI thread, before any other thread.
    DriverSession();
    // The session before it is the one in force again. UI thread, after the other threads ended.
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // The table device/ calls the driver through (the loaded one, or a layer over it), and the
    // table filled from libVelDll.so (VelOpen null until it was loaded).
    std::atomic<const DriverApi*> api{nullptr};
    DriverApi loadedApi{};
    // The adapter OpenAdapter opens, and how many the library counted when it was last opened.
    std::uint32_t adapterIndex = 0;
    std::uint32_t adapterCount = 0;
    bool libraryOpen = false;
    // The clock the host's waits use; null for the steady clock.
    std::atomic<Clock*> clock{nullptr};
    // Requests and register writes handed to the driver library.
    std::atomic<std::uint64_t> driverCalls{0};
    // Where a refused request's line goes; null for standard output.
    std::FILE* requestFailureStream = nullptr;
    // The call log and the kept call record, with the layer they put over the driver table.
    std::shared_ptr<CallLog> callLog;

private:
    friend DriverSession& CurrentDriverSession();
    struct StandingTag {};
    // The standing session, which no program owns.
    explicit DriverSession(StandingTag);

    bool m_owned;
    DriverSession* m_previous;
};

// The session in force: the innermost one a program owns, else the standing one. Any thread.
DriverSession& CurrentDriverSession();
