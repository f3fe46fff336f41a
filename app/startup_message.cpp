#include "app/startup_message.h"

#include "i18n/i18n.h"
#include "platform/file_holders.h"
#include "program/command_line_texts.h"
#include "sys/terminal_text.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// Programs named for a busy adapter, at most; more are rarely at hand on one machine.
constexpr std::size_t kMostHolders = 3;

// TRANSLATORS: a program's name, then its process ID.
constexpr const char* kFormatHolder = N_("%s (process %s)");
// TRANSLATORS: one or more of "NAME (process ID)", separated by commas.
constexpr const char* kFormatHolders = N_("Programs that have the driver library loaded now: %s.");
constexpr const char* kTextBusyRetry = N_("Close the program that uses the adapter, then start VelFlash again.");
constexpr const char* kTextPermissionAdvice =
    N_("Your user may not open the adapter. Ask the administrator to add you to the group that the maker's udev "
       "rule names (such as plugdev), or for a rule that gives the logged-in user access (uaccess); then log in "
       "again and start VelFlash again.");

// The library's own words said that the system refused access (EACCES or EPERM). They are text
// from outside in English (strerror's), the only account of it the contract gives.
[[nodiscard]] bool AccessRefused(const OpenError& error)
{
    if (error.failure != OpenFailure::OpenRefused && error.failure != OpenFailure::NoHandle)
        return false;
    for (const int code : {EACCES, EPERM})
        if (const char* text = strerrordesc_np(code); text && error.detail.find(text) != std::string::npos)
            return true;
    return false;
}

// A name from the system, shown as plain text: control characters escaped.
std::string Shown(std::string_view text)
{
    return TerminalSafe(text);
}

std::string HolderLine(const std::string& driverLibrary)
{
    if (driverLibrary.empty())
        return {};
    std::string names;
    for (const FileHolder& holder : OtherProcessesHolding(driverLibrary, kMostHolders)) {
        if (!names.empty())
            names += ", ";
        names += TranslateFormat(kFormatHolder, Shown(holder.name), std::to_string(holder.pid));
    }
    return names.empty() ? std::string() : TranslateFormat(kFormatHolders, names);
}

} // namespace

std::string StartupFailureDetail(const OpenError& error, const std::string& driverLibrary)
{
    std::string detail = TranslateMessage(DescribeOpenFailure(error));
    const auto add = [&detail](const std::string& line) {
        if (!line.empty())
            detail += (detail.empty() ? "" : "\n") + line;
    };
    if (error.failure == OpenFailure::AdapterBusy) {
        add(HolderLine(driverLibrary));
        add(Translate(kTextBusyRetry));
    } else if (AccessRefused(error)) {
        add(Translate(kTextPermissionAdvice));
    }
    return detail;
}
