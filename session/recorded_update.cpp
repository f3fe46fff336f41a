#include "session/recorded_update.h"

#include "device/adapter.h"
#include "device/driver_api.h"
#include "i18n/i18n.h"
#include "i18n/mark.h"
#include "image/flash_image.h"
#include "power/sleep_inhibitor.h"
#include "session/call_log_image.h"
#include "session/journal_entry.h"
#include "sys/file_io.h"
#include "update/update_event.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace {

// TRANSLATORS: the file, its SHA-256, then the one --sha256 gave.
constexpr const char* kFormatSha256Differs =
    N_("The SHA-256 of %s is %s, not the %s that --sha256 gives: the adapter was not opened");
// TRANSLATORS: the file.
constexpr const char* kFormatSha256Unreadable =
    N_("The SHA-256 of %s cannot be computed (the file cannot be read whole): the adapter was not opened");
// TRANSLATORS: the milliseconds waited.
constexpr const char* kFormatJournalUnanswered =
    N_("The system journal did not take this update's entry within %s ms; the update's history holds it.");

// The most adapters a refused update --all records a refusal for, as it would update at most these.
constexpr std::uint32_t kMaxRefusedAdapters = 256;

// Whether the update would take the loaded bytes as an image.
[[nodiscard]] bool GivesImage(const LoadedImage& image)
{
    if (!image.data)
        return false;
    const auto record = std::make_unique<FlashImage>();
    return BuildImageRecord(*record, image.data.get(), image.imageLength) == ImageRefusal::None;
}

} // namespace

RecordedUpdate::RecordedUpdate(CFlashUpdate& update, RecordedUpdateSettings settings)
    : m_update(update), m_settings(std::move(settings))
{
}

RecordedUpdate::~RecordedUpdate()
{
    // A front end that left early (an exception) still ends what it started.
    if (m_started)
        Finish();
}

const ImageFileDigests& RecordedUpdate::Read(const std::string& file)
{
    m_file = file;
    // A file that gives no image is refused when the update starts, by m_loadError.
    [[maybe_unused]] const bool loaded = ReadImageFileOnce(file, &m_read, &m_loadError);
    m_digests = DigestImageFileRead(m_read);
    // The signature is checked on the bytes that were read and are written; a refusal is kept in
    // m_admissionError and said before the update starts.
    [[maybe_unused]] const bool admitted = AdmitImageRead(file, m_read, m_digests.file.value_or(""),
                                                          m_settings.admission, &m_admission, &m_admissionError);
    m_gaveImage = GivesImage(m_read.image);
    if (const SignatureFacts* signature = ValidSignature())
        m_history.SetSignature({signature->keyId, signature->keyComment, signature->trustedComment});
    // Only the decoded image is needed from here on.
    m_read.fileBytes.clear();
    m_read.fileBytes.shrink_to_fit();
    return m_digests;
}

bool RecordedUpdate::Sha256Matches(Message* refusal) const
{
    const std::string& wanted = m_settings.wantedSha256;
    if (wanted.empty())
        return true;
    if (!m_digests.file) {
        *refusal = MessageWith(kFormatSha256Unreadable, m_file);
        return false;
    }
    std::string lower = wanted;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == *m_digests.file)
        return true;
    *refusal = MessageWith(kFormatSha256Differs, m_file, *m_digests.file, wanted);
    return false;
}

bool RecordedUpdate::Admitted(Message* refusal) const
{
    if (m_admissionError.kind == AdmissionRefusal::None)
        return true;
    *refusal = AdmissionRefusalLine(m_file, m_admissionError);
    return false;
}

const SignatureFacts* RecordedUpdate::ValidSignature() const
{
    // A signature is named only for an image the update takes: a valid signature of bytes that
    // are no image (a 64-byte file that is another file's hash, say) signs nothing installed.
    return m_admission.signature.valid && m_gaveImage ? &m_admission.signature : nullptr;
}

std::string RecordedUpdate::SignatureKeyId() const
{
    const SignatureFacts* signature = ValidSignature();
    return signature ? signature->keyId : std::string();
}

void RecordedUpdate::EndBeforeStart(OutcomeClass outcome, const char* errorCode, const Message& line)
{
    if (m_settings.dryRun)
        return;
    m_history.Begin(m_file, m_digests.file.value_or(""));
    UpdateOutcome ended{.outcome = outcome};
    ended.lastError = EnglishText(line);
    m_history.End(ended, errorCode, false);
    Journal(outcome, ended, errorCode);
}

void RecordedUpdate::Refuse(const char* errorCode, const Message& line)
{
    EndBeforeStart(OutcomeClass::Refused, errorCode, line);
}

void RecordedUpdate::FailUnread(const std::string& file, const char* errorCode, const Message& line)
{
    m_file = file;
    EndBeforeStart(OutcomeClass::Failed, errorCode, line);
}

void RecordedUpdate::RefuseEachUnread(const std::string& file, const char* errorCode, const Message& line)
{
    m_file = file;
    RefuseEach(errorCode, line);
}

void RecordedUpdate::RefuseEach(const char* errorCode, const Message& line)
{
    if (m_settings.dryRun)
        return;
    // Counted without opening any adapter, and without a word where the library cannot count.
    std::uint32_t count = 0;
    OpenError error;
    if (!OpenDriverLibrary(count, &error))
        count = 0;
    CloseDriverLibrary();
    if (count == 0) {
        Refuse(errorCode, line);
        return;
    }
    const std::uint32_t chosen = AdapterIndex();
    for (std::uint32_t index = 0; index < std::min(count, kMaxRefusedAdapters); ++index) {
        SetAdapterIndex(index);
        m_journalled = false;
        Refuse(errorCode, line);
    }
    SetAdapterIndex(chosen);
}

void RecordedUpdate::RefuseUnread(const std::string& file, const char* errorCode, const Message& line)
{
    m_file = file;
    Refuse(errorCode, line);
}

RecordedStart RecordedUpdate::Start(UpdateView& view, const std::function<void()>& beforeUpdate)
{
    if (!m_settings.dryRun)
        m_history.Begin(m_file, m_digests.file.value_or(""));
    m_update.SetDryRun(m_settings.dryRun);
    // The update digests the image it builds from the bytes read here: the one written.
    m_update.SetImageDigest(Sha256Hex);
    if (m_loadError.kind != ImageFileError::None) {
        NameImageInCallLog(m_file, m_digests.file.value_or(""), m_digests.fileSize, SignatureKeyId());
        // Refused before the adapter is opened: the load's lines and its result, and no record.
        if (beforeUpdate && LoadedDriverApi())
            beforeUpdate();
        // It fails, as it must: its view says why the file gave no image.
        [[maybe_unused]] const bool started = m_update.Start(m_file, std::move(m_read.image), m_loadError, view);
        return RecordedStart::LoadFailed;
    }
    // A library that could not be loaded has no calls to keep.
    if (!m_settings.dryRun && (!m_settings.opensAdapter || LoadedDriverApi()))
        m_history.KeepCallRecord();
    // Named once the kept record is begun, so that its first line names the file too.
    NameImageInCallLog(m_file, m_digests.file.value_or(""), m_digests.fileSize, SignatureKeyId());
    if (m_settings.opensAdapter && !m_adapter.emplace(&m_adapterError).Held())
        return RecordedStart::AdapterFailed;
    if (m_settings.holdsSleep)
        m_update.SetWorkerHold(SleepHold([this](const Message& note) { m_update.Note(note); }));
    if (beforeUpdate)
        beforeUpdate();
    m_started = m_update.Start(m_file, std::move(m_read.image), m_loadError, view);
    return RecordedStart::Started;
}

void RecordedUpdate::AdapterNotOpened(const char* errorCode)
{
    m_history.End({}, errorCode, false);
    if (!m_settings.dryRun)
        Journal(OutcomeClass::Failed, {}, errorCode);
}

UpdateOutcome RecordedUpdate::Finish()
{
    UpdateOutcome outcome = m_started ? m_update.Finish() : m_update.LoadFailure();
    m_started = false;
    m_adapter.reset();
    // An older image the policy forbids is declined by the policy: the history names it.
    const InstallPolicy& policy = m_admission.policy;
    const std::optional<Message> byPolicy =
        OlderDeclinedByPolicy(outcome, m_settings.olderWanted && !policy.allowOlder ? policy.file : "");
    if (byPolicy)
        outcome.lastError = EnglishText(*byPolicy);
    // A run that never reached the adapter removes nothing.
    m_history.End(outcome, byPolicy ? std::string_view(kErrorPolicyRefused) : std::string_view(),
                  m_settings.prunesRecords && outcome.loaded);
    if (!m_settings.dryRun)
        Journal(outcome.outcome, outcome, byPolicy ? std::string_view(kErrorPolicyRefused) : std::string_view());
    return outcome;
}

void RecordedUpdate::Interrupted()
{
    m_history.EndInterrupted();
    if (!m_settings.dryRun)
        Journal(OutcomeClass::Interrupted, {});
}

void RecordedUpdate::Journal(OutcomeClass outcome, const UpdateOutcome& ended, std::string_view errorCode)
{
    if (m_journalled.exchange(true))
        return;
    JournalEntry entry;
    entry.program = program_invocation_short_name;
    entry.adapter = AdapterIndex();
    entry.outcome = outcome;
    entry.versionBefore = ended.previousVersion;
    entry.versionAfter = ended.VersionAfter();
    entry.imageSha256 = m_digests.file.value_or("");
    entry.callRecord = m_history.CallRecord();
    entry.error = ended.lastError;
    entry.errorCode = errorCode;
    if (const SignatureFacts* signature = ValidSignature()) {
        entry.signerKeyId = signature->keyId;
        entry.signerComment = signature->trustedComment;
    }
    const HistoryUser user = InvokingUser();
    entry.uid = user.uid;
    entry.userName = user.name;
    // Where no journal runs (a container, a build machine), nothing is said: the history holds it.
    // A journal that does not answer is said, once, and costs nothing but the entry.
    std::string reason;
    bool unanswered = false;
    if (!SendJournalEntry(entry, &unanswered, &reason) && unanswered) {
        const std::string line =
            TranslateFormat(kFormatJournalUnanswered, std::to_string(kJournalSendBound.count())) + "\n";
        WriteLastWords(STDERR_FILENO, line.data(), line.size());
    }
}
