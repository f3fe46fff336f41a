#pragma once
// A log of what was said to the adapter, for support and for replaying: a first line that names
// the format and the session, then one line per driver call, in call order (see call_record.h).
// Lines of the program's own (status lines, questions and answers) go in between, beginning
// with '#' and then the time.
#include "device/call_record.h"

#include <string>

// UI thread, before the adapter is opened. Creates (or empties) the file and puts a logging
// layer over the driver table, loading libVelDll.so when no table is installed (a library that
// cannot be loaded leaves nothing to log). False, with the reason in error, when the file
// cannot be created.
bool StartCallLog(const std::string& path, std::string& error);
// Any thread. A '#' line; a text's line feeds are written as \n. Nothing without a log.
void LogCallNote(const std::string& text);
// Any thread. True while a log is being written.
bool CallLogActive();
// UI thread. The image file the next update takes: named in the first line when no line has been
// written yet, else in a '#' line. Nothing without a log.
void SetCallLogImage(const CallRecordImage& image);
// UI thread, after the adapter is closed. Writes out what is buffered, closes the file and
// takes the logging layer away.
void StopCallLog();
