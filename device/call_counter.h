#pragma once
// How many calls this process has made to the adapter (raw requests and register writes), so
// that a long operation can tell how far it has come by the calls it has made.
#include <cstdint>

// Any thread.
std::uint64_t DriverCallCount();
// Called once per request or register write handed to the driver library.
void CountDriverCall();
