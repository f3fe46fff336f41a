/*
 * Starts the call log through StartCallLog and, when that fails, sorts the failure by its clash
 * kind. A clash becomes Refused with a translatable line naming the program; a failure without a
 * clash becomes NotOpened with the system's reason.
 */
#include "program/call_log_start.h"

#include "device/call_log.h"
#include "sys/terminal_text.h"

CallLogStartResult StartNamedCallLog(const char* program, const std::string& path,
                                     const std::vector<std::string>& others)
{
    CallLogStartResult start;
    LogOutputError error;
    if (StartCallLog(path, others, &error))
        return start;
    // The path, like the clashing file's name, passes through TerminalSafe before it can appear in
    // a printed line.
    const std::string log = TerminalSafe(path);
    switch (error.clash) {
    case LogClash::OtherFile:
        start.result = CallLogStart::Refused;
        start.refusal =
            MessageWith(kFormatCallLogIsOtherFile, std::string(program), log, TerminalSafe(error.clashingWith));
        return start;
    case LogClash::ForeignContents:
        start.result = CallLogStart::Refused;
        start.refusal = MessageWith(kFormatCallLogNotALog, std::string(program), log);
        return start;
    case LogClash::None:
        break;
    }
    // No clash was recorded, so the file itself could not be made, and its reason is passed on as
    // given.
    start.result = CallLogStart::NotOpened;
    start.reason = error.reason;
    return start;
}
