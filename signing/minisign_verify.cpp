/*
 * Checks a minisign signature in a fixed order: matching key IDs, a usable Ed25519 key, the
 * signature over the file (or over its BLAKE2b-512 hash when prehashed), then the global signature
 * over the signature and the trusted comment. Each step stops at the first failure and leaves its
 * reason in err.
 */
#include "signing/minisign_verify.h"

#include <sodium.h>

#include <vector>

namespace {

constexpr std::size_t kBlake2b512Bytes = 64;
// The hash buffer must be a length libsodium's generic hash can produce, or crypto_generichash
// would fail at run time.
static_assert(kBlake2b512Bytes <= crypto_generichash_BYTES_MAX);
// The parsed arrays are handed to libsodium as bare pointers, so their sizes must equal the ones
// it reads.
static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES && kSignatureBytes == crypto_sign_BYTES);

// sodium_init may run more than once and from any thread; it fails only where the library cannot
// work at all.
[[nodiscard]] bool SodiumReady(std::string* err)
{
    if (sodium_init() < 0) {
        *err = "libsodium cannot be initialised";
        return false;
    }
    return true;
}

[[nodiscard]] bool Ed25519Holds(const std::uint8_t* signature, const std::uint8_t* message, std::size_t size,
                                const std::uint8_t* key)
{
    return crypto_sign_verify_detached(signature, message, size, key) == 0;
}

} // namespace

[[nodiscard]] bool UsablePublicKey(const MinisignPublicKey& key, std::string* err)
{
    if (!SodiumReady(err))
        return false;
    // Anything but 1 is refused here, before any signature is checked against the key.
    if (crypto_core_ed25519_is_valid_point(key.key.data()) != 1) {
        *err = "the public key is a small-order, non-canonical or invalid Ed25519 point, which no signature may "
               "be checked against";
        return false;
    }
    return true;
}

[[nodiscard]] bool VerifyMinisign(const MinisignSignature& signature, const MinisignPublicKey& key,
                                  const std::uint8_t* data, std::size_t size, std::string* err)
{
    // The cheapest check runs first, and its message names both IDs so the mismatch can be seen.
    if (signature.keyId != key.keyId) {
        *err = "the signature's key ID " + KeyIdText(signature.keyId) + " is not the key's " + KeyIdText(key.keyId);
        return false;
    }
    if (!UsablePublicKey(key, err))
        return false;
    std::uint8_t hash[kBlake2b512Bytes];
    // The hash is computed only for a prehashed signature; otherwise the buffer is left unused.
    if (signature.prehashed && crypto_generichash(hash, sizeof hash, data, size, nullptr, 0) != 0) {
        *err = "the file's BLAKE2b-512 hash cannot be computed";
        return false;
    }
    const bool holds = signature.prehashed ? Ed25519Holds(signature.signature.data(), hash, sizeof hash, key.key.data())
                                           : Ed25519Holds(signature.signature.data(), data, size, key.key.data());
    if (!holds) {
        *err = "the signature does not match the file";
        return false;
    }
    // The global message is the 64 signature bytes followed by the comment's bytes, with nothing
    // between: a 10-byte comment gives a 74-byte message.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (!Ed25519Holds(signature.globalSignature.data(), global.data(), global.size(), key.key.data())) {
        *err = "the global signature does not match the trusted comment";
        return false;
    }
    return true;
}
