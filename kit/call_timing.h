#pragma once
// A layer over the driver table that times every call, by kind, for the conformance kit's
// latency figures. It sits over whatever table is installed (the call log's, say) and hands each
// call on unchanged.
#include <cstdint>
#include <string>
#include <vector>

// The kinds of call the figures are kept for.
enum class CallKind {
    Open,
    Count,
    Handle,
    Close,
    SmallRead, // a raw read of 1 to 8 bytes: the record size of a program request
    LargeRead, // a raw read of 9 to 32 bytes
    Program,   // a raw request 16
    OtherRequest,
    Register,
    kCount
};

const char* CallKindName(CallKind kind);

struct LatencyFigures {
    std::size_t calls = 0;
    double medianMs = 0;
    double p99Ms = 0;
};

// UI thread, with no call under way. Installs the layer over the installed table; false when no
// table is installed. The layer stays until StopCallTiming.
[[nodiscard]] bool StartCallTiming();
// UI thread, with no call under way. Puts the table under the layer back.
void StopCallTiming();
// The figures of the calls of one kind so far; any thread.
LatencyFigures CallLatency(CallKind kind);
