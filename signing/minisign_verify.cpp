#include "signing/minisign_verify.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace {

constexpr std::size_t kBlake2b512Bytes = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool Ed25519Holds(EVP_PKEY* key, const std::uint8_t* signature, const std::uint8_t* message, std::size_t size)
{
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1
           && EVP_DigestVerify(context.get(), signature, kSignatureBytes, message, size) == 1;
}

bool Blake2b512(const std::uint8_t* data, std::size_t size, std::uint8_t* out)
{
    unsigned int length = 0;
    return EVP_Digest(data, size, out, &length, EVP_blake2b512(), nullptr) == 1 && length == kBlake2b512Bytes;
}

} // namespace

bool VerifyMinisign(const MinisignSignature& signature, const MinisignPublicKey& key, const std::uint8_t* data,
                    std::size_t size, std::string* err)
{
    if (signature.keyId != key.keyId) {
        *err = "the signature's key ID " + KeyIdText(signature.keyId) + " is not the key's " + KeyIdText(key.keyId);
        return false;
    }
    const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey) {
        *err = "the public key is not an Ed25519 key";
        return false;
    }
    std::uint8_t hash[kBlake2b512Bytes];
    if (signature.prehashed && !Blake2b512(data, size, hash)) {
        *err = "the file's BLAKE2b-512 hash cannot be computed";
        return false;
    }
    const bool holds = signature.prehashed ? Ed25519Holds(pkey.get(), signature.signature.data(), hash, sizeof hash)
                                           : Ed25519Holds(pkey.get(), signature.signature.data(), data, size);
    if (!holds) {
        *err = "the signature does not match the file";
        return false;
    }
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (!Ed25519Holds(pkey.get(), signature.globalSignature.data(), global.data(), global.size())) {
        *err = "the global signature does not match the trusted comment";
        return false;
    }
    return true;
}
