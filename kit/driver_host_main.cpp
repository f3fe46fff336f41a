// velflash-driver-host: holds the driver library for the conformance kit, so that a library that
// hangs, crashes or ends its process takes only this process with it. It loads the library as the
// programs do and carries out each request of the kit, in order, answering each before the next.
#include "device/driver_api.h"
#include "device/driver_library_path.h"
#include "device/driver_session.h"
#include "kit/driver_host_protocol.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

constexpr int kExitProtocol = 2;
constexpr std::int32_t kNotLoaded = -1;
// Room behind a record, so that a library that writes past the size it was given spoils nothing
// of the host's; what it wrote there never goes back to the kit.
constexpr std::size_t kRecordSlack = 64;

// A second thread of the host that carries out the requests the kit made from a worker thread,
// while the first one waits, as an update's worker calls the library while the opening thread
// waits.
class Worker {
public:
    ~Worker()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void Run(const std::function<void()>& job)
    {
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Loop(); });
        std::unique_lock lock(m_mutex);
        m_job = job;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return !m_job; });
    }

private:
    void Loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_quit || m_job; });
            if (m_quit)
                return;
            m_job();
            m_job = nullptr;
            m_wake.notify_all();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::function<void()> m_job;
    bool m_quit = false;
    std::thread m_thread;
};

HostLibrary Load()
{
    HostLibrary library;
    library.loaded = LoadDriverLibrary(&library.error);
    library.path = library.loaded ? LoadedDriverLibraryPath() : ChosenDriverPath();
    if (library.path.empty() && !library.loaded)
        library.path = kDriverLibraryName;
    library.simulated = library.loaded && DriverIsSimulated();
    return library;
}

HostAnswer Carry(HostRequest& request)
{
    HostAnswer answer;
    const DriverApi* api = LoadedDriverApi();
    if (request.call == HostCall::Load) {
        answer.bytes = EncodeLibrary(Load());
        return answer;
    }
    if (!api) {
        answer.result = kNotLoaded;
        return answer;
    }
    const auto size = static_cast<std::uint32_t>(request.bytes.size());
    request.bytes.resize(size + kRecordSlack);
    void* bytes = size == 0 ? nullptr : request.bytes.data();
    switch (request.call) {
    case HostCall::Load:
        break;
    case HostCall::Open:
        answer.result = api->VelOpen(bytes);
        break;
    case HostCall::Count: {
        std::uint32_t count = 0;
        answer.result = api->VelGetNumAvailAdapters(&count);
        answer.number = static_cast<std::int32_t>(count);
        break;
    }
    case HostCall::Handle: {
        // The kit sends the handle's value before the call, so that a refusal can leave it alone.
        std::int32_t handle = -1;
        if (size == sizeof handle)
            std::memcpy(&handle, request.bytes.data(), sizeof handle);
        answer.result = api->VelAdapterGetHandle(request.number, &handle);
        answer.number = handle;
        break;
    }
    case HostCall::Request:
        answer.result = api->VelAdapterGetUsbRequest(request.number, bytes, size);
        break;
    case HostCall::Register:
        answer.result = api->SysDriverHwRegisterSet(request.number, bytes, size);
        break;
    case HostCall::Close:
        answer.result = api->VelClose();
        break;
    }
    request.bytes.resize(size);
    answer.bytes = std::move(request.bytes);
    return answer;
}

} // namespace

int main()
{
    // The host ends with the kit, whatever ends the kit.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A process the library starts must not hold the kit's pipes.
    fcntl(kHostRequestFd, F_SETFD, FD_CLOEXEC);
    fcntl(kHostAnswerFd, F_SETFD, FD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
    DriverSession session;
    Worker worker;
    std::vector<std::uint8_t> frame;
    std::string error;
    while (ReadFrame(kHostRequestFd, &frame, &error)) {
        HostRequest request;
        if (!DecodeRequest(frame, &request, &error))
            return kExitProtocol;
        HostAnswer answer;
        if (request.worker)
            worker.Run([&] { answer = Carry(request); });
        else
            answer = Carry(request);
        if (!WriteAll(kHostAnswerFd, Framed(EncodeAnswer(answer)), &error))
            return kExitProtocol;
    }
    return error == "end" ? 0 : kExitProtocol;
}
