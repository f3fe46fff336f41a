#pragma once
// What velflash and velflash-cli say, word for word alike, about the adapter and the call log
// their command lines name: the usage errors (English, as options are), and why the adapter
// chosen cannot be opened (marked for translation).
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
