#include "signing/install_policy.h"

#include "signing/bounded_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <string_view>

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
    return file + ":" + std::to_string(where.begin.line);
}

// Digits, with at most one full stop between digits: the form of an image's version.
bool IsVersionText(std::string_view text)
{
    const std::size_t point = text.find('.');
    const auto digits = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (point == std::string_view::npos)
        return digits(text);
    return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

bool IsSha256Text(std::string_view text)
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

bool ReadApproved(const std::string& file, const toml::node& node, InstallPolicy* policy, std::string* err)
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
        approved.push_back(Lower(*digest));
    }
    policy->approvedSha256 = std::move(approved);
    return true;
}

bool ReadBool(const std::string& file, const toml::node& node, std::string_view key, bool* value, std::string* err)
{
    const std::optional<bool> read = node.value_exact<bool>();
    if (!read) {
        *err = At(file, node.source()) + ": " + std::string(key) + " is not true or false";
        return false;
    }
    *value = *read;
    return true;
}

bool ReadTable(const std::string& file, const toml::table& table, InstallPolicy* policy, std::string* err)
{
    for (const auto& [key, node] : table) {
        const std::string_view name = key.str();
        if (name == kRequireSignature) {
            if (!ReadBool(file, node, name, &policy->requireSignature, err))
                return false;
        } else if (name == kAllowOlder) {
            if (!ReadBool(file, node, name, &policy->allowOlder, err))
                return false;
        } else if (name == kMinimumVersion) {
            const std::optional<std::string> version = node.value_exact<std::string>();
            if (!version || !IsVersionText(*version)) {
                *err = At(file, node.source()) + ": minimum-version is not a version such as \"1.2\"";
                return false;
            }
            policy->minimumVersion = *version;
        } else if (name == kApprovedSha256) {
            if (!ReadApproved(file, node, policy, err))
                return false;
        } else if (name == kCatalogue || name == kCatalogueName) {
            const std::optional<std::string> text = node.value_exact<std::string>();
            if (!text || text->empty()) {
                *err = At(file, node.source()) + ": " + std::string(name) + " is not a string that is not empty";
                return false;
            }
            (name == kCatalogue ? policy->catalogue : policy->catalogueName) = *text;
        } else {
            // A misspelt rule must not be a rule silently not kept.
            *err = At(file, key.source()) + ": unknown key '" + std::string(name) + "'";
            return false;
        }
    }
    return true;
}

} // namespace

bool ReadInstallPolicy(const std::string& file, InstallPolicy* policy, std::string* err)
{
    *policy = InstallPolicy();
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
    toml::table table;
    try {
        table = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
        *err = At(file, error.source()) + ": " + std::string(error.description());
        return false;
    }
    return ReadTable(file, table, policy, err);
}
