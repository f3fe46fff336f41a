/*
 * Defines the table of velflash-cli's commands and the help texts the parser shows. Each kCommands
 * entry ties a command name to its help text, to a function that adds the command's own CLI11
 * options, to an optional conflict check and to the function that runs the command. The option
 * adders bind CLI11 options straight to fields of one CliOptions, or to lambdas that capture it by
 * reference, so that CliOptions must outlive the CLI11 app they were added to. A conflict check
 * returns an English message, or null when the options agree. Help texts stay English in the
 * table, marked with N_, and ProgramHelp and CommandHelp pass them through Translate only when
 * asked to.
 */
#include "cli/command_table.h"

#include "program/exit_status.h"

#include "cli/commands.h"
#include "digest/sha256.h"
#include "i18n/i18n.h"
#include "i18n/mark.h"

#include <CLI/CLI.hpp>
#include <charconv>

namespace {

// ProgramHelp puts this heading after kProgramHelp and then adds one line per entry of
// kExitStatusMeanings, so the program's help has no exit status list of its own to keep in step.
constexpr const char* kExitStatusHeading = N_("Exit status:");

// ProgramHelp returns this text with the exit status table appended; unlike the command texts
// below, it ends without an "Exit status:" section.
constexpr const char* kProgramHelp =
    N_("Usage: velflash-cli [OPTIONS] COMMAND [ARGS...]\n"
       "       velflash-cli --help | --version\n"
       "Inspect firmware images and update the firmware of the USB broadband receiver adapter.\n"
       "\n"
       "Commands:\n"
       "  inspect FILE              report what an image file (or a flash backup) holds\n"
       "  pack IN OUT [--force]     wrap a plain image into an encrypted container\n"
       "  list                      list every adapter: chip, loader and current image\n"
       "  info                      report the adapter's flash chip, loader and image slots\n"
       "  update FILE [-y|--no]     update the adapter's firmware\n"
       "  update FILE --all         update every adapter at once\n"
       "  backup FILE               save the adapter's whole flash to a file\n"
       "  history                   show the updates recorded on this computer, newest first\n"
       "  report [FILE]             write a support bundle (.tar.gz) of every adapter\n"
       "  check-driver              check that the driver library keeps its contract\n"
       "  verify FILE               whether FILE is signed by a trusted key and the policy takes it\n"
       "  catalogue                 the signed catalogue in force and what each adapter would get\n"
       "  catalogue make DIR IMAGE... --name NAME --serial N --expires DATE\n"
       "                            lay out a catalogue's folder for a publisher to sign\n"
       "\n"
       "Options, before or after the command:\n"
       "  --adapter N  the adapter that info, update and backup work on (default 0)\n"
       "  --log FILE   record every call to the driver library in FILE, one line each, with the\n"
       "               status lines, questions and answers between them as lines beginning '#'\n"
       "  --json       standard output holds nothing but JSON, on success and on failure\n"
       "  --           what follows are operands, even where they begin with '-'\n"
       "\n"
       "Run 'velflash-cli COMMAND --help' for a command's options.\n"
       "The adapter is reached through the driver library: the file VELFLASH_DRIVER names; else\n"
       "libVelDll.so by the dynamic loader's search (LD_LIBRARY_PATH, the system's library\n"
       "folders); else the simulated adapters, where velflash-simulator is installed.\n");

// CommandHelp returns this for "inspect". Like each command text, it carries its own exit status
// section, so nothing is appended to it. The JSON key list is the output the command documents.
constexpr const char* kInspectHelp =
    N_("Usage: velflash-cli inspect FILE [--json]\n"
       "Load an image file the way the update does and report what it holds.\n"
       "A file that begins with the encrypted container header is decrypted, whatever its name;\n"
       "a file of exactly 128 KB is a flash dump (as backup writes it), shown as info shows the\n"
       "adapter's flash: the loader, each slot's image, the current image and where a new image\n"
       "would go; any other file is taken byte for byte as a plain image.\n"
       "\n"
       "  --json     print one JSON object instead of text\n"
       "  -h, --help show this help\n"
       "\n"
       "JSON keys: file, container (bool), statedLength (container's image length or null),\n"
       "imageLength, magicValid, headerValid, statedBodyLength, bodyLength, checksum (number, or\n"
       "null for an image too long to be taken, whose bytes past its header are not read),\n"
       "tagsFound, kind (\"loader\", \"firmware\" or null), version, built, valid, reason\n"
       "(why the update would refuse the image, or null), flashDump (false). For a flash dump: file,\n"
       "flashDump (true), length, and info's keys loader, slots, current and newSlot.\n"
       "Both end with fileSha256 (the file's SHA-256) and imageSha256 (the SHA-256 of the image as\n"
       "an update would write it: header, body and checksum trailer; for a flash dump its current\n"
       "image; null when there is none).\n"
       "Control characters from the file or its name are escaped in text output (\\x1b).\n"
       "\n"
       "Exit status: 0 for a valid tagged image or a flash dump that holds a current image, 1 for a\n"
       "file the update would refuse or a flash dump without a current image, 2 for a usage error.\n");

// Help for "pack"; its only option of its own, --force, is added by AddPackOptions.
constexpr const char* kPackHelp =
    N_("Usage: velflash-cli pack IN OUT [--force]\n"
       "Wrap the plain image file IN into an encrypted container OUT, under the fixed key the\n"
       "update uses. IN must be a regular file.\n"
       "\n"
       "IN is checked as inspect checks it: an encrypted container, a flash dump (a file of\n"
       "128 KB, as backup writes it) or anything else that is not a valid plain image is refused\n"
       "with the reason, and OUT is not written.\n"
       "\n"
       "OUT is written whole or not at all, through a new file beside it that replaces it once\n"
       "complete. As with cp, a new OUT gets mode 0666 less the umask, an existing OUT keeps its\n"
       "mode, and when OUT is a symbolic link the regular file it leads to is replaced and the\n"
       "link stays. An OUT that is a folder, FIFO, socket or device, a dangling symbolic link, or a\n"
       "file you may not write is refused and left as it is.\n"
       "\n"
       "  --force    pack IN even when it is not a valid plain image\n"
       "  -h, --help show this help\n"
       "\n"
       "Exit status: 0 when OUT was written, 1 when IN cannot be read, is not a valid plain image\n"
       "(without --force) or OUT cannot be written, 2 for a usage error.\n");

// Help for "info", which adds no options of its own, so --json and --adapter come from the global
// line.
constexpr const char* kInfoHelp =
    N_("Usage: velflash-cli info [--json]\n"
       "Open the adapter (0, or the one --adapter N names) and report, reading only, the flash\n"
       "chip's identification, the loader,\n"
       "the image slots 0x8000, 0x10000 and 0x18000, which image is current and where a new\n"
       "image would be written.\n"
       "\n"
       "  --json     print one JSON object instead of text\n"
       "  -h, --help show this help\n"
       "\n"
       "JSON keys: chip {manufacturer, device, supported}, loader {found, isLoader, version,\n"
       "built, acceptable, wouldAsk}, slots [{offset, image, version, built, length, checksum,\n"
       "trailerMatches, sha256 (of the image with its trailer, or null)}], current (offset or null), newSlot (offset "
       "or null), driverLibrary (the\n"
       "path of the libVelDll.so that was loaded). Numbers are decimal.\n"
       "Control characters from the flash are escaped in text output (\\x1b).\n"
       "\n"
       "Exit status: 0 when the chip is supported and a current image is found, 1 otherwise,\n"
       "2 for a usage error, 3 when the driver or the adapter cannot be opened.\n");

// Help for "list", which also adds no options of its own.
constexpr const char* kListHelp =
    N_("Usage: velflash-cli list [--json]\n"
       "List every adapter the driver library counts: its index, the flash chip's identification,\n"
       "the loader's version and the current image (slot and version), or why it could not be read\n"
       "(busy: another program holds it; unsupported chip). Nothing is changed.\n"
       "\n"
       "  --json     print a JSON array with one object per adapter instead of text\n"
       "  -h, --help show this help\n"
       "\n"
       "JSON keys: index, state (\"ready\", \"busy\", \"unsupported chip\", \"unavailable\"),\n"
       "manufacturer, device, loader (version or null), current ({slot, version} or null).\n"
       "Numbers are decimal.\n"
       "\n"
       "Exit status: 0 with at least one adapter, 2 for a usage error, 3 when the driver cannot be\n"
       "opened or counts no adapter.\n");

// Help for "update". It names --require-signature and --signature, which AddSignatureOptions adds.
// It does not name --events-fd or --confirm-write, which AddUpdateOptions hides from help.
constexpr const char* kUpdateHelp = N_(
    "Usage: velflash-cli update FILE [-y | --no] [--allow-older] [--force] [--dry-run] [--sha256 HEX] [--json]\n"
    "       velflash-cli update FILE --all [-y | --no] [--allow-older] [--force] [--dry-run] [--sha256 HEX] [--json]\n"
    "       velflash-cli update --newest [--all] [-y | --no] [--allow-older] [--force] [--dry-run] [--json]\n"
    "Update the adapter's firmware with the image in FILE (plain, or an encrypted container),\n"
    "exactly as the desktop program does: check the image, the flash chip, the loader and the\n"
    "current firmware, write the new image into the free slot, read it back, commit it, and\n"
    "only then erase the previous image. 'velflash-cli --adapter N update FILE' updates adapter N\n"
    "(default 0).\n"
    "FILE may also be a flash dump (a file of 128 KB, as backup writes it): the update then\n"
    "installs the image that the dump's scan finds current, and says which version it takes.\n"
    "\n"
    "Status lines go to standard output, error lines to standard error. Questions are asked on\n"
    "the terminal; without a terminal they are answered No.\n"
    "\n"
    "  --all          update every adapter at once, one process each: lines are prefixed [N], a\n"
    "                 terminal shows one progress line per adapter, and a table at the end gives\n"
    "                 each adapter's image before and after and the result. Without --yes or\n"
    "                 --no each question is asked on the terminal, naming its adapter, one at a\n"
    "                 time; answering 'a' gives Yes to that question on every adapter that asks\n"
    "                 it. Without a terminal a question is answered No. Ctrl-C cancels them all.\n"
    "                 With --log FILE, adapter N's calls go to FILE.N (a log that is no regular\n"
    "                 file, such as /dev/null, is taken as it is).\n"
    "  -y, --yes      answer Yes to every question, except that an image older than the current\n"
    "                 one is refused unless --allow-older is given too, and a missing, unreadable\n"
    "                 or too old loader stops the update unless --force is given too\n"
    "  --no           answer No to every question\n"
    "  --allow-older  with --yes: also answer Yes when the new image is older than the current one\n"
    "  --force        with --yes: also answer Yes when the loader is missing, unreadable or too old\n"
    "  --dry-run      run every check of the update, ask or answer its questions, and stop before\n"
    "                 the first change to the adapter; say what the update would do\n"
    "  --json         print the update's events as JSON Lines on standard output (see the manual\n"
    "                 page); human lines are not printed\n"
    "  --sha256 HEX   update only from a FILE whose SHA-256 is HEX (64 hex digits): another file\n"
    "                 ends the command with status 1 before the adapter is opened\n"
    "  --require-signature\n"
    "                 update only from a FILE signed by a trusted key, whatever the policy says\n"
    "  --signature SIG\n"
    "                 the FILE's minisign signature is SIG (default: FILE.minisig)\n"
    "  --newest       instead of FILE: the newest image that the install policy's signed catalogue\n"
    "                 offers the adapter (its chip, its loader, at or above minimum-version); the\n"
    "                 image must have the catalogue's SHA-256 and size, and is then checked as a\n"
    "                 FILE is, its signature beside it; --dry-run says which image and why\n"
    "  -h, --help     show this help\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP cancel, and so does a closed standard output or error: the update\n"
    "stops after the piece in progress and the adapter keeps a valid image.\n"
    "\n"
    "Ctrl-C after the commit leaves the new image current: the update then says so and ends\n"
    "with status 0. When nothing was written (a question answered No, Cancel before the first\n"
    "erase, the image already held) the update says so instead of the warning.\n"
    "\n"
    "Exit status: 0 when the adapter holds the new image at the end (also when it already held\n"
    "it, and for a dry run that would go ahead; with --all: on every adapter), 1 otherwise, 2 for\n"
    "a usage error, 3 when the driver or the adapter cannot be opened (with --all: when there is\n"
    "no adapter).\n");

// Help for "backup", which adds no options; FILE is its single operand.
constexpr const char* kBackupHelp =
    N_("Usage: velflash-cli backup FILE\n"
       "Read the adapter's whole 128 KB flash into FILE. FILE is written whole or not at all:\n"
       "a failed or interrupted read leaves no file under that name.\n"
       "\n"
       "FILE is written through a new file beside it that replaces it once complete. As with cp,\n"
       "a new FILE gets mode 0666 less the umask, an existing FILE keeps its mode, and when FILE is\n"
       "a symbolic link the regular file it leads to is replaced and the link stays (in a sticky\n"
       "world-writable folder, only a link of yours or of the folder's owner is followed). A FILE\n"
       "that is a folder, FIFO, socket or device, a dangling symbolic link, a file you may not\n"
       "write, or a name in a missing folder is refused before the adapter is opened and left as\n"
       "it is.\n"
       "\n"
       "  -h, --help show this help\n"
       "\n"
       "Exit status: 0 when FILE was written, 1 when reading or writing failed or Ctrl-C stopped\n"
       "it, 2 for a usage error, 3 when the driver or the adapter cannot be opened.\n");

// Help for "history". It lists --adapter and --json, which come from the global line; only --limit
// is added by AddHistoryOptions.
constexpr const char* kHistoryHelp =
    N_("Usage: velflash-cli history [--adapter N] [--limit N] [--json]\n"
       "Show the updates recorded on this computer, newest first: for each, the time (UTC), the\n"
       "adapter, how it ended, the version before and after, and the image file; an update that\n"
       "ended with an error line shows it below. Both programs append one line per update to\n"
       "history.jsonl in $XDG_STATE_HOME/velflash/ (~/.local/state/velflash/ without it); past\n"
       "1 MB it becomes history.jsonl.1 and a new file begins. A line that is not a record (a\n"
       "cut-off last line, a hand edit, a line longer than 64 KiB or nested more than 16 deep) is\n"
       "skipped and the skipped lines are counted on standard error. The files are read from their\n"
       "end as the records are printed, so a large history takes no more memory than a small one\n"
       "and a reader that stops early (head) ends the command at once. A file that cannot be read\n"
       "is named on standard error and the other is still shown. Nothing is changed and the adapter\n"
       "is not opened.\n"
       "\n"
       "  --adapter N  only the updates of adapter N\n"
       "  --limit N    only the newest N records\n"
       "  --json       print a JSON array of the records, newest first\n"
       "  -h, --help   show this help\n"
       "\n"
       "JSON keys of a record: time, host, program, version, adapter, driver {path, simulated},\n"
       "chip {manufacturer, device} (or null), loader, before {version, slot}, after {version,\n"
       "slot}, image {file, sha256, version}, outcome (as the update's result names it), error\n"
       "(why the update could not begin), lastError, durationMs, callRecord (the kept call record,\n"
       "or null). Unknown values are null; numbers are decimal.\n"
       "\n"
       "Exit status: 0 when the history could be read (also when it is empty), 1 when a file of it\n"
       "cannot be read, 2 for a usage error; ended by SIGPIPE when its reader goes away.\n");

// Help for "report". FILE is optional here, unlike backup's.
constexpr const char* kReportHelp =
    N_("Usage: velflash-cli report [FILE]\n"
       "Write a support bundle: one .tar.gz file (velflash-report-DATE.tar.gz in the current\n"
       "folder without FILE) holding the program's and the driver library's versions, the\n"
       "system's os-release, info --json of each adapter, the update history, the kept call records\n"
       "and a flash dump of each adapter. The adapters are only read. The file's name and what it\n"
       "holds are printed at the end.\n"
       "\n"
       "FILE is written as backup writes its file: whole or not at all, through a new file beside it\n"
       "that replaces it once complete; a FILE that is a folder, FIFO, socket or device, a dangling\n"
       "symbolic link, a file you may not write, or a name in a missing folder is refused before any\n"
       "adapter is opened and left as it is. A new FILE gets mode 0600. With FILE -, or a name of\n"
       "the file standard output is open on (/dev/stdout), the archive goes to standard output\n"
       "(not to a terminal) and the list to standard error. From the state folder it takes only\n"
       "regular files of its own naming, never through a symbolic link, and only from a folder of\n"
       "your own: at most 16 MiB a file, the newest 20 call records and 64 MiB in all; what it\n"
       "leaves out is named in history-skipped.txt.\n"
       "\n"
       "  --json     print {file, bytes, entries} instead of text\n"
       "  -h, --help show this help\n"
       "\n"
       "Exit status: 0 when FILE was written, 1 when it could not be written or Ctrl-C stopped it,\n"
       "2 for a usage error.\n");

// Help for "check-driver". Of the options it lists, --driver, --write-free-slot and --junit are
// added by AddCheckDriverOptions; --adapter and --json are global.
constexpr const char* kCheckDriverHelp =
    N_("Usage: velflash-cli check-driver [--driver FILE] [--adapter N] [--write-free-slot] [--json]\n"
       "                                 [--junit FILE]\n"
       "Check, step by step, that the driver library keeps the contract the programs rely on: its\n"
       "exports; open, count, handle and close in order with their results; a second program\n"
       "refused while this one holds the adapter; the chip's identification read twice and its\n"
       "status idle; the whole flash read twice and equal; reads at the edges of each 32 KB range\n"
       "and in each record size; calls from a worker thread; each call's latency and the time an\n"
       "update would take. Only reads and the chip's identification reach the adapter, unless\n"
       "--write-free-slot is given. Each check passes, fails, warns (a recommendation of the\n"
       "programs, not the interface) or is skipped, with its evidence. The library runs in a\n"
       "process of its own: a call that hangs (no answer within 10 s to open, count, ask for the\n"
       "adapter or close, 2 s to a request or register write), crashes or ends the process fails\n"
       "its check, and the others go on in a fresh process.\n"
       "\n"
       "  --driver FILE      check the library FILE instead of the one the programs would load\n"
       "  --write-free-slot  when every other check passed: save the whole flash to a file in the\n"
       "                     state folder, erase the first and last sectors of the slot that holds\n"
       "                     no image, program a pattern into them, read it back and erase it again,\n"
       "                     reading the whole flash back after each write; a change outside the\n"
       "                     slot stops the check and is written back from the saved flash\n"
       "  --json             print one JSON object instead of text\n"
       "  --junit FILE       also write the checks as JUnit XML to FILE\n"
       "  -h, --help         show this help\n"
       "\n"
       "JSON keys: driver {path, simulated, size, sha256, soname}, adapter, writeFreeSlot, checks\n"
       "[{name, verdict (\"pass\", \"fail\", \"warn\" or \"skip\"), kind (\"interface\" or\n"
       "\"recommendation\"), evidence, seconds, details (timing: latencies and updateSeconds)}],\n"
       "passed, warned, failed, skipped, status.\n"
       "\n"
       "The guide for makers of driver libraries: /usr/share/doc/velflash-dev/driver-conformance.md\n"
       "\n"
       "Exit status: 0 when every check ran and passed, warned or was skipped, 1 when a check failed\n"
       "or could not run to its end, 2 for a usage error, 3 when the driver library cannot be\n"
       "loaded or the adapter cannot be opened.\n");

// Help for "verify", whose --signature and --require-signature are the same options update gets
// from AddSignatureOptions.
constexpr const char* kVerifyHelp =
    N_("Usage: velflash-cli verify [FILE] [--signature SIG] [--require-signature] [--json]\n"
       "Say, without an adapter, whether FILE is signed (SIG, default FILE.minisig, in minisign's\n"
       "format), by which key, whether that key is trusted (a *.pub file in trusted-keys/ of the\n"
       "configuration folder, or of the maker's folder), and whether the install policy\n"
       "(velflash.conf of the configuration folder) lets an update install it, with the reason.\n"
       "The configuration folder is /etc/velflash for a package; VELFLASH_CONFIG_DIR names another\n"
       "one, for tests and staging. Without FILE: the policy in force and the trusted keys.\n"
       "\n"
       "  --signature SIG      the signature's file\n"
       "  --require-signature  judge as update --require-signature does\n"
       "  --json               print one JSON object instead of text\n"
       "  -h, --help           show this help\n"
       "\n"
       "JSON keys: file, fileSha256, signature {file, present, or kind, keyId, keyComment, keyFile,\n"
       "trustedComment, trusted, valid}, policy {file, present, readable, requireSignature,\n"
       "minimumVersion, approvedSha256, allowOlder}, trustedKeys [{keyId, comment, file}],\n"
       "installable, error (signature-missing, signature-invalid, key-untrusted, policy-refused or\n"
       "null), message. Without FILE: policy, trustedKeys and message.\n"
       "\n"
       "Exit status: 0 when an update would install FILE (without FILE: when the policy can be\n"
       "read), 1 when it would refuse it (the policy is malformed), 2 for a usage error.\n");

// Help for "catalogue". Its make options are added by AddCatalogueOptions, and CatalogueConflict
// refuses them when the first operand is not make.
constexpr const char* kCatalogueHelp =
    N_("Usage: velflash-cli catalogue [--json]\n"
       "       velflash-cli catalogue make DIR IMAGE... --name NAME --serial N --expires DATE\n"
       "                              [--chip MANUFACTURER/DEVICE]... [--minimum-loader VERSION]\n"
       "Show the signed catalogue that the install policy names (catalogue = \"FOLDER or URL\" and\n"
       "catalogue-name = \"NAME\" in velflash.conf): its name, serial, expiry and images, and the image\n"
       "each adapter would get from update --newest. The catalogue is read as the update reads it:\n"
       "catalogue.json.minisig must be a valid signature by a trusted key, the name the policy's, the\n"
       "expiry ahead, and the serial at least the last one this computer accepted (kept in the state\n"
       "folder; the same serial must come with the same contents).\n"
       "\n"
       "make lays out DIR for publishing: each IMAGE (a valid tagged firmware image, plain or an\n"
       "encrypted container) is copied to DIR/sha256/HEX.img or .efi, with IMAGE.minisig beside it\n"
       "when there is one, and DIR/catalogue.json is written last. Sign it with\n"
       "'minisign -Sm DIR/catalogue.json' and publish DIR as a folder or on a web server.\n"
       "\n"
       "  --name NAME           the catalogue's name (letters, digits, '.', '_', '-')\n"
       "  --serial N            its serial: larger than that of every catalogue published before\n"
       "  --expires DATE        when it stops being taken: 2027-06-30 or 2027-06-30T12:00:00Z (UTC)\n"
       "  --chip M/D            a flash chip the images are built for, in hex (default 0xBF/0xD5)\n"
       "  --minimum-loader V    the oldest loader that starts the images (default: any)\n"
       "  --json                print one JSON object instead of text\n"
       "  -h, --help            show this help\n"
       "\n"
       "JSON keys: name, serial, issued, expires, source, keyId, sha256, images [{version, file,\n"
       "sha256, size, chips [{manufacturer, device}], minimumLoader}], adapters [{index, state,\n"
       "current, newest (as update --newest's start event names it, or null)}].\n"
       "\n"
       "Exit status: 0 when the catalogue was read (make: written), 1 when it is refused (with the\n"
       "error catalogue-expired, catalogue-rollback, catalogue-mismatch, catalogue-unreachable,\n"
       "key-untrusted or policy-refused) or cannot be written, 2 for a usage error.\n");

// catalogue make takes a folder and any number of images.
constexpr std::size_t kMaxCatalogueOperands = 4096;

// Shared by update and verify, so both commands fill the same two CliOptions fields:
// requireSignature as a flag and signatureFile as a string value.
void AddSignatureOptions(CLI::App& command, CliOptions& options)
{
    command.add_flag("--require-signature", options.requireSignature);
    command.add_option("--signature", options.signatureFile);
}

void AddCheckDriverOptions(CLI::App& command, CliOptions& options)
{
    // --driver and --junit each take a path value; --write-free-slot is a plain flag.
    command.add_option("--driver", options.driverPath);
    command.add_flag("--write-free-slot", options.writeFreeSlot);
    command.add_option("--junit", options.junitPath);
}

void AddPackOptions(CLI::App& command, CliOptions& options)
{
    // Binds the same options.force that update's --force binds.
    command.add_flag("--force", options.force);
}

// Adds every update option. Clashes such as --yes with --no are not declared to CLI11:
// UpdateConflict checks them after parsing.
void AddUpdateOptions(CLI::App& command, CliOptions& options)
{
    // One flag under two names: -y and --yes both set options.yes.
    command.add_flag("-y,--yes", options.yes);
    command.add_flag("--no", options.no);
    command.add_flag("--allow-older", options.allowOlder);
    command.add_flag("--force", options.force);
    command.add_flag("--dry-run", options.dryRun);
    command.add_flag("--all", options.all);
    command.add_flag("--newest", options.newest);
    AddSignatureOptions(command, options);
    // CLI11 treats an empty string from the check as acceptance and any other string as the error.
    // For example, "--sha256 abc" fails with "expects 64 hex digits, not 'abc'".
    command.add_option("--sha256", options.sha256)->check([](const std::string& text) {
        return IsSha256Hex(text) ? std::string() : std::string("expects 64 hex digits, not '" + text + "'");
    });
    // The child of update --all writes its events to this descriptor; not for users.
    command
        .add_option_function<int>("--events-fd",
                                  [&options](int descriptor) {
                                      // A negative descriptor is ignored and leaves eventsFd as it
                                      // was, so "--events-fd -1" acts as if the option were not
                                      // given. The empty group below keeps the option out of the
                                      // help.
                                      if (descriptor >= 0)
                                          options.eventsFd = descriptor;
                                  })
        ->group("");
    // The child of update --all asks the Write question of its parent; not for users.
    command.add_flag("--confirm-write", options.confirmWrite)->group("");
}

// CLI11 takes a repeated option's values in order; --chip may be given once per chip.
void AddCatalogueOptions(CLI::App& command, CliOptions& options)
{
    // make refers into the options object passed in, and the lambdas below capture it by
    // reference, so these bindings hold only while that object lives.
    CliOptions::CatalogueMake& make = options.catalogueMake;
    command.add_option("--name", make.name);
    // The check below sees the raw text before conversion and accepts only decimal digits. For
    // example, "-1", "+5", "0x10" and an empty value are refused with this message.
    command.add_option_function<std::uint64_t>("--serial", [&make](std::uint64_t serial) { make.serial = serial; })
        ->check([](const std::string& text) {
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            return digits ? std::string() : "expects a serial number, not '" + text + "'";
        });
    command.add_option("--expires", make.expires);
    // Repeated --chip values are kept in make.chips in the order given.
    command.add_option("--chip", make.chips);
    command.add_option("--minimum-loader", make.minimumLoader);
}

// Run after parsing. It returns null when the catalogue options agree, else a message. The
// operands include the word "make" itself, so "catalogue make out a.img" has three operands and
// passes the count test, while "catalogue make out" has two and fails it.
const char* CatalogueConflict(const CliOptions& options)
{
    const CliOptions::CatalogueMake& make = options.catalogueMake;
    // True when any make-only option was given; only the plain listing, with no operands, has to
    // refuse these.
    const bool makeOptions = !make.name.empty() || make.serial || !make.expires.empty() || !make.chips.empty()
                             || !make.minimumLoader.empty();
    // Without operands the command shows the catalogue in force, and any make option is then an
    // error.
    if (options.operands.empty())
        return makeOptions ? "--name, --serial, --expires, --chip and --minimum-loader belong to catalogue make"
                           : nullptr;
    // Only "make" may come first. For example, "catalogue show" is refused here.
    if (options.operands.front() != "make")
        return "expects nothing, or make DIR IMAGE...";
    if (options.operands.size() < 3)
        return "make expects DIR and at least one IMAGE";
    // --chip and --minimum-loader may be left out, but --name, --serial and --expires are all
    // required.
    if (make.name.empty() || !make.serial || make.expires.empty())
        return "make needs --name, --serial and --expires";
    return nullptr;
}

// --limit is taken as text and turned into a number by decimal, so CLI11's own number conversion
// never sees it.
void AddHistoryOptions(CLI::App& command, CliOptions& options)
{
    // Read as a decimal number whatever its leading zeros ("010" is ten, not an octal eight).
    const auto decimal = [](const std::string& text, std::uint64_t* value) {
        // Digits only, so a sign, a space or a hex prefix fails before conversion. from_chars then
        // also fails on overflow: for example, "99999999999999999999" is past the largest uint64
        // and is refused.
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        return digits && std::from_chars(text.data(), text.data() + text.size(), *value).ec == std::errc();
    };
    command
        .add_option_function<std::string>("--limit",
                                          [&options, decimal](const std::string& text) {
                                              // The check below runs before this function, so only
                                              // accepted text arrives here. decimal is still
                                              // tested, so limit is set only from a valid number.
                                              std::uint64_t limit = 0;
                                              if (decimal(text, &limit))
                                                  options.limit = limit;
                                          })
        ->check([decimal](const std::string& text) {
            // The same test as the function above, but here it produces the message CLI11 reports
            // for the refused value.
            std::uint64_t limit = 0;
            return decimal(text, &limit) ? std::string() : "expects a number of records, not '" + text + "'";
        });
}

// The checks run in this order and the first that matches is returned. For example, "update --yes
// --no" without a FILE gives "expects one FILE", not the --yes/--no message.
const char* UpdateConflict(const CliOptions& options)
{
    // --newest stands in for FILE, so an empty operand list is refused only without it.
    if (!options.newest && options.operands.empty())
        return "expects one FILE";
    if (options.yes && options.no)
        return "--yes and --no exclude each other";
    // adapterGiven records that --adapter was written at all, so even an explicit "--adapter 0"
    // clashes with --all.
    if (options.all && options.adapterGiven)
        return "--all and --adapter exclude each other";
    // --events-fd is for the children that --all starts, so a line that asks for --all and also
    // carries it is refused.
    if (options.all && options.eventsFd)
        return "--all and --events-fd exclude each other";
    // The rules below concern only --newest; without it, every check has passed here.
    if (!options.newest)
        return nullptr;
    if (!options.operands.empty())
        return "--newest takes no FILE: the catalogue names the image";
    // With --newest the catalogue supplies the digest and the signature's place, so --sha256 and
    // --signature are refused instead of being ignored.
    if (!options.sha256.empty() || !options.signatureFile.empty())
        return "--newest takes the image's digest from the catalogue and its signature from beside it";
    return nullptr;
}

// The table's order is the order CliCommands gives. Only update and catalogue have conflict
// checks, and only update's entry has true in its boolean field. Catalogue's last field is
// kMaxCatalogueOperands, where every other entry has 0 or 1, because make takes a folder and any
// number of images.
constexpr CliCommand kCommands[] = {
    {"inspect", kInspectHelp, 1, "one FILE", nullptr, nullptr, RunInspect, false, 0},
    {"pack", kPackHelp, 2, "IN and OUT", AddPackOptions, nullptr, RunPack, false, 0},
    {"info", kInfoHelp, 0, "", nullptr, nullptr, RunInfo, false, 0},
    {"list", kListHelp, 0, "", nullptr, nullptr, RunList, false, 0},
    {"update", kUpdateHelp, 0, "one FILE", AddUpdateOptions, UpdateConflict, RunUpdateCommand, true, 1},
    {"backup", kBackupHelp, 1, "one FILE", nullptr, nullptr, RunBackup, false, 0},
    {"history", kHistoryHelp, 0, "", AddHistoryOptions, nullptr, RunHistory, false, 0},
    {"report", kReportHelp, 0, "at most one FILE", nullptr, nullptr, RunReport, false, 1},
    {"check-driver", kCheckDriverHelp, 0, "", AddCheckDriverOptions, nullptr, RunCheckDriver, false, 0},
    {"verify", kVerifyHelp, 0, "at most one FILE", AddSignatureOptions, nullptr, RunVerify, false, 1},
    {"catalogue", kCatalogueHelp, 0, "", AddCatalogueOptions, CatalogueConflict, RunCatalogue, false,
     kMaxCatalogueOperands},
};

} // namespace

// The span covers the static table, so it and any pointer into it stay valid for the whole run.
std::span<const CliCommand> CliCommands()
{
    return kCommands;
}

// Compares the whole name, case included, and returns the first entry that matches. For example,
// "update" finds the update entry, while "Update" or "upd" give nullptr.
const CliCommand* FindCliCommand(std::string_view name)
{
    for (const CliCommand& command : kCommands)
        if (name == command.name)
            return &command;
    return nullptr;
}

std::string ProgramHelp(bool translated)
{
    // With translated false, every piece stays in English, the heading and the status summaries as
    // well as the help.
    const auto text = [translated](const char* english) -> std::string {
        return translated ? Translate(english) : std::string(english);
    };
    // The help, a blank line, then the heading. Each status follows as two spaces, the number, two
    // spaces and the summary: for example, status 2 gives "  2  " followed by its summary.
    std::string help = text(kProgramHelp) + "\n" + text(kExitStatusHeading) + "\n";
    for (const ExitStatusMeaning& meaning : kExitStatusMeanings)
        help += "  " + std::to_string(meaning.status) + "  " + text(meaning.summary) + "\n";
    return help;
}

// Returns the help of the named command, translated or not.
std::string CommandHelp(std::string_view name, bool translated)
{
    const CliCommand* command = FindCliCommand(name);
    // An unknown name is not an error here: the caller gets the whole program's help instead.
    if (!command)
        return ProgramHelp(translated);
    // The command's text is returned alone, since it already ends with its own exit status
    // section.
    return translated ? Translate(command->help) : std::string(command->help);
}
