/*
 * Reads and bumps the current driver session's call count with relaxed atomic operations.
 */
#include "call_counter.h"

#include "driver_session.h"

std::uint64_t DriverCallCount()
{
    return CurrentDriverSession().driverCalls.load(std::memory_order_relaxed);
}

void CountDriverCall()
{
    CurrentDriverSession().driverCalls.fetch_add(1, std::memory_order_relaxed);
}
