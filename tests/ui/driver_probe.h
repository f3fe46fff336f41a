#pragma once
// Sits between the device code and the installed driver table: counts VelClose, and can hold
// the worker inside the Nth request (or the Nth flash write) until the test lets it go, or
// refuse that request.
#include "device/driver_api.h"

#include <cstdint>

class DriverProbe {
public:
    enum class Match { AnyRequest, FlashWrite };
    enum class Action { Hold, Refuse };

    // Installs itself over the table installed now; the destructor puts that table back.
    DriverProbe();
    ~DriverProbe();
    DriverProbe(const DriverProbe&) = delete;
    DriverProbe& operator=(const DriverProbe&) = delete;

    // Acts on the nth matching request from now on (1-based); 0 disarms.
    void Arm(Match match, std::uint64_t nth, Action action);
    bool Holding() const; // a request is being held now
    void Release();       // lets a held request, and any later one, through

    int CloseCount() const;
    std::uint64_t RequestCount() const; // raw requests since the probe was installed
};
