// The install policy from untrusted bytes, as the programs read it: the nesting bound, the TOML
// parser and the strict reading of every key. Nothing may crash, however deep or malformed.
#include "signing/install_policy.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > kMaxPolicyFileBytes)
        return 0;
    InstallPolicy policy;
    std::string err;
    // Any verdict will do: the harness looks for faults on the way to it.
    [[maybe_unused]] const bool read =
        ParseInstallPolicy(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.conf", &policy, &err);
    return 0;
}
