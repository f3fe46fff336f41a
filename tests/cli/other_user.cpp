/*
 * Copies velflash-cli and the simulator's library into a folder tree opened to all users, then
 * runs that copy as another user and group through setpriv. Install has to succeed before Run,
 * because Run starts the program at the path Install stores in m_program. The simulator is placed
 * at the same relative spot from the program as in the build. One error_code is carried through
 * every step, so the first failure stops the rest and gives the message.
 */
#include "tests/cli/other_user.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Owner may do anything; group and others may read and enter, which is mode 0755.
constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                 | fs::perms::others_read | fs::perms::others_exec;

// Copies from to to and opens it, and every folder made for it below base, to all users.
bool CopyOpen(const fs::path& from, const fs::path& to, const fs::path& base, std::error_code& ec)
{
    fs::create_directories(to.parent_path(), ec);
    // Stops at base, or at a path with nothing relative left, so the caller's folders above base
    // keep their own modes.
    for (fs::path folder = to.parent_path(); !ec && folder != base && folder.has_relative_path();
         folder = folder.parent_path())
        fs::permissions(folder, kOpenToAll, ec);
    if (!ec)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::permissions(to, kOpenToAll, ec);
    return !ec;
}

} // namespace

bool OtherUser::Install(const std::string& folder, std::string* err)
{
    // The simulator sits where the build put it relative to the program, as in an installed tree.
    const fs::path program = kCliPath;
    const fs::path simulator = VELFLASH_SIMULATOR_PATH;
    // For example, a program in out/bin and a simulator in out/lib give ../lib, so the copy lands
    // in base/lib once normalized.
    const fs::path simulatorFolder = fs::path(simulator.parent_path()).lexically_relative(program.parent_path());
    const fs::path base = fs::path(folder) / "program";
    const fs::path bin = base / "bin";
    std::error_code ec;
    fs::create_directory(base, ec);
    if (!ec)
        fs::permissions(base, kOpenToAll, ec);
    if (ec || !CopyOpen(program, bin / program.filename(), base, ec)
        || !CopyOpen(simulator, (bin / simulatorFolder).lexically_normal() / simulator.filename(), base, ec)) {
        *err = "cannot copy velflash-cli for another user: " + ec.message();
        return false;
    }
    m_program = (bin / program.filename()).string();
    return true;
}

Outcome OtherUser::Run(const std::vector<std::string>& args, const Environment& env) const
{
    // The supplementary groups are cleared so the run has only the given uid and gid.
    std::vector<std::string> command = {"--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                                        "--clear-groups", m_program};
    command.insert(command.end(), args.begin(), args.end());
    return CliProcess(command, env, kSetprivPath).Finish();
}
