#pragma once
// The trusted public keys: every file named *.pub in the administrator's folder and in the one a
// maker's package fills. A file that holds no valid key (or a key no signature may be checked
// against) is passed over, with its reason; so is a folder that is there but cannot be read.
#include "signing/minisign_files.h"

#include <string>
#include <vector>

struct TrustedKey {
    MinisignPublicKey key;
    std::string file;
};

struct TrustedKeys {
    std::vector<TrustedKey> keys;
    std::vector<std::string> passedOver; // "FILE: reason" for each file (or folder) that gave no key
    // One line for each key ID that two files hold with different keys, naming both: which of
    // them a signature names cannot be told, so the policy holds no key until it is mended.
    std::vector<std::string> conflicts;
};

// Reads the folders in order; a folder that is not there holds no key.
TrustedKeys ReadTrustedKeys(const std::vector<std::string>& folders);
// The administrator's folder, then the maker's.
std::vector<std::string> TrustedKeyFolders();
// The conflicts, one after the other, separated by "; ".
std::string KeyConflictsText(const TrustedKeys& keys);
// The key with that ID, or null.
const TrustedKey* FindTrustedKey(const TrustedKeys& keys, const KeyId& id);
