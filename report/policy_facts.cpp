/*
 * Puts the install policy files into the support bundle as members of their own, and describes
 * them and the trusted keys as JSON. Each policy file that is read adds one member. Its facts give
 * the path and either the member name or the error that kept it out.
 */
#include "report/policy_facts.h"

#include "signing/bounded_file.h"
#include "signing/config_folder.h"
#include "signing/install_policy.h"
#include "signing/trusted_keys.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPolicyMember = "policy/velflash.conf";
constexpr const char* kAddedPolicyMember = "policy/added-velflash.conf";

Json PolicyFileFacts(const std::string& path, const char* member, BundleBytes* members)
{
    Json file = {{"file", path}, {"member", nullptr}, {"error", nullptr}};
    std::string text;
    bool missing = false;
    std::string reason;
    // A missing file leaves member and error both null; any other failure records the reason; only
    // a file that is read adds a member.
    if (ReadBoundedFile(path, kMaxPolicyFileBytes, &text, &missing, &reason)) {
        members->emplace_back(member, std::vector<std::uint8_t>(text.begin(), text.end()));
        file["member"] = member;
    } else if (!missing) {
        file["error"] = reason;
    }
    return file;
}

} // namespace

nlohmann::ordered_json ReadPolicyFacts(BundleBytes* members)
{
    Json files = Json::array({PolicyFileFacts(PolicyFile(), kPolicyMember, members)});
    // The added policy file is looked at only when AddedPolicyFile names one.
    if (const std::string added = AddedPolicyFile(); !added.empty())
        files.push_back(PolicyFileFacts(added, kAddedPolicyMember, members));
    // passedOver and conflicts are copied into the facts as ReadTrustedKeys gives them.
    const TrustedKeys trusted = ReadTrustedKeys(TrustedKeyFolders());
    Json keys = Json::array();
    for (const TrustedKey& key : trusted.keys)
        keys.push_back({{"keyId", KeyIdText(key.key.keyId)}, {"comment", key.key.comment}, {"file", key.file}});
    return {
        {"files", files}, {"trustedKeys", keys}, {"passedOver", trusted.passedOver}, {"conflicts", trusted.conflicts}};
}
