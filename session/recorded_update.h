#pragma once
// One update as both programs run it, with all that is kept of it: the image file read once and
// digested, the call log told which file it is, the history's line and kept call record, the
// machine held awake, and the adapter opened and closed when the front end does not hold it. The
// front ends show it through their UpdateView, wait for it their own way, and word its refusals.
#include "device/adapter.h"
#include "digest/sha256.h"
#include "history/update_history.h"
#include "i18n/message.h"
#include "image/image_file.h"
#include "session/image_admission_check.h"
#include "update/flash_update.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

// The JSON error code of a file whose SHA-256 is not the one asked for.
inline constexpr const char* kErrorSha256Mismatch = "sha256-mismatch";

struct RecordedUpdateSettings {
    bool dryRun = false;           // checks only: no history line, no kept record, nothing removed
    std::string wantedSha256;      // the file's SHA-256 must be this one (either case); empty: any file
    bool opensAdapter = true;      // false when the front end holds the adapter open already
    bool prunesRecords = true;     // false for a child of update --all, whose parent prunes once at the end
    bool holdsSleep = true;        // false for a child of update --all, whose parent holds the machine awake
    AdmissionSettings admission{}; // the signature and what the command line adds to the policy
    // An older image may be installed but for the policy (--allow-older, or a person who is
    // asked): its allow-older = false is then the reason one is declined, named in the history.
    bool olderWanted = false;
};

enum class RecordedStart {
    Started,       // the worker runs: the front end releases it, waits, then calls Finish
    LoadFailed,    // the file gave no image: its lines and Result went to the view; see Outcome
    AdapterFailed, // the adapter could not be opened: nothing was started
};

class RecordedUpdate {
public:
    RecordedUpdate(CFlashUpdate& update, RecordedUpdateSettings settings);
    ~RecordedUpdate();
    RecordedUpdate(const RecordedUpdate&) = delete;
    RecordedUpdate& operator=(const RecordedUpdate&) = delete;

    // UI thread, first: opens and reads the image file, once, and digests what was read.
    const ImageFileDigests& Read(const std::string& file);
    // Whether the file read is the one settings.wantedSha256 names (or none was named); false
    // with the line that refuses it in *refusal.
    [[nodiscard]] bool Sha256Matches(Message* refusal) const;
    // Why the signature or the install policy refuses the file read; kind None when neither does.
    const AdmissionError& AdmissionRefused() const { return m_admissionError; }
    // Whether the signature and the policy let the file read be installed; false with the line
    // that refuses it in *refusal.
    [[nodiscard]] bool Admitted(Message* refusal) const;
    // The signature and the policy found for the file read.
    const Admission& AdmissionFound() const { return m_admission; }
    // The valid signature of the file read, or null when it has none or the file gives no image.
    const SignatureFacts* ValidSignature() const;
    // UI thread, instead of Start: the run ends refused before the adapter was opened (errorCode
    // and the line say why): its history line, no record.
    void Refuse(const char* errorCode, const Message& line);
    // The same for a run that failed before it had a file to read because the driver library or
    // the adapter could not be read: a failure, not a refusal.
    void FailUnread(const std::string& file, const char* errorCode, const Message& line);
    // The same for a run refused before it had a file to read (the catalogue that names the file
    // was refused): file names where it was to come from.
    void RefuseUnread(const std::string& file, const char* errorCode, const Message& line);
    // The same for update --all: one history line and journal entry for each adapter the driver
    // library counts, as each would have been updated; one for the chosen adapter where it counts none.
    void RefuseEach(const char* errorCode, const Message& line);
    // RefuseEach for a run refused before it had a file to read (update --newest --all).
    void RefuseEachUnread(const std::string& file, const char* errorCode, const Message& line);
    // UI thread. Begins the history, opens the adapter (settings.opensAdapter) and starts the
    // update on the image read. beforeUpdate runs just before the update's first event, once the
    // adapter is open (or, for a file that gave no image, once the driver library is loaded).
    RecordedStart Start(UpdateView& view, const std::function<void()>& beforeUpdate = {});
    // After AdapterFailed: why the adapter could not be opened.
    const OpenError& AdapterError() const { return m_adapterError; }
    // UI thread, after AdapterFailed: the history line, with the code the front end gave the failure.
    void AdapterNotOpened(const char* errorCode);
    // UI thread, after Started and the front end's wait: the update's end, the adapter closed, the
    // history line. Also the outcome of LoadFailed.
    UpdateOutcome Finish();
    // Any thread but the worker's, as the program is about to end while the worker still runs.
    void Interrupted();

private:
    // The update's entry in the system journal, once, where its history line is written.
    void EndBeforeStart(OutcomeClass outcome, const char* errorCode, const Message& line);
    void Journal(OutcomeClass outcome, const UpdateOutcome& ended, std::string_view errorCode = {});
    std::string SignatureKeyId() const;

    CFlashUpdate& m_update;
    RecordedUpdateSettings m_settings;
    std::string m_file;
    ImageFileRead m_read;
    ImageLoadError m_loadError; // why m_read holds no image, when it holds none
    ImageFileDigests m_digests;
    Admission m_admission;
    AdmissionError m_admissionError;
    UpdateHistory m_history;
    OpenError m_adapterError;
    std::optional<AdapterGuard> m_adapter;
    bool m_started = false;
    bool m_gaveImage = false; // the file read gives an image the update takes
    std::atomic<bool> m_journalled{false};
};
