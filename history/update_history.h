#pragma once
// What is kept of each update for its history: a call record kept in the state folder while it
// runs, and one line in the history file at its end. Neither changes the update: a history or
// record that cannot be written is said once on standard error.
#include "history/history_record.h"
#include "i18n/mark.h"
#include "update/update_outcome.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The lines said, each distinct failure once, when the history or the kept call record cannot be
// written: the program's name, then the reason, which names the file.
inline constexpr const char* kFormatHistoryNotWritten = N_("%s: cannot write the update history: %s");
inline constexpr const char* kFormatCallRecordNotKept = N_("%s: cannot keep the call record: %s");
// The user the program runs for: its real user ID and that user's name.
HistoryUser InvokingUser();

class UpdateHistory {
public:
    // UI thread, first: notes the start and the image file with the SHA-256 of the bytes read.
    void Begin(const std::string& imageFile, const std::string& imageSha256);
    // UI thread: the image file's valid signature, named in the line.
    void SetSignature(HistorySignature signature) { m_signature = std::move(signature); }
    // UI thread, before the adapter is opened: the calls from here on are kept in a record.
    void KeepCallRecord();
    // UI thread, after the adapter is closed: names the kept record by the outcome, appends the
    // update's line, finishes the record and, when prune is set, removes the records that need not
    // stay (never this one). errorCode: why the command failed before the update ran.
    void End(const UpdateOutcome& outcome, std::string_view errorCode = {}, bool prune = true);
    // Any thread but the worker's, as the program ends at once while the worker still runs: the
    // line says interrupted and names the record, which is left as the worker wrote it.
    void EndInterrupted();
    // The kept record's path, or empty when none is kept.
    const std::string& CallRecord() const { return m_callRecord; }

private:
    // Renames the kept record for the outcome; the path it then has.
    void NameRecordFor(OutcomeClass outcome);
    void Append(const std::string& line, bool prune);

    std::string m_imageFile;
    std::string m_imageSha256;
    std::optional<HistorySignature> m_signature;
    std::string m_folder;
    std::string m_callRecord;
    std::string m_time;
    std::time_t m_began = 0;
    std::chrono::steady_clock::time_point m_start{};
    bool m_begun = false;
};

// update --all's parent, after all its children ended: removes the records that need not stay.
void PruneCallRecords();
