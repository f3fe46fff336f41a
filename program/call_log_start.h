#pragma once
// The call log a command line names, started alike by both programs: a log that would take the
// place of a file the command names, or overwrite a file that holds no call log, is refused.
#include "i18n/message.h"

#include <string>
#include <vector>

enum class CallLogStart {
    Started,
    Refused,   // would overwrite another file: a usage error, nothing was done
    NotOpened, // the file cannot be made: reason holds why
};

struct CallLogStartResult {
    CallLogStart result = CallLogStart::Started;
    // Refused: the line that says why, with the program's name; NotOpened: the system's reason.
    Message refusal;
    std::string reason;
};

// UI thread, before the adapter is opened. others: the files the command reads or writes.
[[nodiscard]] CallLogStartResult StartNamedCallLog(const char* program, const std::string& path,
                                                   const std::vector<std::string>& others);
