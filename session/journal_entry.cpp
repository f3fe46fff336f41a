/*
 * Turns an update's outcome into systemd journal fields and sends them with sd_journal_sendv on a
 * detached thread, waiting at most kJournalSendBound. JournalOutcomeFor picks the outcome's row of
 * kJournalOutcomes, which supplies the message ID and priority; JournalFields returns nothing for
 * an outcome without a row. The caller and the sending thread share one PendingSend through a
 * shared_ptr, so the fields stay alive when the caller stops waiting while the send still hangs.
 */
#include "session/journal_entry.h"

#include "update/update_event.h"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <syslog.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Fixed once: a message ID names its kind of entry for as long as the catalogue explains it.
const JournalOutcome kJournalOutcomes[8] = {
    {OutcomeClass::Updated, "409111e298eb44ecbb967d3f9340f39d", LOG_NOTICE},
    {OutcomeClass::AlreadyCurrent, "3aedd0df721c44de940d006105f6fb52", LOG_INFO},
    {OutcomeClass::Declined, "421ec2ff2f024259a6d9e8d1f7c3efa3", LOG_INFO},
    {OutcomeClass::Cancelled, "dd08077d463e4ef8bb87cfa095554723", LOG_WARNING},
    {OutcomeClass::Failed, "d0ff97ffc55e46a197272430ff9d4c5d", LOG_ERR},
    {OutcomeClass::Unconfirmed, "5ae3ed89174942a2a4f88393e04f18a6", LOG_WARNING},
    {OutcomeClass::Interrupted, "6064ec3620c745b6bc73916de4082147", LOG_WARNING},
    {OutcomeClass::Refused, "b9eeb79c471f45529a3b124746d66641", LOG_WARNING},
};

namespace {

// Put into MESSAGE for an empty version; the version fields themselves stay empty.
constexpr const char* kUnknownVersion = "?";

const JournalOutcome* Row(std::size_t index)
{
    // There is no bounds check: index must be 0 to 7, matching the table's order.
    return &kJournalOutcomes[index];
}

std::string Shown(const std::string& version)
{
    return version.empty() ? kUnknownVersion : version;
}

// One line a log reader can take in at a glance; the fields hold the rest.
// One entry on its way: shared by the sender and the thread that sends, which may outlive it.
struct PendingSend {
    // The iovecs that Send builds point into these strings, so they must stay unchanged until the
    // send returns.
    std::vector<std::string> fields;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // Holds the return value of sd_journal_sendv: 0 on success, or a negative errno on failure.
    int result = 0;
};

void Send(const std::shared_ptr<PendingSend>& pending)
{
    std::vector<iovec> parts;
    parts.reserve(pending->fields.size());
    for (std::string& field : pending->fields)
        parts.push_back({field.data(), field.size()});
    // The library writes the datagram itself (a value with a line feed in its binary form).
    const int sent = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    // The lock is taken only after the send, so a hanging send never holds the mutex the waiter
    // needs in order to time out.
    const std::lock_guard lock(pending->mutex);
    pending->done = true;
    pending->result = sent;
    pending->ended.notify_all();
}

// Starts the sending thread with every signal blocked, so that the program's own handling of
// signals never runs on a thread that may hang in the journal's socket.
[[nodiscard]] bool StartSending(const std::shared_ptr<PendingSend>& pending, std::string* err)
{
    // A new thread inherits the signal mask of the thread that creates it, so every signal is
    // blocked only around the std::thread, and the caller's mask is put back on both paths.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        // The lambda holds its own copy of the shared_ptr, which keeps PendingSend alive until
        // Send returns; nothing joins the thread.
        std::thread([pending] { Send(pending); }).detach();
    } catch (const std::system_error& error) {
        started = false;
        *err = std::string("sending to the journal: ") + error.what();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

std::string MessageText(const JournalEntry& entry)
{
    // For example, program p, adapter 2, an empty versionBefore, versionAfter 4.1 and error E give
    // "p: adapter 2: NAME (? -> 4.1): E", with NAME from OutcomeClassName.
    std::string text = entry.program + ": adapter " + std::to_string(entry.adapter) + ": "
                       + OutcomeClassName(entry.outcome) + " (" + Shown(entry.versionBefore) + " -> "
                       + Shown(entry.versionAfter) + ")";
    if (!entry.error.empty())
        text += ": " + entry.error;
    return text;
}

} // namespace

const JournalOutcome* JournalOutcomeFor(OutcomeClass outcome)
{
    // The row numbers follow the order of kJournalOutcomes; reordering one means reordering the
    // other.
    switch (outcome) {
    case OutcomeClass::Updated:
        return Row(0);
    case OutcomeClass::AlreadyCurrent:
        return Row(1);
    case OutcomeClass::Declined:
        return Row(2);
    case OutcomeClass::Cancelled:
        return Row(3);
    case OutcomeClass::Failed:
        return Row(4);
    case OutcomeClass::Unconfirmed:
        return Row(5);
    case OutcomeClass::Interrupted:
        return Row(6);
    case OutcomeClass::Refused:
        return Row(7);
    case OutcomeClass::WouldUpdate:
        break;
    }
    return nullptr;
}

std::vector<std::string> JournalFields(const JournalEntry& entry)
{
    const JournalOutcome* row = JournalOutcomeFor(entry.outcome);
    if (!row)
        return {};
    // These fields are sent even when their value is empty, e.g. VELFLASH_IMAGE_SHA256= for a file
    // with no digest.
    std::vector<std::string> fields = {
        "MESSAGE=" + MessageText(entry),
        std::string("MESSAGE_ID=") + row->messageId,
        "PRIORITY=" + std::to_string(row->priority),
        "SYSLOG_IDENTIFIER=" + entry.program,
        std::string(kJournalFieldAdapter) + "=" + std::to_string(entry.adapter),
        std::string(kJournalFieldVersionBefore) + "=" + entry.versionBefore,
        std::string(kJournalFieldVersionAfter) + "=" + entry.versionAfter,
        std::string(kJournalFieldOutcome) + "=" + OutcomeClassName(entry.outcome),
        std::string(kJournalFieldImageSha256) + "=" + entry.imageSha256,
        std::string(kJournalFieldCallRecord) + "=" + entry.callRecord,
        std::string(kJournalFieldUserId) + "=" + std::to_string(entry.uid),
    };
    // The fields below are added only when their value is non-empty; an absent user name and an
    // empty one both leave VELFLASH_USER out.
    const auto addIf = [&fields](const char* name, const std::string& value) {
        if (!value.empty())
            fields.push_back(std::string(name) + "=" + value);
    };
    addIf(kJournalFieldUser, entry.userName.value_or(""));
    addIf(kJournalFieldError, entry.error);
    addIf(kJournalFieldErrorCode, entry.errorCode);
    addIf(kJournalFieldSigner, entry.signerKeyId);
    addIf(kJournalFieldSignerComment, entry.signerComment);
    return fields;
}

[[nodiscard]] bool SendJournalEntry(const JournalEntry& entry, bool* unanswered, std::string* err)
{
    *unanswered = false;
    const auto pending = std::make_shared<PendingSend>();
    pending->fields = JournalFields(entry);
    // An outcome without a row is reported as an error here, before any thread is started.
    if (pending->fields.empty()) {
        *err = "an outcome without a journal entry";
        return false;
    }
    if (!StartSending(pending, err))
        return false;
    std::unique_lock lock(pending->mutex);
    // The predicate covers spurious wakeups. On timeout the thread goes on, and its result is
    // later set on a PendingSend that nothing reads any more.
    if (!pending->ended.wait_for(lock, kJournalSendBound, [&] { return pending->done; })) {
        *unanswered = true;
        *err = "the journal did not take the entry within " + std::to_string(kJournalSendBound.count()) + " ms";
        return false;
    }
    // sd_journal_sendv returns a negative errno on failure, so its negation is what goes to
    // strerror.
    if (pending->result < 0) {
        *err = std::string("sending to the journal: ") + std::strerror(-pending->result);
        return false;
    }
    return true;
}
