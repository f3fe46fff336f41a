/*
 * Reads the TOML install policy into an InstallPolicy. ReadInstallPolicy reads the file within its
 * bound, and ParseInstallPolicy bounds its nesting and parses it. ReadTable then sends each
 * top-level key to its reader and gathers every failure with its line, and Listed orders them by
 * line. Each reader checks type and form exactly and writes its field only when the value is
 * accepted. Fields from keys already read stay set even when the table as a whole fails.
 */
#include "signing/install_policy.h"

#include "signing/bounded_file.h"
#include "signing/toml_nesting.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kRequireSignature = "require-signature";
constexpr std::string_view kMinimumVersion = "minimum-version";
constexpr std::string_view kApprovedSha256 = "approved-sha256";
constexpr std::string_view kAllowOlder = "allow-older";
constexpr std::string_view kCatalogue = "catalogue";
constexpr std::string_view kCatalogueName = "catalogue-name";
constexpr std::size_t kSha256HexDigits = 64;

std::string At(const std::string& file, const toml::source_region& where)
{
    // Errors name the first line of the node, as "velflash.conf:3".
    return file + ":" + std::to_string(where.begin.line);
}

// Digits, with at most one full stop between digits: the form of an image's version.
[[nodiscard]] bool IsVersionText(std::string_view text)
{
    const std::size_t point = text.find('.');
    const auto digits = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (point == std::string_view::npos)
        return digits(text);
    // Only the first full stop splits: "1.2" passes, while "1.", ".2" and "1.2.3" fail because a
    // part is empty or holds a stop.
    return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

// Whether the version is one an image's version can be compared with: a number a double holds.
[[nodiscard]] bool VersionInRange(std::string_view text)
{
    double value = 0;
    // from_chars reports a value too large for a double as out of range, so the error code is not
    // errc() and the version is refused.
    return std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed).ec == std::errc();
}

// Each error of the file with its line, so that all of them are listed in the file's order.
using PolicyErrors = std::vector<std::pair<std::size_t, std::string>>;

std::string Listed(PolicyErrors errors)
{
    // The stable sort orders by line whatever order the table yields its keys, and keeps errors on
    // one line in the order they were found.
    std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [line, error] : errors)
        text += (text.empty() ? "" : "; ") + error;
    return text;
}

[[nodiscard]] bool IsSha256Text(std::string_view text)
{
    return text.size() == kSha256HexDigits
           && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

[[nodiscard]] bool ReadApproved(const std::string& file, const toml::node& node, InstallPolicy* policy,
                                std::string* err)
{
    const toml::array* list = node.as_array();
    if (!list) {
        *err = At(file, node.source()) + ": approved-sha256 is not a list";
        return false;
    }
    std::vector<std::string> approved;
    for (const toml::node& item : *list) {
        const std::optional<std::string> digest = item.value_exact<std::string>();
        if (!digest || !IsSha256Text(*digest)) {
            *err = At(file, item.source()) + ": approved-sha256 holds an item that is not 64 hex digits";
            return false;
        }
        // Hex digits are stored lower case, to match the lower-case digest of the request when
        // they are compared.
        approved.push_back(Lower(*digest));
    }
    // An empty list is accepted and stored, leaving no digest that can match.
    policy->approvedSha256 = std::move(approved);
    return true;
}

[[nodiscard]] bool ReadBool(const std::string& file, const toml::node& node, std::string_view key, bool* value,
                            std::string* err)
{
    // value_exact takes only a TOML boolean; the string "true" or the number 1 is refused.
    const std::optional<bool> read = node.value_exact<bool>();
    if (!read) {
        *err = At(file, node.source()) + ": " + std::string(key) + " is not true or false";
        return false;
    }
    *value = *read;
    return true;
}

[[nodiscard]] bool ReadMinimumVersion(const std::string& file, const toml::node& node, InstallPolicy* policy,
                                      std::string* err)
{
    const std::optional<std::string> version = node.value_exact<std::string>();
    if (!version || !IsVersionText(*version)) {
        *err = At(file, node.source()) + ": minimum-version is not a version such as \"1.2\"";
        return false;
    }
    // A floor too large to compare would read as 0 and admit every image.
    if (!VersionInRange(*version)) {
        *err = At(file, node.source()) + ": minimum-version is larger than any version an image can hold";
        return false;
    }
    policy->minimumVersion = *version;
    return true;
}

// Reads the catalogue's location or name: a string that is not empty.
[[nodiscard]] bool ReadCatalogueText(const std::string& file, const toml::node& node, std::string_view name,
                                     std::string* out, std::string* err)
{
    const std::optional<std::string> text = node.value_exact<std::string>();
    // An empty string is refused along with any value that is not a string.
    if (!text || text->empty()) {
        *err = At(file, node.source()) + ": " + std::string(name) + " is not a string that is not empty";
        return false;
    }
    *out = *text;
    return true;
}

// Reads every key, listing each error rather than stopping at the first.
[[nodiscard]] bool ReadTable(const std::string& file, const toml::table& table, InstallPolicy* policy, std::string* err)
{
    PolicyErrors errors;
    for (const auto& [key, node] : table) {
        const std::string_view name = key.str();
        std::string reason;
        bool read = true;
        if (name == kRequireSignature) {
            read = ReadBool(file, node, name, &policy->requireSignature, &reason);
        } else if (name == kAllowOlder) {
            read = ReadBool(file, node, name, &policy->allowOlder, &reason);
        } else if (name == kMinimumVersion) {
            read = ReadMinimumVersion(file, node, policy, &reason);
        } else if (name == kApprovedSha256) {
            read = ReadApproved(file, node, policy, &reason);
        } else if (name == kCatalogue) {
            read = ReadCatalogueText(file, node, name, &policy->catalogue, &reason);
        } else if (name == kCatalogueName) {
            read = ReadCatalogueText(file, node, name, &policy->catalogueName, &reason);
        } else {
            // A misspelt rule must not be a rule silently not kept.
            read = false;
            // The message names the key's own line, while the listing sorts it by its value's
            // line.
            reason = At(file, key.source()) + ": unknown key '" + std::string(name) + "'";
        }
        if (!read)
            errors.emplace_back(node.source().begin.line, std::move(reason));
    }
    if (errors.empty())
        return true;
    *err = Listed(std::move(errors));
    return false;
}

} // namespace

[[nodiscard]] bool ParseInstallPolicy(std::string_view text, const std::string& file, InstallPolicy* policy,
                                      std::string* err)
{
    // Bounded before the parser sees it: the parser recurses once for each level.
    if (std::size_t line = 0; !TomlNestingWithin(text, kMaxTomlNesting, &line)) {
        *err = file + ":" + std::to_string(line) + ": keys, tables or lists nest deeper than "
               + std::to_string(kMaxTomlNesting) + " levels";
        return false;
    }
    toml::table table;
    try {
        table = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
        *err = At(file, error.source()) + ": " + std::string(error.description());
        return false;
    }
    return ReadTable(file, table, policy, err);
}

[[nodiscard]] bool ReadInstallPolicy(const std::string& file, InstallPolicy* policy, std::string* err)
{
    *policy = InstallPolicy();
    // Set before reading so that every error, and a policy with no file, names the file looked
    // for.
    policy->file = file;
    std::string text;
    bool missing = false;
    std::string readErr;
    if (!ReadBoundedFile(file, kMaxPolicyFileBytes, &text, &missing, &readErr)) {
        if (missing)
            return true;
        *err = readErr;
        return false;
    }
    policy->present = true;
    return ParseInstallPolicy(text, file, policy, err);
}
