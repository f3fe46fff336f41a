#pragma once
// velflash-cli run as another, unprivileged user. The build's folder may be closed to that user
// (a build under a folder only its owner may enter), so the user runs a copy of the program and
// of the simulator's library, laid out as the program looks for its simulator, in a folder the
// test opens to everyone.
#include "tests/cli/cli_harness.h"

#include <sys/types.h>

#include <string>
#include <vector>

inline constexpr const char* kSetprivPath = "/usr/bin/setpriv";

class OtherUser {
public:
    OtherUser(uid_t uid, gid_t gid) : m_uid(uid), m_gid(gid) {}

    // Copies the program under folder, which the caller has opened to the user; false with the
    // reason when a copy cannot be made.
    [[nodiscard]] bool Install(const std::string& folder, std::string* err);
    Outcome Run(const std::vector<std::string>& args, const Environment& env) const;

private:
    uid_t m_uid;
    gid_t m_gid;
    std::string m_program;
};
