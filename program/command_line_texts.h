#pragma once
// What velflash and velflash-cli say, word for word alike, about the adapter and the call log
// their command lines name: the usage errors (English, as options are), and why the adapter
// chosen cannot be opened (marked for translation).
#include "device/adapter.h"
#include "i18n/mark.h"
#include "i18n/message.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kUsageLogNeedsFile = "--log takes a file name";

// text: the --adapter value that ParseAdapterIndex refused.
inline std::string AdapterIndexUsageError(std::string_view text)
{
    return "--adapter takes an adapter index (0, 1, ...), not '" + std::string(text) + "'";
}

inline constexpr const char* kTextNoAdapter = N_("No adapter is attached.");
inline constexpr const char* kFormatNoSuchAdapter =
    N_("There is no adapter %s: the driver library counts %s adapter (0 to %s).");
inline constexpr const char* kFormatNoSuchAdapters =
    N_("There is no adapter %s: the driver library counts %s adapters (0 to %s).");

// The line for an adapter index that is not below the count. count is at least 1: without any
// adapter, opening fails before an index is looked at.
inline Message DescribeNoSuchAdapter(std::uint32_t index, std::uint32_t count)
{
    return MessageWith(count == 1 ? kFormatNoSuchAdapter : kFormatNoSuchAdapters, std::to_string(index),
                       std::to_string(count), std::to_string(count - 1));
}

// The second line when another program holds the adapter.
inline constexpr const char* kTextAdapterBusy = N_("The adapter is in use by another program.");
// TRANSLATORS: the second %s is the driver call, its result and the library's own words, in English.
inline constexpr const char* kFormatAdapterRefused = N_("Adapter %s could not be opened: %s");
// TRANSLATORS: %s is the driver call, its result and the library's own words, in English.
inline constexpr const char* kFormatLibraryRefused = N_("The driver library could not be opened: %s");

// Why the chosen adapter could not be opened, as both programs say it below the driver failure
// line; empty when there was no failure.
inline Message DescribeOpenFailure(const OpenError& error)
{
    switch (error.failure) {
    case OpenFailure::AdapterBusy:
        return kTextAdapterBusy;
    case OpenFailure::LibraryUnavailable:
        return Message("%s", {MessageArg{error.detail}});
    case OpenFailure::NoAdapter:
        return kTextNoAdapter;
    case OpenFailure::IndexOutOfRange:
        return DescribeNoSuchAdapter(AdapterIndex(), AdapterCount());
    case OpenFailure::OpenRefused:
        return MessageWith(kFormatLibraryRefused, error.detail);
    case OpenFailure::NoHandle:
        return MessageWith(kFormatAdapterRefused, std::to_string(AdapterIndex()), error.detail);
    case OpenFailure::None:
        break;
    }
    return {};
}
