#pragma once
// A log of what was said to the adapter, for support and for replaying: a first line that names
// the format and the session, then one line per driver call, in call order (see call_record.h).
// Lines of the program's own (status lines, questions and answers) go in between, beginning
// with '#' and then the time.
#include "device/call_record.h"
#include "i18n/mark.h"
#include "sys/output_target.h"

#include <memory>
#include <string>
#include <vector>

// Each line is written to the file as it is made, so that a crash loses at most the call in
// progress. When a write fails, standard error says so once, the log stops there (at the end of
// its last whole line), and CallLogIncomplete() tells the program to say so at the end; what is
// logged goes on as if nothing had happened.

// The line a command ends with when its call log could not be written whole.
inline constexpr const char* kTextCallLogIncomplete =
    "The call log is incomplete: writing it failed, and the calls after that are missing.";

// The lines of a refused log, for both programs: the program's name, the log, the other file.
inline constexpr const char* kFormatCallLogIsOtherFile =
    N_("%s: refusing the call log %s: it is the same file as %s, which the log would overwrite");
inline constexpr const char* kFormatCallLogNotALog =
    N_("%s: refusing the call log %s: the file exists and does not hold a call log, so it is left as it is");

// A call log that writes nothing yet, for a new DriverSession.
struct CallLog;
std::shared_ptr<CallLog> NewCallLogState();

// UI thread, before the adapter is opened. Creates (or empties) the file and puts a logging
// layer over the driver table, loading libVelDll.so when no table is installed (a library that
// cannot be loaded leaves nothing to log). The file is opened without waiting and must be a
// regular file or /dev/null. An existing file is emptied only when it is none of others (the
// files the command names) and is empty or holds a call record; otherwise the file is left as it
// was. False, with the clash or the reason in *err, when it cannot be opened or is refused.
[[nodiscard]] bool StartCallLog(const std::string& path, const std::vector<std::string>& others, LogOutputError* err);
// Any thread. A '#' line; a text's line feeds are written as \n, its other control characters
// and backslashes escaped as on a terminal. Nothing without a log.
void LogCallNote(const std::string& text);
// Any thread. True while a log is being written.
[[nodiscard]] bool CallLogActive();
// UI thread. The image file the next update takes: named in the first line when no line has been
// written yet, else in a '#' line. Nothing without a log.
void SetCallLogImage(const CallRecordImage& image);
// UI thread, before an update. Writes the same lines to a second, new file as well (created,
// never overwritten, mode 0600), started by itself or beside the log StartCallLog began; an
// earlier kept record is closed first. False with the reason in *err when it cannot be made.
[[nodiscard]] bool KeepCallRecord(const std::string& path, std::string* err);
// UI thread, after the update. Closes the kept record; the layer stays while the log goes on.
void EndKeptCallRecord();
// UI thread, after the adapter is closed. Closes the files and takes the logging layer away.
void StopCallLog();
// Any thread. True once a line of the log could not be written.
[[nodiscard]] bool CallLogIncomplete();
