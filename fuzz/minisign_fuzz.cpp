// minisign's signature and public-key files from untrusted bytes: both parsers, and a signature
// that parses checked against a key that parses from the same bytes.
#include "signing/minisign_files.h"
#include "signing/minisign_verify.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > kMaxSignatureFileBytes)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string err;
    MinisignSignature signature;
    MinisignPublicKey key;
    const bool signatureParsed = ParseMinisignSignature(text, &signature, &err);
    const bool keyParsed = ParseMinisignPublicKey(text.substr(0, kMaxPublicKeyFileBytes), &key, &err);
    if (signatureParsed) {
        key.keyId = signature.keyId;
        // Any verdict will do: the harness looks for faults on the way to it.
        [[maybe_unused]] const bool holds = VerifyMinisign(signature, key, data, size, &err);
    }
    (void)keyParsed;
    return 0;
}
