#pragma once
// A minisign signature checked against a public key, through OpenSSL's EVP interface: the
// signature of the file (or of its BLAKE2b-512 hash), then the global signature over the
// signature and the trusted comment.
#include "signing/minisign_files.h"

#include <cstddef>
#include <cstdint>
#include <string>

// True when both signatures hold and the key IDs match; else the reason.
bool VerifyMinisign(const MinisignSignature& signature, const MinisignPublicKey& key, const std::uint8_t* data,
                    std::size_t size, std::string* err);
