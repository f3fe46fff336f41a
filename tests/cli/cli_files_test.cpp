// velflash-cli pack and inspect, and the command line itself: what needs no adapter.
#include "image/efi_file.h"
#include "image/image_builder.h"
#include "image/image_layout.h"
#include "tests/cli/cli_harness.h"
#include "tests/support/packed_container.h"
#include "tests/support/sparse_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using Json = nlohmann::json;

// A flash path that must never come into being: commands that need no adapter, and usage
// errors, must not open one.
Environment NoAdapterEnv(const TempDir& dir)
{
    // Points the simulated flash at a file inside the temporary folder, and XDG_STATE_HOME at the
    // folder itself, so anything the CLI keeps under that variable stays inside the test's folder.
    return {{"VELFLASH_SIM_FLASH", dir.File("never.flash")}, {"XDG_STATE_HOME", dir.Path()}};
}

// The output as exactly one JSON value, parsed strictly (invalid UTF-8 included); discarded when
// it is not one.
Json ParseJson(const std::string& text)
{
    // Passing false turns off exceptions: on any parse error nlohmann returns a discarded value,
    // which is not an object, so bad output becomes a test failure instead of an exception.
    return Json::parse(text, nullptr, false);
}

// Runs inspect --json on one file, checks its exit status, and requires every listed key to be
// present, even with a null value. On output that is not a JSON object it records a failure and
// returns an empty object, so later at() calls throw and gtest reports them.
Json InspectJson(const std::string& file, const Environment& env, int wantExit)
{
    const Outcome run = RunCli({"inspect", file, "--json"}, env);
    EXPECT_EQ(run.exitCode, wantExit) << run.err;
    const Json json = ParseJson(run.out);
    if (!json.is_object()) {
        ADD_FAILURE() << "inspect --json printed no JSON object: " << run.out;
        return Json::object();
    }
    // Presence only is checked here, because several of these values are null for some inputs
    // (statedLength for a plain file, kind for an untagged image).
    for (const char* key :
         {"file", "container", "statedLength", "imageLength", "magicValid", "headerValid", "statedBodyLength",
          "bodyLength", "checksum", "tagsFound", "kind", "version", "built", "valid", "reason"})
        EXPECT_TRUE(json.contains(key)) << "missing key " << key;
    return json;
}

// Packs a valid plain image, then inspects both the plain file and the container; every image
// field must agree, and only container and statedLength tell them apart.
TEST(CliFiles, PackThenInspectShowsTheSameImage)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const auto image = BuildImageFile({.version = "1.2", .built = "2026-12-01 10:12", .bodyLength = 4000, .seed = 3});
    const std::string plain = dir.Write("firmware.efi", image); // the name does not make it a container
    const std::string packed = dir.File("packed.bin");          // nor does this one keep it from being one

    const Outcome pack = RunCli({"pack", plain, packed}, env);
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
    EXPECT_EQ(pack.err, "");
    ASSERT_TRUE(FileExists(packed));

    // The expected checksum is the sum of all image bytes kept to 16 bits. The uint32 cannot
    // overflow here: a few thousand bytes of at most 255 each stay far below 2^32.
    std::uint32_t sum = 0;
    for (std::uint8_t b : image)
        sum += b;
    // A plain file states no length, so statedLength is null; the container states the length of
    // the image it wraps, which is image.size().
    for (const auto& [file, container] : {std::pair{plain, false}, std::pair{packed, true}}) {
        SCOPED_TRACE(file);
        const Json json = InspectJson(file, env, 0);
        EXPECT_EQ(json.at("file"), file);
        EXPECT_EQ(json.at("container"), container);
        if (container) {
            EXPECT_EQ(json.at("statedLength"), image.size());
        } else {
            EXPECT_TRUE(json.at("statedLength").is_null());
        }
        EXPECT_EQ(json.at("imageLength"), image.size());
        EXPECT_EQ(json.at("magicValid"), true);
        EXPECT_EQ(json.at("headerValid"), true);
        EXPECT_EQ(json.at("statedBodyLength"), 4000);
        EXPECT_EQ(json.at("bodyLength"), 4000);
        EXPECT_EQ(json.at("checksum"), sum & 0xFFFF);
        EXPECT_EQ(json.at("tagsFound"), true);
        EXPECT_EQ(json.at("kind"), "firmware");
        EXPECT_EQ(json.at("version"), "1.2");
        EXPECT_EQ(json.at("built"), "2026-12-01 10:12");
        EXPECT_EQ(json.at("valid"), true);
        EXPECT_TRUE(json.at("reason").is_null());

        // The text form pads each label to the same column, so the version line is matched whole,
        // padding included.
        const Outcome text = RunCli({"inspect", file}, env);
        EXPECT_EQ(text.exitCode, 0);
        EXPECT_EQ(text.err, "");
        const auto lines = Lines(text.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Version:           1.2"), lines.end()) << text.out;
    }
    // Texts taken from a file come out as JSON strings, whatever characters they hold.
    const std::string built = "say \"hi\"\\\t\x01";
    // The file name holds a quote and a backslash, and the built text holds a quote, a backslash,
    // a tab and the control byte 0x01, all of which JSON must escape. The parsed strings must
    // equal the originals, and .loader makes the kind "loader".
    const std::string loaderPath = dir.Write(
        "lo\"ader\\.bin", BuildImageFile({.version = "2.01", .built = built, .loader = true, .bodyLength = 500}));
    const Json loader = InspectJson(loaderPath, env, 0);
    EXPECT_EQ(loader.at("file"), loaderPath);
    EXPECT_EQ(loader.at("kind"), "loader");
    EXPECT_EQ(loader.at("version"), "2.01");
    EXPECT_EQ(loader.at("built"), built);
    // Inspect never needs an adapter, so the simulated flash file must still not exist after all
    // these runs.
    EXPECT_FALSE(FileExists(dir.File("never.flash")));
}

// Names and texts read back as they are when they are UTF-8; bytes that are not become U+FFFD,
// so the output always parses.
TEST(CliFiles, InspectJsonKeepsUtf8AndReplacesInvalidBytes)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    // U+FFFD encoded in UTF-8; one is expected for each byte that is not part of a valid sequence.
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string built;
        std::string file;
        std::string shownFile;
        std::string shownBuilt;
    } cases[] = {
        {"UTF-8", "\xC3\xA9t\xC3\xA9 2026", "\xC3\xA9t\xC3\xA9.bin", "\xC3\xA9t\xC3\xA9.bin", "\xC3\xA9t\xC3\xA9 2026"},
        {"invalid bytes", "caf\xE9 2026", "bad\xFF\xFE.bin", "bad" + replacement + replacement + ".bin",
         "caf" + replacement + " 2026"},
    };
    // In the invalid case, the two bad bytes in the name give two replacement characters and the
    // lone 0xE9 in the built text gives one. The valid multibyte sequences of the first case pass
    // through unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(c.file, BuildImageFile({.version = "1.3", .built = c.built}));
        const Json json = InspectJson(path, env, 0);
        // The name is compared as a full path, so the folder part of the path must come out
        // unchanged too.
        EXPECT_EQ(json.at("file"), dir.File(c.shownFile));
        EXPECT_EQ(json.at("built"), c.shownBuilt);
    }
}

TEST(CliFiles, InspectRefusesWhatAnUpdateWouldRefuse)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    auto untagged = BuildImageFile({.version = "1.3", .bodyLength = 600});
    const std::string tag = "Application Version";
    // Alters a copy of a built image in place, so its length and header stay valid and only the
    // tag search can fail; the JSON confirms this with headerValid true and tagsFound false.
    const auto at = std::search(untagged.begin(), untagged.end(), tag.begin(), tag.end());
    ASSERT_NE(at, untagged.end());
    at[0] = 'a'; // the tag words are matched exactly, letter case included
    const std::string noTags = dir.Write("untagged.bin", untagged);
    const std::string missing = dir.File("missing.bin");
    auto container = BuildImageFile({.version = "1.4", .bodyLength = 700});
    // The valid container is made by pack itself; flipping one bit near its end then yields a
    // container that cannot be decoded.
    ASSERT_EQ(RunCli({"pack", dir.Write("good.bin", container), dir.File("good.efi")}, env).exitCode, 0);
    auto damagedBytes = ReadFileBytes(dir.File("good.efi"));
    damagedBytes[damagedBytes.size() - 3] ^= 0x40; // the last block no longer decrypts to the end marker
    const std::string damaged = dir.Write("damaged.efi", damagedBytes);

    // The text form of the same refusal exits 1 and names the tag in its error.
    const Outcome tagless = RunCli({"inspect", noTags}, env);
    EXPECT_EQ(tagless.exitCode, 1);
    EXPECT_NE(tagless.err.find("tag"), std::string::npos) << tagless.err;
    const Json json = InspectJson(noTags, env, 1);
    EXPECT_EQ(json.at("headerValid"), true);
    EXPECT_EQ(json.at("tagsFound"), false);
    EXPECT_TRUE(json.at("kind").is_null());
    EXPECT_EQ(json.at("valid"), false);
    EXPECT_TRUE(json.at("reason").is_string());

    // A missing file and an undecodable container fail before any image is examined: nothing on
    // standard output and one fixed error line, wording included.
    for (const auto& [file, err] : {std::pair{missing, "Failed to open file " + missing + "\n"},
                                    std::pair{damaged, "Failed to decode encrpyted flash image " + damaged + "\n"}}) {
        SCOPED_TRACE(file);
        const Outcome run = RunCli({"inspect", file}, env);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
    EXPECT_FALSE(FileExists(dir.File("never.flash")));
}

// Returns a copy of bytes with values written over it from offset at. The caller keeps at plus the
// size of values within the vector, since std::copy writes past the end otherwise.
std::vector<std::uint8_t> WithBytes(std::vector<std::uint8_t> bytes, std::size_t at, std::vector<std::uint8_t> values)
{
    std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// The reason is the one the image record builder gives, in inspect's words.
TEST(CliFiles, InspectGivesTheReasonOfTheRecordBuilder)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const auto image = BuildImageFile({.version = "1.5", .bodyLength = 300});
    // The expected lengths show the limits. Six bytes is one below the minimum of 7. A body of
    // 16377 yields an image of 16383, one past the maximum of 16382, so the builder's image is 6
    // bytes longer than its body. The 300 'A' bytes with a header written over their start are
    // expected to fail only on the tag block.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string reason;
    } cases[] = {
        {"six bytes", {0xD7, 0xE7, 0, 0, 0, 0}, "image length 6 is outside 7..16382"},
        {"trailer would not fit", BuildImageFile({.version = "1.5", .bodyLength = 16377}),
         "image length 16383 is outside 7..16382"},
        {"wrong magic", WithBytes(image, 1, {0xE6}), "the image does not begin with the bytes 0xD7 0xE7"},
        {"stored body length too long", WithBytes(image, 4, {0x01, 0x40}), "the header's body length exceeds 16384"},
        {"untagged", WithBytes(std::vector<std::uint8_t>(300, 0x41), 0, {0xD7, 0xE7, 0x00, 0x00, 0x26, 0x01}),
         "the tag block (\"Application Built\" ... \"Application Version\") was not found"},
    };
    // Each malformed input must give the same reason in two places: the JSON's reason field, and
    // after "not a valid image:" in the text error line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("refused.bin", c.bytes);
        const Json json = InspectJson(path, env, 1);
        EXPECT_EQ(json.at("valid"), false);
        EXPECT_EQ(json.at("reason"), c.reason);
        const Outcome text = RunCli({"inspect", path}, env);
        EXPECT_EQ(text.exitCode, 1);
        EXPECT_EQ(text.err, "velflash-cli inspect: " + path + ": not a valid image: " + c.reason + "\n");
    }
}

// Writes the pieces in place and extends the file to size: a gibibyte costs nothing.
std::string WriteSparse(const TempDir& dir, const std::string& name, const std::vector<ContainerPiece>& pieces,
                        std::uint64_t size)
{
    // EXPECT rather than ASSERT, so the path is still returned and the test goes on to report what
    // inspect makes of the file.
    const std::string path = dir.File(name);
    EXPECT_TRUE(WriteSparseFile(path, pieces, size)) << path;
    return path;
}

// A gibibyte file, plain or container, is refused by its length; its sum is not known because
// its bytes past the header are never read.
TEST(CliFiles, InspectOfAGibibyteFileGivesItsLengthWithoutItsSum)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    // 1u << 30 is 1073741824, the number that appears in the expected reason.
    const std::uint32_t gib = 1u << 30;
    const auto image = BuildImageFile({.version = "1.6", .bodyLength = 1000});
    // The container file is sparse too: PackedSparse gives the pieces to write and the full file
    // size to extend to.
    const SparseContainer container = PackedSparse(image.data(), static_cast<std::uint32_t>(image.size()), gib);
    const struct {
        std::string path;
        bool container;
    } cases[] = {
        {WriteSparse(dir, "big.bin", {{0, image}}, gib), false},
        {WriteSparse(dir, "big.efi", container.pieces, container.fileSize), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Json json = InspectJson(c.path, env, 1);
        EXPECT_EQ(json.at("container"), c.container);
        EXPECT_EQ(json.at("imageLength"), gib);
        EXPECT_EQ(json.at("magicValid"), true);
        EXPECT_EQ(json.at("statedBodyLength"), 1000);
        // bodyLength counts everything after the 6-byte header, 1073741824 - 6. statedBodyLength
        // is what the header says, the 1000 it was built with.
        EXPECT_EQ(json.at("bodyLength"), gib - 6);
        // Only the header is read, so neither a checksum nor a file digest is computed, and both
        // come out null.
        EXPECT_TRUE(json.at("checksum").is_null());
        EXPECT_EQ(json.at("reason"), "image length 1073741824 is outside 7..16382");
        EXPECT_TRUE(json.at("fileSha256").is_null());
        const Outcome text = RunCli({"inspect", c.path}, env);
        // In the text form, the missing checksum is shown as a dash.
        EXPECT_NE(text.out.find("Checksum:          -\n"), std::string::npos) << text.out;
        // A digest that was never made is not shown as an empty one.
        EXPECT_EQ(text.out.find("SHA-256:"), std::string::npos) << text.out;
    }
}

// Control characters in a file's name or in its tags reach the terminal as visible escapes.
TEST(CliFiles, InspectTextEscapesControlCharacters)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const std::string name = "x\x1b[2Jy\xC2\x9B.bin";
    const std::string shownName = "x\\x1b[2Jy\\u009b.bin";
    // The built text is split into two literals because a hex escape would otherwise swallow the
    // following '1' as another hex digit. The lone 0x9b byte is not valid UTF-8 and is shown as
    // \x9b.
    const std::string path = dir.Write(name, BuildImageFile({.version = "1.7",
                                                             .built = "\x1b]0;t\x07 \x9b"
                                                                      "1m"}));
    const Outcome run = RunCli({"inspect", path}, env);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    EXPECT_EQ(lines.at(0), "File:              " + dir.File(shownName));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Built:             \\x1b]0;t\\x07 \\x9b1m"), lines.end())
        << run.out;

    // Forty 'A' bytes fail the very first check. The escaped name must therefore also appear in
    // the refusal message, and the missing file must show it in the open error.
    const std::vector<std::uint8_t> refused(40, 0x41);
    const std::string refusedPath = dir.Write(name + ".refused", refused);
    const std::string missing = dir.File(name + ".missing");
    const Outcome bad = RunCli({"inspect", refusedPath}, env);
    EXPECT_EQ(bad.err, "velflash-cli inspect: " + dir.File(shownName)
                           + ".refused: not a valid image: the image does not begin with the bytes 0xD7 0xE7\n");
    const Outcome absent = RunCli({"inspect", missing}, env);
    EXPECT_EQ(absent.err, "Failed to open file " + dir.File(shownName) + ".missing\n");
    // No raw ESC or BEL byte may reach either stream in any of the three runs.
    for (const Outcome* o : {&run, &bad, &absent}) {
        for (const std::string* text : {&o->out, &o->err}) {
            EXPECT_EQ(text->find('\x1b'), std::string::npos);
            EXPECT_EQ(text->find('\x07'), std::string::npos);
        }
    }
}

// IN is opened without waiting and must be a regular file.
// pack takes only what an update would take as a plain image; --force packs anything.
TEST(CliFiles, PackRefusesWhatIsNotAValidPlainImage)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const auto image = BuildImageFile({.version = "1.5", .bodyLength = 900});
    const std::string plain = dir.Write("plain.bin", image);
    const std::string container = dir.File("container.efi");
    ASSERT_EQ(RunCli({"pack", plain, container}, env).exitCode, 0);
    // A short text file lacks the starting bytes of an image.
    const std::string text = dir.Write("passwd", {'r', 'o', 'o', 't', ':', 'x', ':', '0', '\n'});
    auto untaggedBytes = image;
    const std::string tag = "Application Built";
    const auto at = std::search(untaggedBytes.begin(), untaggedBytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, untaggedBytes.end());
    at[0] = 'a';
    const std::string untagged = dir.Write("untagged.bin", untaggedBytes);
    // The dump is 131072 bytes, the 128 KB the refusal names, filled with 0xFF. A valid image is
    // copied in at offset 0x8000, so the file is refused as a dump even though it holds an image.
    std::vector<std::uint8_t> dumpBytes(131072, 0xFF);
    std::copy(image.begin(), image.end(), dumpBytes.begin() + 0x8000);
    const std::string dump = dir.Write("dump.bin", dumpBytes);

    struct Case {
        std::string in;
        std::string why;
    };
    const Case cases[] = {
        {text, "is not a valid image: the image does not begin with the bytes 0xD7 0xE7"},
        {untagged, "is not a valid image: the tag block (\"Application Built\" ... \"Application Version\") was "
                   "not found"},
        {container, "is already an encrypted container, not a plain image"},
        {dump, "is a flash dump (128 KB, as backup writes it), not an image"},
    };
    // Each refusal must exit 1, print nothing on standard output, name the input and the reason,
    // suggest --force, and create no OUT. With --force, the same input is packed to exactly what
    // Packed computes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string out = dir.File("out.efi");
        const Outcome refused = RunCli({"pack", c.in, out}, env);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "velflash-cli pack: " + c.in + " " + c.why + " (--force packs it anyway)\n");
        EXPECT_FALSE(FileExists(out));

        const Outcome forced = RunCli({"pack", c.in, out, "--force"}, env);
        EXPECT_EQ(forced.exitCode, 0) << forced.err;
        EXPECT_EQ(forced.err, "");
        const auto packed = ReadFileBytes(out);
        const auto input = ReadFileBytes(c.in);
        EXPECT_EQ(packed, Packed(input.data(), static_cast<std::uint32_t>(input.size())));
        // Removing OUT lets the next case check again that a refusal creates none.
        ASSERT_EQ(unlink(out.c_str()), 0);
    }
}

TEST(CliFiles, PackRefusesAnInputThatIsNotARegularFile)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const std::string fifo = dir.File("pipe.bin");
    // A FIFO with no writer would block an ordinary open for reading. A pack that waits on it is
    // caught by the ten-second limit below.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = dir.Write("empty.bin", {});
    const struct {
        std::string in;
        std::string err;
    } cases[] = {
        {fifo, "velflash-cli pack: cannot read " + fifo + ": it is not a regular file\n"},
        {dir.Path(), "velflash-cli pack: cannot read " + dir.Path() + ": Is a directory\n"},
        {"/dev/zero", "velflash-cli pack: cannot read /dev/zero: it is not a regular file\n"},
        {dir.File("missing.bin"),
         "velflash-cli pack: cannot read " + dir.File("missing.bin") + ": No such file or directory\n"},
        {empty, "velflash-cli pack: " + empty + " has 0 bytes; a container holds 1 to 67108864\n"},
    };
    // The directory and the missing file report the system's error text, while the FIFO and
    // /dev/zero get a fixed sentence. The empty file opens, but its 0 bytes fall below the
    // container's 1-byte minimum; 67108864 is 64 MiB.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        CliProcess process({"pack", c.in, dir.File("out.efi")}, env);
        // Finishing with a limit turns a hang into timedOut instead of stalling the whole suite.
        const Outcome run = process.Finish(std::chrono::seconds(10));
        EXPECT_FALSE(run.timedOut) << "pack waited on its input";
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(FileExists(dir.File("out.efi")));
    }
}

struct TargetCase {
    const char* name;
    // Makes what stands under the name; returns false when this machine cannot make it.
    std::function<bool(const TempDir& dir, const std::string& out)> make;
    std::string kind; // the refusal's words, empty when OUT is written
};

// Binding a Unix stream socket creates a socket node at the path, and closing the descriptor
// leaves that node behind. Returns false when no socket can be made, when the path with its
// terminating NUL does not fit in sun_path, or when bind fails.
bool MakeSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return false;
    // Copies the terminating NUL too; the rest of the address was zeroed by its initializer.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// What a path is, followed through links: its type and mode bits, or nothing.
struct Kind {
    bool exists = false;
    mode_t type = 0;
    mode_t mode = 0;
    bool isLink = false;
};

// lstat reports whether the path itself is a link, while stat follows the link. A dangling link
// therefore gives exists false with isLink true. The mode keeps the permission and special bits
// only.
Kind KindOf(const std::string& path)
{
    Kind kind;
    struct stat status {};
    struct stat link {};
    kind.isLink = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (stat(path.c_str(), &status) != 0)
        return kind;
    kind.exists = true;
    kind.type = status.st_mode & S_IFMT;
    kind.mode = status.st_mode & 07777;
    return kind;
}

// OUT is replaced whole, as cp would write it, or refused and left as it was.
TEST(CliFiles, PackWritesOnlyToARegularFileOrWhereNothingIs)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const std::vector<std::uint8_t> image = BuildImageFile({.version = "1.8"});
    const std::string in = dir.Write("in.bin", image);
    const std::vector<std::uint8_t> container = Packed(image.data(), static_cast<std::uint32_t>(image.size()));
    // The expected mode of a new OUT, 0640, is 0666 with this mask's 027 bits cleared. The
    // previous mask is put back at the end.
    const mode_t previousMask = umask(027);

    const TargetCase cases[] = {
        {"new file", [](const TempDir&, const std::string&) { return true; }, ""},
        {"existing file",
         [](const TempDir& dir, const std::string& out) {
             dir.Write("out", {'o', 'l', 'd'});
             // 0604 differs from the new-file mode 0640, so the check after the run can tell a
             // kept mode from a fresh one.
             return chmod(out.c_str(), 0604) == 0;
         },
         ""},
        {"link to a file",
         [](const TempDir& dir, const std::string& out) {
             dir.Write("file", {'o', 'l', 'd'});
             // The link target gets its own distinct mode, 0620. The link must survive as a link,
             // with the file it points to overwritten.
             return chmod(dir.File("file").c_str(), 0620) == 0 && symlink("file", out.c_str()) == 0;
         },
         ""},
        {"FIFO", [](const TempDir&, const std::string& out) { return mkfifo(out.c_str(), 0600) == 0; }, "it is a FIFO"},
        {"folder", [](const TempDir&, const std::string& out) { return mkdir(out.c_str(), 0700) == 0; },
         "it is a folder"},
        {"link to a folder",
         [](const TempDir& dir, const std::string& out) {
             return mkdir(dir.File("folder").c_str(), 0700) == 0 && symlink("folder", out.c_str()) == 0;
         },
         "it is a folder"},
        {"socket", [](const TempDir&, const std::string& out) { return MakeSocket(out); }, "it is a socket"},
        // A node like /dev/null's; only root may make one.
        {"device",
         [](const TempDir&, const std::string& out) { return mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         "it is a device"},
    };
    // Each case gets its own temporary folder, so its entries can be compared exactly before and
    // after.
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir target;
        const std::string out = target.File("out");
        // Creation may fail only with EPERM, as for the device node when not run as root; such a
        // case is skipped.
        if (!c.make(target, out)) {
            ASSERT_EQ(errno, EPERM) << std::strerror(errno);
            continue;
        }
        const Kind before = KindOf(out);
        // The new-file case starts from an empty folder, and after a successful pack only "out"
        // should be there, so it is added to the expected list.
        auto entries = target.Entries();
        if (entries.empty())
            entries.push_back("out");
        const Outcome run = RunCli({"pack", in, out}, env);
        EXPECT_EQ(target.Entries(), entries) << "a file was left beside OUT, or OUT was moved";
        const Kind after = KindOf(out);
        EXPECT_EQ(after.isLink, before.isLink);
        // A refusal must leave the type and mode of what was there unchanged.
        if (!c.kind.empty()) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err,
                      "velflash-cli pack: refusing to write " + out + ": " + c.kind + ", not a regular file\n");
            EXPECT_EQ(after.type, before.type);
            EXPECT_EQ(after.mode, before.mode);
            continue;
        }
        // On success, OUT holds the container and, followed through any link, is a regular file.
        // Its mode is the old one if something existed before, else 0640.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadFileBytes(out), container);
        EXPECT_EQ(after.type, static_cast<mode_t>(S_IFREG));
        EXPECT_EQ(after.mode, before.exists ? before.mode : 0640);
    }
    // A dangling link is not written through, and nothing appears where it points.
    const TempDir target;
    const std::string out = target.File("out");
    // stat of this link fails, so the path counts as nothing existing, yet it must not be written
    // through.
    ASSERT_EQ(symlink("nowhere", out.c_str()), 0);
    const Outcome run = RunCli({"pack", in, out}, env);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "velflash-cli pack: refusing to write through the dangling symbolic link " + out + "\n");
    // Only the link remains; "nowhere" was not created.
    EXPECT_EQ(target.Entries(), std::vector<std::string>{"out"});
    umask(previousMask);
}

// SIGTERM or Ctrl-C at any moment of a pack (of arbitrary bytes, so --force) leaves the old OUT or the whole new one,
// and no temporary file beside it.
TEST(CliFiles, AnInterruptedPackLeavesTheOldOutputOrTheNewOneAndNothingElse)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    // 16u << 20 is 16777216 bytes from a linear congruential generator. Each byte takes the top 8
    // bits of the state, since the low bits of such a generator repeat quickly.
    std::vector<std::uint8_t> input(16u << 20);
    std::uint32_t state = 1;
    for (auto& byte : input) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    const std::string in = dir.Write("in.bin", input);
    const std::string out = dir.File("out.efi");
    // One uninterrupted pack is timed, and its duration sets the delays: the signal is sent after
    // 10% to 90% of it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(RunCli({"pack", "--force", in, out}, env).exitCode, 0);
    const auto whole = std::chrono::steady_clock::now() - started;
    const auto packed = ReadFileBytes(out);
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    // Two signals times nine moments make 18 runs, each starting from a three-byte old OUT.
    for (const int signal : {SIGTERM, SIGINT}) {
        for (int tenth = 1; tenth < 10; ++tenth) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " at " + std::to_string(tenth * 10) + "%");
            dir.Write("out.efi", old);
            CliProcess pack({"pack", "--force", in, out}, env);
            std::this_thread::sleep_for(whole * tenth / 10);
            pack.Signal(signal);
            const Outcome run = pack.Finish();
            // Whatever the moment of the signal, no temporary file may remain beside OUT.
            EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.bin", "out.efi"}));
            const auto now = ReadFileBytes(out);
            EXPECT_TRUE(now == old || now == packed) << "OUT holds " << now.size() << " bytes";
            // If the pack finished before the signal arrived, OUT must be the complete container,
            // not the old one.
            if (run.exitCode == 0) {
                EXPECT_TRUE(now == packed) << "the pack ended without the signal but OUT is not the container";
            }
        }
    }
}

// velflash-cli with standard output or standard error going into a pipe whose reader is gone;
// the other stream is collected.
struct ClosedRun {
    // Stays -1 unless the process reports an exit status; termSignal is nonzero when a signal
    // ended the process.
    int exitCode = -1;
    int termSignal = 0;
    std::string other;
};

// other takes raw standard error when standard output is the closed stream, and standard output
// otherwise.
ClosedRun RunWithClosedStream(const std::vector<std::string>& args, const Environment& env, int closedStream)
{
    const Outcome outcome = CliProcess(args, env, kCliPath, -1, closedStream).Finish();
    EXPECT_FALSE(outcome.timedOut) << "the command did not end";
    return {outcome.exitCode, outcome.termSignal, closedStream == STDOUT_FILENO ? outcome.rawErr : outcome.out};
}

TEST(CliFiles, AClosedOutputEndsTheCommandWithStatus1)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const std::string image = dir.Write("image.bin", BuildImageFile({.version = "1.9"}));
    const std::string refused = dir.Write("refused.bin", std::vector<std::uint8_t>(40, 0x41));
    // info needs an adapter, so those cases use a copy of the environment that points at a
    // separate simulated flash file.
    Environment adapter = env;
    adapter["VELFLASH_SIM_FLASH"] = dir.File("adapter0.flash");
    const struct {
        std::string command;
        std::vector<std::string> args;
        const Environment* env;
        int closed;
    } cases[] = {
        {"inspect", {"inspect", image}, &env, STDOUT_FILENO},
        {"inspect", {"inspect", image, "--json"}, &env, STDOUT_FILENO},
        {"info", {"info"}, &adapter, STDOUT_FILENO},
        {"info", {"info", "--json"}, &adapter, STDOUT_FILENO},
        {"help", {"--help"}, &env, STDOUT_FILENO},
        {"inspect", {"inspect", refused}, &env, STDERR_FILENO},
        {"pack", {"pack", dir.File("missing"), dir.File("out")}, &env, STDERR_FILENO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back()
                     + (c.closed == STDOUT_FILENO ? ", standard output closed" : ", standard error closed"));
        const ClosedRun run = RunWithClosedStream(c.args, *c.env, c.closed);
        // termSignal 0 means the process was not killed, for instance by SIGPIPE from writing into
        // a pipe with no reader; it must exit with status 1 instead.
        EXPECT_EQ(run.termSignal, 0);
        EXPECT_EQ(run.exitCode, 1);
        // The diagnostic can be read only while standard error is still open.
        if (c.closed == STDOUT_FILENO) {
            EXPECT_NE(run.other.find("velflash-cli " + c.command + ": cannot write standard output"), std::string::npos)
                << run.other;
        }
    }
}

TEST(CliUsage, UsageErrorsExit2WithoutOpeningTheAdapter)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const std::string image = dir.Write("image.bin", BuildImageFile({.version = "1.1"}));
    const std::vector<std::vector<std::string>> errors = {
        {},
        {"flash-it"},
        {"update"},
        {"update", image, "--yes", "--no"},
        {"info", "--force"},
        {"update", image, image},
        {"inspect"},
        {"backup"},
        {"pack", image},
        {"info", "extra"},
    };
    // Every malformed command line exits 2, prints nothing on standard output and says something
    // on standard error.
    for (const auto& args : errors) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        SCOPED_TRACE("velflash-cli " + shown);
        const Outcome run = RunCli(args, env);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
    // rfind with position 0 checks only that the help text starts with the usage line naming the
    // command.
    for (const char* command : {"info", "list", "update", "backup", "inspect", "pack", "history", "report"}) {
        SCOPED_TRACE(command);
        const Outcome help = RunCli({command, "--help"}, env);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out.rfind(std::string("Usage: velflash-cli ") + command, 0), 0u) << help.out;
        // The help word gives the same text.
        EXPECT_EQ(RunCli({"help", command}, env).out, help.out);
    }
    // None of these runs may have opened the simulated adapter.
    EXPECT_FALSE(FileExists(dir.File("never.flash")));
}

// A wrong number of operands names what the command takes, on the command's own line.
TEST(CliUsage, AWrongOperandCountNamesTheOperandsOfTheCommand)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"inspect"}, "expects one FILE"},
        {{"pack", "in"}, "expects IN and OUT"},
        {{"pack", "in", "out", "more"}, "expects IN and OUT"},
        {{"info", "x"}, "takes no operands"},
        {{"list", "x"}, "takes no operands"},
        {{"update"}, "expects one FILE"},
        {{"backup", "a", "b"}, "expects one FILE"},
        {{"history", "x"}, "takes no operands"},
        {{"report", "a", "b"}, "expects at most one FILE"},
    };
    for (const auto& c : cases) {
        // front() is the command, so for pack the error begins "velflash-cli pack: " and ends with
        // a hint line naming that same command's --help.
        const std::string program = "velflash-cli " + c.args.front();
        SCOPED_TRACE(program);
        const Outcome run = RunCli(c.args, env);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, program + ": " + c.message + "\nTry '" + program + " --help' for more information.\n");
    }
}

} // namespace
