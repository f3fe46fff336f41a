// The entry each update leaves in the system journal, read back as journald receives it: a
// datagram socket of the test's own at the journal's socket path, in a mount namespace of the
// test's own (root only), parsed in the journal's native protocol.
#include "session/journal_entry.h"
#include "tests/cli/private_mounts.h"
#include "tests/cli/sha256_hex.h"
#include "tests/cli/sim_adapters_fixture.h"
#include "update/update_event.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace {

// The fixture covers /run with a mount of the test's own before any socket is made, so the folder
// is created and the socket bound here without touching the host's journal.
constexpr const char* kJournalFolder = "/run/systemd/journal";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
// Take's receive buffer; a datagram longer than this would be cut short by recvmsg, and larger
// entries are expected to arrive as a passed memfd instead.
constexpr std::size_t kMaxDatagram = 4 * 1024 * 1024;
// Asked for with SO_RCVBUFFORCE, which needs the privilege the fixture already requires, so that a
// whole run's entries can queue until Take reads them; the result is ignored and the default size
// stays if it fails.
constexpr int kBigReceiveBuffer = 8 * 1024 * 1024;

using Entry = std::map<std::string, std::string>;

// One datagram of the native protocol: "NAME=value\n", or for a value that may hold a line feed
// "NAME\n", its length as 64 bits little-endian, the value and "\n". Empty for a malformed one.
std::optional<Entry> ParseNative(const std::string& data)
{
    Entry entry;
    std::size_t at = 0;
    // Each pass consumes one field; a field without its closing line feed rejects the whole
    // datagram rather than yielding a partial entry.
    while (at < data.size()) {
        const std::size_t end = data.find('\n', at);
        if (end == std::string::npos)
            return std::nullopt;
        const std::string line = data.substr(at, end - at);
        // Only the first '=' splits, so a text value may itself hold '='; a repeated name keeps
        // the last value.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            entry[line.substr(0, equals)] = line.substr(equals + 1);
            at = end + 1;
            continue;
        }
        // No '=' on the line means the binary form: the name line is followed by exactly 8 length
        // bytes.
        std::uint64_t size = 0;
        if (end + 1 + 8 > data.size())
            return std::nullopt;
        // Byte 7 is read first and shifted up, so byte 0 ends lowest: 05 00 00 00 00 00 00 00
        // gives a size of 5.
        for (int i = 7; i >= 0; --i)
            size = size << 8 | static_cast<unsigned char>(data[end + 1 + static_cast<std::size_t>(i)]);
        const std::size_t value = end + 1 + 8;
        // The first test keeps value + size from overflowing, and the second demands room for the
        // trailing line feed. Example: "N\n", 8 length bytes holding 3, then "abc\n" is 14 bytes;
        // value is 10, 10 + 3 = 13 < 14 and data[13] is '\n'.
        if (size > data.size() - value || value + size >= data.size() || data[value + size] != '\n')
            return std::nullopt;
        entry[line] = data.substr(value, size);
        // Records that the field came in binary form, which the line-feed test checks for.
        entry["binary:" + line] = "yes";
        at = value + size + 1;
    }
    return entry;
}

// The journal's socket, as journald binds it, in the test's namespace.
class JournalSocket {
public:
    JournalSocket()
    {
        // /run is empty under the covering mount, so the journal's folder has to be made before
        // binding.
        std::filesystem::create_directories(kJournalFolder);
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zero-initialised and one byte is held back, so the path stays
        // terminated.
        std::strncpy(address.sun_path, kJournalSocket, sizeof address.sun_path - 1);
        // False both when socket failed and when bind failed; Socket() reports the errno left
        // behind.
        m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        [[maybe_unused]] const int sized =
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBigReceiveBuffer, sizeof kBigReceiveBuffer);
    }
    ~JournalSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Bound() const { return m_bound; }
    // Fills the socket's queue, as a journal that stopped reading leaves it: a sender that waits
    // for room waits for ever.
    void Fill() const
    {
        // A separate unbound sender: the loop stops at the first failed send, which for a full
        // queue is the would-block error that MSG_DONTWAIT turns a wait into.
        const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, kJournalSocket, sizeof address.sun_path - 1);
        const std::string filler(1024, 'x');
        while (sendto(sender, filler.data(), filler.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                      sizeof address)
               >= 0) {
        }
        close(sender);
    }
    // What arrived since the last call; an entry too large for a datagram comes as a memfd.
    std::vector<Entry> Take()
    {
        std::vector<Entry> entries;
        // Allocated once per call and reused for every datagram read in the loop.
        std::string buffer(kMaxDatagram, '\0');
        for (;;) {
            iovec part{buffer.data(), buffer.size()};
            // Room for exactly one passed descriptor, the memfd that carries an oversized entry.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // Non-blocking, so Take returns only what is already queued; the Cli runs finish
            // before it is called, so their entries are in the queue.
            const ssize_t got = recvmsg(m_fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (got < 0)
                break;
            std::string data(buffer.data(), static_cast<std::size_t>(got));
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            // When a descriptor was passed, the datagram's own bytes are dropped and the entry is
            // read from the memfd instead.
            if (header && header->cmsg_type == SCM_RIGHTS) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
                data.clear();
                char chunk[65536];
                // pread at the growing offset reads from the start whatever the descriptor's file
                // position, until it returns 0 at the end.
                for (ssize_t n; (n = pread(passed, chunk, sizeof chunk, static_cast<off_t>(data.size()))) > 0;)
                    data.append(chunk, static_cast<std::size_t>(n));
                close(passed);
            }
            const std::optional<Entry> entry = ParseNative(data);
            // A malformed datagram fails the test but does not stop the loop, so later entries are
            // still returned.
            EXPECT_TRUE(entry.has_value()) << data;
            if (entry)
                entries.push_back(*entry);
        }
        return entries;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// Finds the kJournalOutcomes row whose outcome name matches the string; an unknown name yields an
// empty ID, which will not match any entry's MESSAGE_ID.
std::string MessageIdOf(const std::string& outcome)
{
    for (const JournalOutcome& row : kJournalOutcomes)
        if (outcome == OutcomeClassName(row.outcome))
            return row.messageId;
    return {};
}

class Journal : public StateFolderTest {
protected:
    void SetUp() override
    {
        StateFolderTest::SetUp();
        // GTEST_SKIP in SetUp also skips the test body, so no test of this fixture runs without
        // root.
        if (geteuid() != 0)
            GTEST_SKIP() << "a mount namespace of the test's own needs root";
        m_mounts.emplace();
        ASSERT_TRUE(m_mounts->Cover("/run")) << m_mounts->Failure();
    }
    void TearDown() override
    {
        // The socket is closed before the covering mount goes, the reverse of the order they were
        // made.
        m_socket.reset();
        m_mounts.reset();
    }
    // The socket is made on first use only, so WhereNoJournalRunsNothingIsSaid, which never calls
    // this, runs with nothing bound at the journal's path.
    JournalSocket& Socket()
    {
        if (!m_socket)
            m_socket.emplace();
        EXPECT_TRUE(m_socket->Bound()) << std::strerror(errno);
        return *m_socket;
    }
    // The newest history line's kept record.
    std::string NewestCallRecord(const Environment& extra = {})
    {
        // Callers that changed XDG_STATE_HOME for the update pass the same environment here, so
        // history reads the same state folder. Output that is not JSON, or a first row without a
        // string callRecord, gives an empty string.
        const Outcome run = Cli({"history", "--json", "--limit", "1"}, extra);
        const nlohmann::json records = nlohmann::json::parse(run.out, nullptr, false);
        if (records.is_discarded() || records.empty() || !records[0]["callRecord"].is_string())
            return {};
        return records[0]["callRecord"];
    }

    std::optional<PrivateMounts> m_mounts;
    std::optional<JournalSocket> m_socket;
};

TEST_F(Journal, EachUpdateSendsOneEntryWithItsOutcomeAndFields)
{
    JournalSocket& journal = Socket();
    const std::string newer = Sample("firmware-1.2.bin");
    const std::string older = Sample("firmware-1.1.efi");
    const struct {
        std::vector<std::string> args;
        Environment env;
        std::string outcome; // empty: no entry
        // Syslog levels as journald reads PRIORITY: 3 error, 4 warning, 5 notice, 6 info.
        int priority;
        std::string before;
        std::string after;
        std::string image;
    } cases[] = {
        {{"update", newer, "--yes"}, {}, "updated", 5, "1.0", "1.2", newer},
        {{"update", newer, "--yes"}, {}, "already-current", 6, "1.2", "1.2", newer},
        {{"update", older, "--yes"}, {}, "declined", 6, "1.2", "1.2", older},
        {{"update", older, "--yes", "--dry-run", "--allow-older"}, {}, "", 0, "", "", ""},
        {{"update", older, "--yes", "--allow-older"}, {{"VELFLASH_SIM_REFUSE", "300"}}, "failed", 3, "", "", older},
        {{"update", newer, "--yes", "--sha256", std::string(64, '0')}, {}, "refused", 4, "", "", newer},
    };
    // The cases share one state folder and run in order: the first update leaves 1.2 current,
    // which is why the second is already-current and the third, offering 1.1, is declined with 1.2
    // before and after.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.outcome);
        const Outcome run = Cli(c.args, c.env);
        ASSERT_NE(run.exitCode, -1) << run.err;
        // Draining after each run keeps every case's entries apart from the previous one's.
        const std::vector<Entry> entries = journal.Take();
        if (c.outcome.empty()) {
            EXPECT_TRUE(entries.empty()) << entries.size();
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << run.err;
        const Entry& entry = entries[0];
        // at() throws when a field is absent; gtest catches the exception and fails the test
        // instead of crashing it.
        EXPECT_EQ(entry.at("MESSAGE_ID"), MessageIdOf(c.outcome));
        EXPECT_EQ(entry.at("PRIORITY"), std::to_string(c.priority));
        EXPECT_EQ(entry.at("SYSLOG_IDENTIFIER"), "velflash-cli");
        EXPECT_EQ(entry.at("VELFLASH_OUTCOME"), c.outcome);
        EXPECT_EQ(entry.at("VELFLASH_ADAPTER"), "0");
        EXPECT_EQ(entry.at("VELFLASH_VERSION_BEFORE"), c.before);
        EXPECT_EQ(entry.at("VELFLASH_VERSION_AFTER"), c.after);
        EXPECT_EQ(entry.at("VELFLASH_IMAGE_SHA256"), Sha256Hex(ReadFileBytes(c.image)));
        // The record the history line names; none for a run refused before the adapter.
        EXPECT_EQ(entry.at("VELFLASH_CALL_RECORD"), NewestCallRecord());
        EXPECT_NE(entry.at("MESSAGE").find("adapter 0: " + c.outcome), std::string::npos) << entry.at("MESSAGE");
        if (c.outcome == "failed" || c.outcome == "refused") {
            EXPECT_EQ(entry.count("VELFLASH_ERROR"), 1u);
        }
        EXPECT_EQ(entry.count("VELFLASH_ERROR_CODE"), c.outcome == "refused" ? 1u : 0u);
        if (c.outcome == "refused") {
            EXPECT_EQ(entry.at("VELFLASH_ERROR_CODE"), "sha256-mismatch");
        }
        EXPECT_EQ(entry.at("VELFLASH_USER_ID"), std::to_string(getuid()));
    }
}

TEST_F(Journal, EachChildOfUpdateAllSendsItsOwn)
{
    JournalSocket& journal = Socket();
    const Outcome run = Cli({"update", Sample("firmware-1.2.bin"), "--all", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::set<std::string> adapters;
    std::set<std::string> records;
    const std::vector<Entry> entries = journal.Take();
    // One entry for each child, and the set of distinct call records must have the same size, so
    // no two children share a record.
    EXPECT_EQ(entries.size(), std::size_t{kAdapters});
    for (const Entry& entry : entries) {
        EXPECT_EQ(entry.at("VELFLASH_OUTCOME"), "updated");
        adapters.insert(entry.at("VELFLASH_ADAPTER"));
        records.insert(entry.at("VELFLASH_CALL_RECORD"));
    }
    EXPECT_EQ(adapters, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(records.size(), std::size_t{kAdapters});
    // A dry run across all adapters still sends nothing.
    EXPECT_EQ(Cli({"update", Sample("firmware-1.2.bin"), "--all", "--yes", "--dry-run"}).exitCode, 0);
    EXPECT_TRUE(journal.Take().empty());

    // A file refused before any adapter was opened: one refusal for each adapter.
    EXPECT_EQ(Cli({"update", Sample("firmware-1.2.bin"), "--all", "--yes", "--sha256", std::string(64, '0')}).exitCode,
              1);
    adapters.clear();
    for (const Entry& entry : journal.Take()) {
        EXPECT_EQ(entry.at("VELFLASH_OUTCOME"), "refused");
        adapters.insert(entry.at("VELFLASH_ADAPTER"));
    }
    EXPECT_EQ(adapters, (std::set<std::string>{"0", "1", "2"}));
}

// Each outcome's entry: its own message ID and priority, the error's code where the command
// gave one, and who ran the update with which signed file.
TEST(JournalFields, EachOutcomeHasItsRowAndTheEntryNamesItsUserAndSigner)
{
    const struct {
        OutcomeClass outcome;
        int priority; // -1: no entry
    } cases[] = {
        {OutcomeClass::Updated, 5},     {OutcomeClass::AlreadyCurrent, 6}, {OutcomeClass::Declined, 6},
        {OutcomeClass::Cancelled, 4},   {OutcomeClass::Failed, 3},         {OutcomeClass::Unconfirmed, 4},
        {OutcomeClass::Interrupted, 4}, {OutcomeClass::Refused, 4},        {OutcomeClass::WouldUpdate, -1},
    };
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(OutcomeClassName(c.outcome));
        // Every field is filled in, so each optional one should appear; only the outcome changes
        // between cases.
        JournalEntry entry;
        entry.program = "velflash-cli";
        entry.adapter = 2;
        entry.outcome = c.outcome;
        entry.error = "The install policy refuses it";
        entry.errorCode = "policy-refused";
        entry.signerKeyId = "0123456789ABCDEF";
        entry.signerComment = "rollout 1.2";
        entry.uid = 1000;
        entry.userName = "ada";
        const std::vector<std::string> fields = JournalFields(entry);
        // An outcome without a row gives no fields at all, not an entry with a missing priority.
        if (c.priority < 0) {
            EXPECT_TRUE(fields.empty());
            continue;
        }
        std::map<std::string, std::string> named;
        // Split at the first '=' only, the same way journald reads a text field.
        for (const std::string& field : fields)
            named[field.substr(0, field.find('='))] = field.substr(field.find('=') + 1);
        EXPECT_EQ(named["PRIORITY"], std::to_string(c.priority));
        EXPECT_EQ(named["VELFLASH_OUTCOME"], OutcomeClassName(c.outcome));
        // No versions were set, so both sides of the arrow show "?".
        EXPECT_EQ(named["MESSAGE"], std::string("velflash-cli: adapter 2: ") + OutcomeClassName(c.outcome)
                                        + " (? -> ?): The install policy refuses it");
        EXPECT_EQ(named["VELFLASH_ERROR_CODE"], "policy-refused");
        EXPECT_EQ(named["VELFLASH_SIGNER"], "0123456789ABCDEF");
        EXPECT_EQ(named["VELFLASH_SIGNER_COMMENT"], "rollout 1.2");
        EXPECT_EQ(named["VELFLASH_USER_ID"], "1000");
        EXPECT_EQ(named["VELFLASH_USER"], "ada");
        ids.insert(named["MESSAGE_ID"]);
    }
    // No two outcomes share a message ID.
    EXPECT_EQ(ids.size(), std::size(cases) - 1);
    // Fields that are unknown are left out rather than sent empty.
    JournalEntry unknown;
    // Only the outcome is set; every optional field must then be missing from the list rather than
    // sent as "NAME=".
    unknown.outcome = OutcomeClass::Updated;
    const std::vector<std::string> bare = JournalFields(unknown);
    for (const char* absent : {"VELFLASH_ERROR=", "VELFLASH_ERROR_CODE=", "VELFLASH_SIGNER=", "VELFLASH_USER="})
        EXPECT_TRUE(std::none_of(bare.begin(), bare.end(), [&](const std::string& f) { return f.starts_with(absent); }))
            << absent;
}

// A value with a line feed (a state folder's name may hold one) goes in the binary form and
// arrives whole.
TEST_F(Journal, AValueWithALineFeedArrivesWhole)
{
    JournalSocket& journal = Socket();
    // The state folder's name holds a line feed, so the call record's path does too and cannot be
    // sent as NAME=value.
    const Environment strange{{"XDG_STATE_HOME", m_dir.File("two\nlines")}};
    ASSERT_EQ(Cli({"update", Sample("firmware-1.2.bin"), "--yes"}, strange).exitCode, 0);
    const std::vector<Entry> entries = journal.Take();
    ASSERT_EQ(entries.size(), 1u);
    const std::string record = NewestCallRecord(strange);
    ASSERT_NE(record.find('\n'), std::string::npos);
    EXPECT_EQ(entries[0].at("VELFLASH_CALL_RECORD"), record);
    EXPECT_EQ(entries[0].count("binary:VELFLASH_CALL_RECORD"), 1u);
    EXPECT_TRUE(FileExists(record));
}

// A journal that does not read costs the entry, said once, and nothing else: not the outcome, not
// the exit status, not update --all's table, not the program's end.
TEST_F(Journal, AJournalThatDoesNotReadHoldsNothing)
{
    JournalSocket& journal = Socket();
    // Filled before the run, so the update's send finds no room and has to give up after its wait.
    journal.Fill();
    const std::string said = "The system journal did not take this update's entry within 500 ms";
    const auto started = std::chrono::steady_clock::now();
    const Outcome run = Cli({"update", Sample("firmware-1.2.bin"), "--yes"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(run.out.find("Flash update completed successfully."), std::string::npos) << run.out;
    // Exactly one line on standard error: the notice, with nothing else added by the failed send.
    EXPECT_EQ(Lines(run.err), std::vector<std::string>{said + "; the update's history holds it."});
    const Outcome all = Cli({"update", Sample("firmware-1.1.efi"), "--all", "--yes", "--allow-older"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_FALSE(all.timedOut);
    EXPECT_NE(all.out.find("updated"), std::string::npos) << all.out;
    // Each child said it once; far less than the harness's timeout passed.
    std::size_t times = 0;
    // Stepping one past each match counts every occurrence, one for each child of update --all.
    for (std::size_t at = all.err.find(said); at != std::string::npos; at = all.err.find(said, at + 1))
        ++times;
    EXPECT_EQ(times, std::size_t{kAdapters}) << all.err;
    // Covers both runs; each entry costs its bounded wait, far below the harness's timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(Journal, WhereNoJournalRunsNothingIsSaid)
{
    // /run is empty: no socket at the journal's path.
    const Outcome run = Cli({"update", Sample("firmware-1.2.bin"), "--yes"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(NewestCallRecord().empty(), false);
}

// journalctl takes the catalogue in and knows every outcome's message ID, in English and German.
TEST(JournalCatalogue, ExplainsEveryOutcome)
{
    TempDir root;
    const std::string folder = root.File("usr/lib/systemd/catalog");
    std::filesystem::create_directories(folder);
    // The catalogue goes under a temporary root, so --update-catalog builds its database there,
    // not on the host.
    std::filesystem::copy_file(VELFLASH_CATALOG_PATH, folder + "/velflash.catalog");
    if (!FileExists("/usr/bin/journalctl"))
        GTEST_SKIP() << "no journalctl";
    const Outcome update =
        CliProcess({"--root=" + root.Path(), "--update-catalog"}, {}, "/usr/bin/journalctl").Finish();
    ASSERT_EQ(update.exitCode, 0) << update.err;
    std::set<std::string> ids;
    for (const JournalOutcome& row : kJournalOutcomes) {
        // insert fails on a repeated ID, so two outcomes sharing one message ID fail here.
        EXPECT_TRUE(ids.insert(row.messageId).second) << row.messageId;
        // LC_ALL selects which language's entry --dump-catalog shows.
        for (const char* language : {"C", "de_DE.UTF-8"}) {
            const Outcome shown = CliProcess({"--root=" + root.Path(), "--dump-catalog", row.messageId},
                                             {{"LC_ALL", language}}, "/usr/bin/journalctl")
                                      .Finish();
            EXPECT_EQ(shown.exitCode, 0) << shown.err;
            EXPECT_NE(shown.out.find("Subject: "), std::string::npos)
                << OutcomeClassName(row.outcome) << " " << language;
            // The dump shows the catalogue text before any entry's fields are put in, so the
            // adapter placeholder stays literal.
            EXPECT_NE(shown.out.find("@VELFLASH_ADAPTER@"), std::string::npos) << shown.out;
        }
    }
}

} // namespace
