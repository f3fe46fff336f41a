#pragma once
// VelFlash's own entries of the system journal (those of its message IDs), for the report.
#include <cstddef>
#include <ctime>
#include <string>

// How far back the report looks, and how many entries it takes at most (the newest).
inline constexpr std::time_t kJournalExcerptSeconds = 30 * 24 * 60 * 60;
inline constexpr std::size_t kJournalExcerptEntries = 1000;

// The entries since the given time, oldest first, each one JSON object on a line: its time (UTC),
// host, user, program and the entry's own fields. False with the reason when the journal cannot
// be opened or read; a machine without journal files gives none.
[[nodiscard]] bool ReadJournalExcerpt(std::time_t since, std::size_t maxEntries, std::string* lines, std::size_t* count,
                                      std::string* err);
