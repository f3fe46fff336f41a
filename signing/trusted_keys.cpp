#include "signing/trusted_keys.h"

#include "signing/bounded_file.h"
#include "signing/config_folder.h"

#include <dirent.h>

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view kKeySuffix = ".pub";

std::vector<std::string> KeyFileNames(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() > kKeySuffix.size() && name.front() != '.' && name.ends_with(kKeySuffix))
            names.emplace_back(name);
    }
    closedir(dir);
    // The same order on every run, whatever the file system's.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TrustedKeys ReadTrustedKeys(const std::vector<std::string>& folders)
{
    TrustedKeys trusted;
    for (const std::string& folder : folders) {
        for (const std::string& name : KeyFileNames(folder)) {
            const std::string file = folder + "/" + name;
            std::string text;
            std::string err;
            bool missing = false;
            TrustedKey key;
            if (!ReadBoundedFile(file, kMaxPublicKeyFileBytes, &text, &missing, &err)) {
                trusted.passedOver.push_back(err);
                continue;
            }
            if (!ParseMinisignPublicKey(text, &key.key, &err)) {
                trusted.passedOver.push_back(file + ": " + err);
                continue;
            }
            key.file = file;
            trusted.keys.push_back(std::move(key));
        }
    }
    return trusted;
}

std::vector<std::string> TrustedKeyFolders()
{
    return {AdministratorKeysFolder(), MakerKeysFolder()};
}

const TrustedKey* FindTrustedKey(const TrustedKeys& keys, const KeyId& id)
{
    for (const TrustedKey& key : keys.keys)
        if (key.key.keyId == id)
            return &key;
    return nullptr;
}
