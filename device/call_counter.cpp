#include "call_counter.h"

#include <atomic>

namespace {
std::atomic<std::uint64_t> g_calls{0};
} // namespace

std::uint64_t DriverCallCount()
{
    return g_calls.load(std::memory_order_relaxed);
}

void CountDriverCall()
{
    g_calls.fetch_add(1, std::memory_order_relaxed);
}
