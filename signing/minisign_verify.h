#pragma once
// A minisign signature checked against a public key, through libsodium: the signature of the file
// (or of its BLAKE2b-512 hash), then the global signature over the signature and the trusted
// comment. libsodium refuses small-order and non-canonical keys, R points and S values, so a
// signature that holds for every message under a key no one has a secret for is refused.
#include "signing/minisign_files.h"

#include <cstddef>
#include <cstdint>
#include <string>

// True when both signatures hold and the key IDs match; else the reason.
[[nodiscard]] bool VerifyMinisign(const MinisignSignature& signature, const MinisignPublicKey& key,
                                  const std::uint8_t* data, std::size_t size, std::string* err);

// Whether the key is an Ed25519 point a signature can be checked against: on the curve, in its
// main subgroup, canonically encoded and not of small order; else the reason.
[[nodiscard]] bool UsablePublicKey(const MinisignPublicKey& key, std::string* err);
