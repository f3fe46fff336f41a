#pragma once
// How one update ended, as the update itself decided it.
#include <cstdint>
#include <string>
#include <vector>

// What became of the adapter, in one word a program can act on.
enum class OutcomeClass {
    Updated,        // the new image is current at the end
    AlreadyCurrent, // the adapter already held this image; nothing was written
    Declined,       // a question was answered No; nothing was written
    Cancelled,      // Cancel ended the update before the new image became current
    Failed,         // anything else: a load error, a refused check, a failed write
    WouldUpdate,    // a dry run whose checks all passed: the real update would go ahead
    Unconfirmed,    // the new image is committed, but the flash could not be read to confirm it is current
    // Set by the recorded update, never by the update itself:
    Refused,     // a check of the file (its digest, signature or the install policy) refused it; nothing was opened
    Interrupted, // a second signal ended the program while the update still ran
};

struct UpdateOutcome {
    OutcomeClass outcome = OutcomeClass::Failed;
    bool loaded = false;            // the image file was loaded: the update itself ran
    bool committed = false;         // the new image's first byte was written and read back
    bool newImageCurrent = false;   // at the end the new image is the one the adapter starts
    bool cancelled = false;         // Cancel came, while the update ran or as the way its view was closed
    bool flashWritten = false;      // an erase or program call was made
    bool dryRun = false;            // the update stopped before its first change to the adapter
    std::string lastError{};        // the last error line of the update or of its load; empty if none
    std::string newVersion{};       // the new image's version, once the update has read it
    std::string previousVersion{};  // the current image's version, once the checks have found it
    std::string afterVersion{};     // the version the adapter starts at the end; empty when unknown
    std::uint32_t targetSlot = 0;   // where the new image goes; 0 until the checks found it
    std::uint32_t eraseSlot = 0;    // the slot whose image is erased after the commit; 0 for none
    std::uint32_t previousSlot = 0; // where the current image was found; 0 until the checks found it
    // Where a loader that checks header and tag block only starts another image than the current
    // one (an image ahead of it whose checksum trailer does not match): its version and slot.
    std::string headerOnlyVersion{};
    std::uint32_t headerOnlySlot = 0;
    // Every slot whose image, started before the update by either kind of loader, the update
    // erases: the target slot's, before the write, then eraseSlot's, after the commit.
    std::vector<std::uint32_t> eraseSlots{};
    bool chipRead = false; // the flash chip's identification was read
    std::uint8_t chipManufacturer = 0;
    std::uint8_t chipDevice = 0;
    std::string loaderVersion{}; // the loader's version, once the checks have read it
    // The digest of the image as the update writes it (header, body, trailer), once the image is
    // built; empty without one (no digest function was given, or the file held no valid image).
    std::string imageSha256{};

    // The verdict of the final message: the update reached its end and nobody cancelled it.
    [[nodiscard]] bool Succeeded() const { return newImageCurrent && !cancelled; }
    // The update changed the flash but ended before its commit byte was written and read back
    // (Cancel, a refused or failed erase, write or read-back): every change lay in the target
    // slot, and the image the adapter ran is whole. A commit that may have landed is Unconfirmed.
    [[nodiscard]] bool StoppedBeforeCommit() const
    {
        return flashWritten && !committed && (outcome == OutcomeClass::Cancelled || outcome == OutcomeClass::Failed);
    }
    // The version the adapter starts at the end, as far as the update knows it; empty when unknown.
    const std::string& VersionAfter() const { return afterVersion; }
};
