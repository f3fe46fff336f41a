#pragma once
// The entry each update leaves in the system journal: one structured message per update, with a
// message ID of its own for each outcome (so that journalctl -x explains it from the catalogue
// the package installs) and the fields an administrator filters a fleet's logs by.
#include "update/update_outcome.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The fields every entry carries, beside MESSAGE, MESSAGE_ID, PRIORITY and SYSLOG_IDENTIFIER.
inline constexpr const char* kJournalFieldAdapter = "VELFLASH_ADAPTER";
inline constexpr const char* kJournalFieldVersionBefore = "VELFLASH_VERSION_BEFORE";
inline constexpr const char* kJournalFieldVersionAfter = "VELFLASH_VERSION_AFTER";
inline constexpr const char* kJournalFieldOutcome = "VELFLASH_OUTCOME";
inline constexpr const char* kJournalFieldImageSha256 = "VELFLASH_IMAGE_SHA256";
inline constexpr const char* kJournalFieldCallRecord = "VELFLASH_CALL_RECORD";
// The update's last error line, present when there is one.
inline constexpr const char* kJournalFieldError = "VELFLASH_ERROR";
// Why the command refused or failed before the update ran, as its JSON names it; present when known.
inline constexpr const char* kJournalFieldErrorCode = "VELFLASH_ERROR_CODE";
// The key ID of the image file's valid signature, and the comment it signs; present for a signed file.
inline constexpr const char* kJournalFieldSigner = "VELFLASH_SIGNER";
inline constexpr const char* kJournalFieldSignerComment = "VELFLASH_SIGNER_COMMENT";
// Who ran the update: the real user ID, and the user's name where one is known.
inline constexpr const char* kJournalFieldUserId = "VELFLASH_USER_ID";
inline constexpr const char* kJournalFieldUser = "VELFLASH_USER";

// An outcome, its message ID (32 lowercase hex digits, as the catalogue names it) and its syslog
// priority.
struct JournalOutcome {
    OutcomeClass outcome;
    const char* messageId;
    int priority;
};
// Every outcome an entry is sent for: a dry run's would-update leaves no entry, as it leaves no
// history line.
extern const JournalOutcome kJournalOutcomes[8];

// The outcome's row; null for would-update, which has none.
const JournalOutcome* JournalOutcomeFor(OutcomeClass outcome);

struct JournalEntry {
    std::string program;
    std::uint32_t adapter = 0;
    OutcomeClass outcome = OutcomeClass::Failed;
    std::string versionBefore;
    std::string versionAfter;
    std::string imageSha256;
    std::string callRecord;
    std::string error;
    std::string errorCode; // the JSON error code of a refusal or of a failure before the update ran
    std::string signerKeyId;
    std::string signerComment; // the signature's trusted comment
    std::uint32_t uid = 0;
    std::optional<std::string> userName;
};

// The entry's fields as the journal takes them, "NAME=value" each, MESSAGE first; none for an
// outcome that has no row.
std::vector<std::string> JournalFields(const JournalEntry& entry);
// How long the program waits for the journal to take an entry: a journal that does not read its
// socket costs the entry, never the update's end.
inline constexpr std::chrono::milliseconds kJournalSendBound{500};

// Sends the entry to the journal, waiting at most kJournalSendBound; false with the reason when
// it could not be sent (as where no journal runs, which the programs say nothing about) or
// *unanswered when the journal did not take it within the bound. The send goes on in a thread
// of its own that nothing waits for, so that a journal that never reads cannot hold the program.
[[nodiscard]] bool SendJournalEntry(const JournalEntry& entry, bool* unanswered, std::string* err);
