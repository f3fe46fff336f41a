#pragma once
// Every adapter updated at once, one velflash-cli process per adapter, so that the driver library
// is never called from two threads of one process. Each child runs "update --events-fd 3" and
// sends its events as JSON Lines on descriptor 3; the supervisor decides each adapter's result
// from its first Result event alone, and counts a stream it cannot take as it is (a cut line, a
// second result) against that adapter. It shows nothing itself: a SupervisorView does.
#include "supervisor/adapter_run.h"
#include "supervisor/question_relay.h"
#include "supervisor/supervisor_view.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The descriptor a child writes its events to.
inline constexpr int kChildEventsFd = 3;
// The most children that run at once; the next adapter's starts as one of them ends.
inline constexpr std::size_t kMaxRunningChildren = 16;

// What every child is to do.
struct SupervisorSetup {
    std::uint32_t adapters = 0;
    // The call log each child writes (see ChildLogPath); empty: none.
    std::string logPath;
    // What follows "update --events-fd 3" on each child's command line: the update's options and
    // its file.
    std::vector<std::string> updateArgs;
    // The children's questions come to the view to be answered (each child's standard input is a
    // socket the answer is sent on); otherwise each child answers its own.
    bool relayQuestions = false;
    // A dry run keeps the call records that an update would prune once every child has ended.
    bool dryRun = false;
};

// The log file a child writes: FILE.N for a regular file (or a new one), FILE itself for anything
// else (such as /dev/null), which every child can share.
std::string ChildLogPath(const std::string& log, std::uint32_t index);

class Supervisor {
public:
    Supervisor(SupervisorSetup setup, SupervisorView& view);

    // Takes one hold on sleep and shutdown for every adapter (the children take none), starts the
    // children, reads their streams and relays their questions until the last has ended; then
    // removes the call records that need not stay, so that no child's record goes while a sibling
    // still writes its own. A cancel before the first child starts starts none.
    void Run();
    // Each adapter's run, in the order of the adapters.
    const std::vector<AdapterRun>& Runs() const { return m_runs; }

private:
    std::vector<std::string> ChildArgs(std::uint32_t index) const;
    void Loop();
    void StartMore();
    void TakeCancel();
    void Cancel();
    void ReadStream(AdapterRun& run, ChildProcess::Stream stream, std::size_t budget);
    void TakeLine(AdapterRun& run, ChildProcess::Stream stream, const std::string& line, bool cut);
    void HandleEvent(AdapterRun& run, const ParsedEvent& parsed, const nlohmann::ordered_json& object);
    void Relay(AdapterRun& run, const UpdateEvent& question);
    void RelayWrite(AdapterRun& run, const UpdateEvent& question);
    // Once every child still running waits on its Write question: the one question for all.
    void AskWriteOnce();
    void ShowQuestion();
    void ProtocolError(AdapterRun& run, const Message& message);
    void Ended(AdapterRun& run);
    void ReadAnswer();
    std::size_t Child(const AdapterRun& run) const { return static_cast<std::size_t>(&run - m_runs.data()); }

    SupervisorSetup m_setup;
    SupervisorView& m_view;
    std::vector<AdapterRun> m_runs;
    std::vector<std::size_t> m_writeWaiting; // the children whose Write question waits
    std::optional<bool> m_writeAnswer;       // the one answer, once given
    QuestionRelay m_relay;
    std::size_t m_next = 0;    // the next adapter to start
    std::size_t m_running = 0; // children started and not yet reaped
    std::size_t m_shownQuestion = SIZE_MAX;
    bool m_cancelled = false;
    bool m_insisted = false; // the insisting request was passed on
};
