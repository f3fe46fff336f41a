#pragma once
// The call records kept in the state folder's call-records/: their names, and which of them go.
// A record's name says when its update began, on which adapter, and, once the update ended, how:
// "20261213T183000Z-adapter0-4242-1.log" while it runs, "…-1-failed.log" after.
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The kept records' folder inside the state folder.
inline constexpr const char* kCallRecordFolder = "call-records";
// Per adapter, the newest records that always stay, whatever their updates' outcomes.
inline constexpr std::size_t kKeptCallRecords = 5;
// Older records stay this long when their update did not end with the new image current.
inline constexpr std::time_t kKeptTroubleSeconds = 30 * 24 * 60 * 60;
// What all the records kept for trouble may take together; past it the oldest of them go.
inline constexpr std::uint64_t kKeptTroubleBytes = 50ull * 1024 * 1024;

struct KeptRecordName {
    std::time_t began = 0;
    std::uint32_t adapter = 0;
    // The outcome word the update ended with; empty while it runs (or when it never ended).
    std::string outcome;
};

// The name of the record of an update that begins at the given time; unique within the process
// and, with the process's ID in it, among the adapters of update --all.
std::string NewKeptRecordName(std::time_t began, std::uint32_t adapter);
// The same record's name once its update ended with the given outcome word.
std::string EndedKeptRecordName(const std::string& name, std::string_view outcome);
// What a name of the program's own says, in *parsed; false with why in *err for any other name.
[[nodiscard]] bool ParseKeptRecordName(std::string_view name, KeptRecordName* parsed, std::string* err);

struct KeptRecord {
    std::string name;
    KeptRecordName parsed;
    std::uint64_t bytes = 0;
};
// Of the given records, the names to remove at time now: per adapter all but the newest
// kKeptCallRecords, except the records of updates that did not end with the new image current
// (or have not ended) from the last kKeptTroubleSeconds, of which the oldest go only past
// kKeptTroubleBytes. Never one named in spared.
std::vector<std::string> RecordsToPrune(std::vector<KeptRecord> records, std::time_t now,
                                        const std::set<std::string>& spared);

// The state folder's kept records, oldest first: regular files of the program's own naming only.
std::vector<KeptRecord> ListKeptRecords(const std::string& stateFolder);
// Removes what RecordsToPrune picks, each a regular file of the program's own naming, found
// without following a symbolic link. The caller holds the history's lock.
void PruneKeptRecords(const std::string& stateFolder, const std::set<std::string>& spared);
