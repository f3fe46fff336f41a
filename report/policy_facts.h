#pragma once
// The install policy in force and the trusted keys, for the support bundle: the policy files as
// members of their own, and what they and the keys' folders hold as the summary gives it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using BundleBytes = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// The policy file (and the one added on top of it, if any) is put in members as
// policy/velflash.conf (and policy/added-velflash.conf) when it is there; the facts name each
// file and its member or why it was not read, each trusted key's ID, comment and file, and the
// key files passed over and the conflicts.
nlohmann::ordered_json ReadPolicyFacts(BundleBytes* members);
