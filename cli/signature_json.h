#pragma once
// A signature and the install policy as velflash-cli's JSON names them.
#include "signing/image_admission.h"

#include <nlohmann/json.hpp>

// {file, kind ("legacy" or "prehashed"), keyId, keyComment, keyFile, trustedComment}.
nlohmann::ordered_json SignatureJson(const SignatureFacts& signature);
// {file, present, readable, requireSignature, minimumVersion, approvedSha256, allowOlder}.
nlohmann::ordered_json PolicyJson(const Admission& admission);
// The trusted keys: [{keyId, comment, file}].
nlohmann::ordered_json TrustedKeysJson(const TrustedKeys& keys);
