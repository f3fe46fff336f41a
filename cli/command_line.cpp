#include "cli/command_line.h"

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "device/adapter.h"
#include "i18n/mark.h"
#include "velflash_version.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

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
       "\n"
       "Options, before or after the command:\n"
       "  --adapter N  the adapter that info, update and backup work on (default 0)\n"
       "  --log FILE   record every call to the driver library in FILE, one line each, with the\n"
       "               status lines, questions and answers between them as lines beginning '#'\n"
       "  --json       standard output holds nothing but JSON, on success and on failure\n"
       "  --           what follows are operands, even where they begin with '-'\n"
       "\n"
       "Run 'velflash-cli COMMAND --help' for a command's options.\n"
       "The adapter is reached through the driver library libVelDll.so, found by the dynamic\n"
       "loader's ordinary search (LD_LIBRARY_PATH works).\n"
       "\n"
       "Exit status: 0 for success, 1 when the command failed, 2 for a usage error, 3 when the\n"
       "driver library or the adapter cannot be opened.\n");

struct CommandSpec {
    const char* name;
    const char* const* help;
    std::size_t operands;
    const char* operandNames;
};

constexpr CommandSpec kCommands[] = {
    {"inspect", &kInspectHelp, 1, "one FILE"},
    {"pack", &kPackHelp, 2, "IN and OUT"},
    {"info", &kInfoHelp, 0, ""},
    {"list", &kListHelp, 0, ""},
    {"update", &kUpdateHelp, 1, "one FILE"},
    {"backup", &kBackupHelp, 1, "one FILE"},
};

const CommandSpec* FindCommand(const std::string& name)
{
    for (const CommandSpec& spec : kCommands)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

constexpr const char* kProgramName = "velflash-cli";

// With --json, standard output holds JSON alone, help and version included; it stays English.
std::string OneJsonLine(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string HelpText(const std::string& command, bool json)
{
    const char* help = CommandHelp(command);
    return json ? OneJsonLine({{"usage", help}}) : help;
}

std::string VersionText(bool json)
{
    return json ? OneJsonLine({{"program", kProgramName}, {"version", kVelFlashVersion}})
                : std::string(kProgramName) + " " + kVelFlashVersion + "\n";
}

} // namespace

const char* ProgramHelp()
{
    return kProgramHelp;
}

const char* CommandHelp(const std::string& command)
{
    const CommandSpec* spec = FindCommand(command);
    return spec ? *spec->help : kProgramHelp;
}

ParsedCommandLine ParseCliCommandLine(int argc, const char* const* argv)
{
    ParsedCommandLine parsed;
    CliOptions& options = parsed.options;
    // "help" and "help COMMAND" read as --help, and so with --json among their words.
    if (argc >= 2 && std::string(argv[1]) == "help") {
        std::vector<std::string> words(argv + 2, argv + argc);
        const auto json = std::find(words.begin(), words.end(), "--json");
        const bool asJson = json != words.end();
        if (asJson)
            words.erase(json);
        if (words.size() <= 1) {
            parsed.exitNow = kExitOk;
            parsed.text = HelpText(words.empty() ? std::string() : words.front(), asJson);
            return parsed;
        }
    }

    CLI::App app{"", "velflash-cli"};
    app.set_help_flag();
    // Options the command does not know are the program's: global options may follow the command.
    app.fallthrough();
    bool help = false;
    bool version = false;
    std::string adapterText;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    CLI::Option* adapterOption = app.add_option("--adapter", adapterText);
    CLI::Option* logOption = app.add_option("--log", options.logPath);
    app.add_flag("--json", options.json);

    std::vector<std::string> operands;
    int eventsFd = -1;
    for (const CommandSpec& spec : kCommands) {
        CLI::App* command = app.add_subcommand(spec.name);
        command->set_help_flag();
        command->add_flag("-h,--help", help);
        command->add_option("operands", operands);
        if (std::string(spec.name) == "update") {
            command->add_flag("-y,--yes", options.yes);
            command->add_flag("--no", options.no);
            command->add_flag("--allow-older", options.allowOlder);
            command->add_flag("--dry-run", options.dryRun);
            command->add_flag("--all", options.all);
            // The child of update --all writes its events to this descriptor; not for users.
            command->add_option("--events-fd", eventsFd)->group("");
        } else if (std::string(spec.name) == "pack") {
            command->add_flag("--force", options.force);
        }
    }

    const auto usage = [&](const std::string& command, const std::string& message) {
        parsed.exitNow = kExitUsage;
        parsed.errorCommand = command;
        parsed.error = message;
        return parsed;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const std::vector<CLI::App*> commands = app.get_subcommands();
        const std::string command = commands.empty() ? std::string() : commands.front()->get_name();
        if (command.empty() && dynamic_cast<const CLI::ExtrasError*>(&error) && argc > 1) {
            // The first word that is no option is taken for the command.
            for (int i = 1; i < argc; ++i)
                if (argv[i][0] != '-')
                    return usage("", std::string("unknown command '") + argv[i] + "'");
        }
        return usage(command, error.what());
    }
    const std::vector<CLI::App*> commands = app.get_subcommands();
    if (!commands.empty())
        options.command = commands.front()->get_name();
    if (help) {
        parsed.exitNow = kExitOk;
        parsed.text = HelpText(options.command, options.json);
        return parsed;
    }
    if (version && options.command.empty()) {
        parsed.exitNow = kExitOk;
        parsed.text = VersionText(options.json);
        return parsed;
    }
    if (options.command.empty())
        return usage("", argc > 1 ? "no command given" : "a command is needed");
    if (adapterOption->count() > 0) {
        if (!ParseAdapterIndex(adapterText, options.adapter))
            return usage("", "--adapter takes an adapter index (0, 1, ...), not '" + adapterText + "'");
        options.adapterGiven = true;
    }
    if (logOption->count() > 0 && options.logPath.empty())
        return usage("", "--log takes a file name");

    const CommandSpec& spec = *FindCommand(options.command);
    if (operands.size() != spec.operands)
        return usage(options.command, spec.operands == 0 ? std::string("takes no operands")
                                                         : std::string("expects ") + spec.operandNames);
    options.operands = operands;
    if (eventsFd >= 0)
        options.eventsFd = eventsFd;
    if (options.yes && options.no)
        return usage(options.command, "--yes and --no exclude each other");
    if (options.all && options.adapterGiven)
        return usage(options.command, "--all and --adapter exclude each other");
    if (options.all && options.eventsFd)
        return usage(options.command, "--all and --events-fd exclude each other");
    return parsed;
}

namespace {
CliOptions g_options;
} // namespace

const CliOptions& Options()
{
    return g_options;
}

void SetOptions(const CliOptions& options)
{
    g_options = options;
}
