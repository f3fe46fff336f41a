#pragma once
// The trusted public keys: every file named *.pub in the administrator's folder and in the one a
// maker's package fills. A file that holds no valid key is passed over, with its reason.
#include "signing/minisign_files.h"

#include <string>
#include <vector>

struct TrustedKey {
    MinisignPublicKey key;
    std::string file;
};

struct TrustedKeys {
    std::vector<TrustedKey> keys;
    std::vector<std::string> passedOver; // "FILE: reason" for each file that gave no key
};

// Reads the folders in order; a folder that is not there holds no key.
TrustedKeys ReadTrustedKeys(const std::vector<std::string>& folders);
// The administrator's folder, then the maker's.
std::vector<std::string> TrustedKeyFolders();
// The first key with that ID, or null.
const TrustedKey* FindTrustedKey(const TrustedKeys& keys, const KeyId& id);
