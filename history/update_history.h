#pragma once
// What both programs do around each update for its history: before it, a call record kept in
// the state folder (the last few stay); after it, one line in the history file. Neither changes
// the update: a history or record that cannot be written is said once on standard error.
#include "i18n/mark.h"
#include "update/update_outcome.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// How many kept call records stay in the state folder; older ones are removed.
inline constexpr std::size_t kKeptCallRecords = 5;
// The kept records' folder inside the state folder.
inline constexpr const char* kCallRecordFolder = "call-records";

// The line said once when the history or the kept record cannot be written: the program's name,
// the file and the reason.
inline constexpr const char* kFormatHistoryNotWritten = N_("%s: cannot write the update history %s: %s");

class UpdateHistory {
public:
    // UI thread, before the update loads its image: notes the start, the image file with the
    // SHA-256 it had then (empty when it could not be read) and begins the kept record.
    void Begin(const std::string& imageFile, const std::string& imageSha256);
    // UI thread, after the adapter is closed: ends the kept record and appends the update's line.
    // errorCode: why the command failed before the update ran (the driver could not be opened).
    void End(const UpdateOutcome& outcome, std::string_view errorCode = {});
    // The kept record's path, or empty when none is kept.
    const std::string& CallRecord() const { return m_callRecord; }

private:
    std::string m_imageFile;
    std::string m_imageSha256;
    std::string m_folder;
    std::string m_callRecord;
    std::string m_time;
    std::chrono::steady_clock::time_point m_start{};
    bool m_begun = false;
};

// The folder's kept call records, oldest first (by name, which begins with the time).
std::vector<std::string> KeptCallRecords(const std::string& stateFolder);
