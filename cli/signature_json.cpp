/*
 * Builds the ordered JSON objects the command line prints for a signature, the install policy and
 * the trusted keys; keys appear in the order written here.
 */
#include "cli/signature_json.h"

namespace {
// Null instead of a string when the value is not known; for example, an untrusted signature's
// keyComment and keyFile come out as null.
nlohmann::ordered_json TextOrNull(bool known, const std::string& text)
{
    return known ? nlohmann::ordered_json(text) : nlohmann::ordered_json();
}
} // namespace

nlohmann::ordered_json SignatureJson(const SignatureFacts& signature)
{
    return {{"file", signature.file},
            {"kind", signature.prehashed ? "prehashed" : "legacy"},
            {"keyId", signature.keyId},
            {"keyComment", TextOrNull(signature.trusted, signature.keyComment)},
            {"keyFile", TextOrNull(signature.trusted, signature.keyFile)},
            {"trustedComment", signature.trustedComment}};
}

nlohmann::ordered_json PolicyJson(const Admission& admission)
{
    const InstallPolicy& policy = admission.policy;
    // Stays null when the policy approves no particular digest.
    nlohmann::ordered_json approved;
    if (policy.approvedSha256)
        approved = *policy.approvedSha256;
    return {{"file", policy.file},
            {"present", policy.present},
            {"readable", admission.policyRead},
            {"requireSignature", policy.requireSignature},
            {"minimumVersion", TextOrNull(policy.minimumVersion.has_value(), policy.minimumVersion.value_or(""))},
            {"approvedSha256", approved},
            {"allowOlder", policy.allowOlder}};
}

nlohmann::ordered_json TrustedKeysJson(const TrustedKeys& keys)
{
    // Made an array first, so that no trusted keys gives [] rather than null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const TrustedKey& key : keys.keys)
        list.push_back({{"keyId", KeyIdText(key.key.keyId)}, {"comment", key.key.comment}, {"file", key.file}});
    return list;
}
