#pragma once
// The install policy an organisation states in velflash.conf (TOML): which images this computer's
// adapters take. Read strictly: an unknown key, a value of the wrong type or form, or a file that
// is no TOML is refused with the file, the line and the reason, and then every update is refused.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kMaxPolicyFileBytes = 64 * 1024;

struct InstallPolicy {
    bool present = false;                                   // the file is there
    std::string file;                                       // the file read, or looked for
    bool requireSignature = false;                          // only images signed by a trusted key
    std::optional<std::string> minimumVersion;              // no image older than this version: the rollback floor
    std::optional<std::vector<std::string>> approvedSha256; // when set, only files of these SHA-256 (lower case)
    bool allowOlder = true;                                 // whether update --allow-older is honoured
    std::string catalogue;                                  // the signed catalogue's folder or URL; empty: none
    std::string catalogueName;                              // the name the catalogue must carry
};

// True for a policy read, and for no file at all (present false: every run is as without a
// policy). False with "FILE:LINE: reason" (or "FILE: reason") when the file is there in any form
// (a link to nothing, a folder) but cannot be read, nests too deep or is malformed; every error
// of a malformed file is listed, in its lines' order, separated by "; ".
[[nodiscard]] bool ReadInstallPolicy(const std::string& file, InstallPolicy* policy, std::string* err);
// The same for the text of a policy read already (file names it in the errors): its nesting
// bounded, then parsed and read. policy keeps what ReadInstallPolicy set before.
[[nodiscard]] bool ParseInstallPolicy(std::string_view text, const std::string& file, InstallPolicy* policy,
                                      std::string* err);
