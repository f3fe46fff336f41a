/*
 * Gathers trusted minisign keys from a list of folders. Each folder's key file names are listed
 * and sorted, and each file is read within a size bound, parsed and checked as a usable Ed25519
 * key. A key is added unless an earlier file holds its ID. Failures do not stop the scan: they are
 * kept as text in passedOver, and one ID held with two different keys is kept in conflicts. Folder
 * order, then name order, decides which file counts as the earlier one.
 */
#include "signing/trusted_keys.h"

#include "signing/bounded_file.h"
#include "signing/config_folder.h"
#include "signing/minisign_verify.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kPublicKeySuffix = ".pub";

// The key files' names, sorted; false with the reason when the folder is there but cannot be read.
[[nodiscard]] bool KeyFileNames(const std::string& folder, std::vector<std::string>* names, std::string* err)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        // A missing folder is not an error: it gives no names and no reason.
        if (errno == ENOENT)
            return true;
        *err = folder + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        // A name must be longer than the suffix and must not begin with a dot, so "a.pub" is kept
        // while ".pub" and ".x.pub" are skipped.
        if (name.size() > kPublicKeySuffix.size() && name.front() != '.' && name.ends_with(kPublicKeySuffix))
            names->emplace_back(name);
    }
    closedir(dir);
    // The same order on every run, whatever the file system's.
    std::sort(names->begin(), names->end());
    return true;
}

[[nodiscard]] bool ReadKeyFile(const std::string& file, TrustedKey* key, std::string* err)
{
    std::string text;
    bool missing = false;
    if (!ReadBoundedFile(file, kMaxPublicKeyFileBytes, &text, &missing, err))
        return false;
    // Whichever step fails, its reason gets the path in front, which makes each passedOver entry
    // read "FILE: reason".
    if (!ParseMinisignPublicKey(text, &key->key, err) || !UsablePublicKey(key->key, err)) {
        *err = file + ": " + *err;
        return false;
    }
    key->file = file;
    return true;
}

// Adds the key unless a file read before holds the same ID: the same key twice is one key, two
// different keys under one ID are a conflict.
void AddKey(TrustedKeys* trusted, TrustedKey key)
{
    for (const TrustedKey& known : trusted->keys) {
        if (known.key.keyId != key.key.keyId)
            continue;
        // The same key under the same ID is dropped without a word. A different key is recorded as
        // a conflict and is not added either, so keys keeps the first one.
        if (known.key.key != key.key.key)
            trusted->conflicts.push_back("key ID " + KeyIdText(key.key.keyId) + " is held by both " + known.file
                                         + " and " + key.file + " with different keys");
        return;
    }
    trusted->keys.push_back(std::move(key));
}

} // namespace

TrustedKeys ReadTrustedKeys(const std::vector<std::string>& folders)
{
    TrustedKeys trusted;
    for (const std::string& folder : folders) {
        std::vector<std::string> names;
        std::string err;
        // On failure names stays empty, so the loop below reads nothing from that folder.
        if (!KeyFileNames(folder, &names, &err))
            trusted.passedOver.push_back(err);
        for (const std::string& name : names) {
            TrustedKey key;
            if (ReadKeyFile(folder + "/" + name, &key, &err))
                AddKey(&trusted, std::move(key));
            else
                trusted.passedOver.push_back(err);
        }
    }
    return trusted;
}

std::vector<std::string> TrustedKeyFolders()
{
    // The administrator's folder is read first, so its key is the one kept when both folders hold
    // the same ID.
    return {AdministratorKeysFolder(), MakerKeysFolder()};
}

std::string KeyConflictsText(const TrustedKeys& keys)
{
    std::string text;
    for (const std::string& conflict : keys.conflicts)
        text += (text.empty() ? "" : "; ") + conflict;
    return text;
}

const TrustedKey* FindTrustedKey(const TrustedKeys& keys, const KeyId& id)
{
    // AddKey keeps IDs unique within keys, so at most one key can match.
    for (const TrustedKey& key : keys.keys)
        if (key.key.keyId == id)
            return &key;
    return nullptr;
}
