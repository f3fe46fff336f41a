/*
 * Runs a second, short-lived DriverHost through load, open, count and get-handle for one adapter,
 * and records where it stopped. Each step goes through Ask with the lifecycle bound; the first
 * failure writes run.why and returns. The host is a local, so it is ended whenever the function
 * returns. Only an answered get-handle call fills asked, result and handle.
 */
#include "kit/second_program.h"

#include "device/flash_layout.h"
#include "kit/driver_host_client.h"
#include "kit/remote_driver.h"

#include <cstring>

namespace {

// Sent as the handle's starting value and compared with the answer afterwards, to tell whether an
// adapter was opened.
constexpr std::int32_t kNoHandle = -1;

// One call of the second host; false with why set when it gave no answer.
[[nodiscard]] bool Ask(DriverHost& host, const HostRequest& request, const char* call, HostAnswer* answer,
                       SecondProgramRun& run)
{
    std::string fault;
    // Every call of the second host uses the lifecycle bound, transfers included.
    if (host.Call(request, kLifecycleCallBound, answer, &fault))
        return true;
    run.why = std::string("the second program's ") + call + " gave no answer: " + fault;
    if (const std::string tail = host.OutputTail(); !tail.empty())
        run.why += "; the library's last output: " + tail;
    return false;
}

} // namespace

SecondProgramRun RunSecondProgram(std::uint32_t adapter)
{
    SecondProgramRun run;
    DriverHost host;
    std::string error;
    if (!host.Start(DriverHostProgram(), &error)) {
        run.why = "a second program could not be started: " + error;
        return run;
    }
    HostAnswer answer;
    HostLibrary library;
    if (!Ask(host, {HostCall::Load, false, 0, {}}, "loading of the library", &answer, run))
        return run;
    // Fails both when decoding fails and when the library reports it did not load. The library's
    // own error is preferred over the decode error.
    if (!DecodeLibrary(answer.bytes, &library, &error) || !library.loaded) {
        run.why = "a second program could not load the library: " + (library.error.empty() ? error : library.error);
        return run;
    }
    if (!Ask(host, {HostCall::Open, false, 0, std::vector<std::uint8_t>(kDriverOpenBlockSize, 0)}, "VelOpen", &answer,
             run))
        return run;
    if (answer.result != 0) {
        run.why = "a second program's VelOpen returned " + std::to_string(answer.result) + "; 0 was expected";
        return run;
    }
    if (!Ask(host, {HostCall::Count, false, 0, {}}, "VelGetNumAvailAdapters", &answer, run))
        return run;
    // adapter is a zero-based index, so the count must exceed it: a count of 1 with adapter 1
    // fails.
    if (answer.result != 0 || static_cast<std::uint32_t>(answer.number) <= adapter) {
        run.why = "a second program's VelGetNumAvailAdapters returned " + std::to_string(answer.result) + " with "
                  + std::to_string(answer.number) + " adapters";
        return run;
    }
    std::vector<std::uint8_t> handle(sizeof kNoHandle);
    std::memcpy(handle.data(), &kNoHandle, sizeof kNoHandle);
    if (!Ask(host, {HostCall::Handle, false, static_cast<std::int32_t>(adapter), handle}, "VelAdapterGetHandle",
             &answer, run))
        return run;
    // asked is set even when the result is nonzero, so the caller can judge the refusal itself.
    run.asked = true;
    run.result = answer.result;
    run.handle = answer.number;
    // As the programs do: the library is closed only when an adapter was opened.
    if (run.handle != kNoHandle)
        (void)host.Call({HostCall::Close, false, 0, {}}, kLifecycleCallBound, &answer, &error);
    return run;
}
