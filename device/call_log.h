#pragma once
// A log of what was said to the adapter, for support: one line per driver call, in call order,
// with the seconds since the log began, the call's name, and its arguments and result as
// key=value (numbers in C notation). Lines of the program's own (status lines, questions and
// answers) go in between, beginning with '#' and then the time.
#include <string>

// UI thread, before the adapter is opened. Creates (or empties) the file and puts a logging
// layer over the driver table, loading libVelDll.so when no table is installed (a library that
// cannot be loaded leaves nothing to log). False, with the reason in error, when the file
// cannot be created.
bool StartCallLog(const std::string& path, std::string& error);
// Any thread. A '#' line; a text's line feeds are written as \n. Nothing without a log.
void LogCallNote(const std::string& text);
// UI thread, after the adapter is closed. Writes out what is buffered, closes the file and
// takes the logging layer away.
void StopCallLog();
