#pragma once
// The kept call records as files of the state folder's call-records/ folder: only regular files
// named as the programs name them count, so that pruning and the support bundle never touch a
// link, a folder or a file someone else put there.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A kept record's name: the UTC time, the adapter, the process and a count, as
// 20260131T120000Z-adapter0-1234-1.log.
bool IsCallRecordName(std::string_view name);

// The regular files of the folder open as folder that bear a record's name, oldest first (the
// name begins with the time). Symbolic links are not followed.
std::vector<std::string> CallRecordsIn(int folder);

// Removes the oldest of them so that at most keep remain; nothing else in the folder is touched.
void PruneCallRecordsIn(int folder, std::size_t keep);
