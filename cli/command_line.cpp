#include "cli/command_line.h"

#include "device/adapter.h"
#include "program/command_line_texts.h"
#include "program/exit_status.h"
#include "velflash_version.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kProgramName = "velflash-cli";

// With --json, standard output holds JSON alone, help and version included; it stays English.
std::string OneJsonLine(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string HelpText(std::string_view command, bool json)
{
    return json ? OneJsonLine({{"usage", CommandHelp(command, false)}}) : CommandHelp(command);
}

std::string VersionText(bool json)
{
    return json ? OneJsonLine({{"program", kProgramName}, {"version", kVelFlashVersion}})
                : std::string(kProgramName) + " " + kVelFlashVersion + "\n";
}

ParsedCommandLine Answer(ParsedCommandLine& parsed, const std::string& text)
{
    parsed.exitNow = kExitOk;
    parsed.text = text;
    return parsed;
}

ParsedCommandLine Usage(ParsedCommandLine& parsed, std::string_view command, const std::string& message)
{
    parsed.exitNow = kExitUsage;
    parsed.errorCommand = command;
    parsed.error = message;
    return parsed;
}

// "help" and "help COMMAND" read as --help, and so with --json among their words: true with the
// help in text.
[[nodiscard]] bool HelpWord(int argc, const char* const* argv, std::string& text)
{
    if (argc < 2 || std::string_view(argv[1]) != "help")
        return false;
    std::vector<std::string> words(argv + 2, argv + argc);
    const auto json = std::find(words.begin(), words.end(), "--json");
    const bool asJson = json != words.end();
    if (asJson)
        words.erase(json);
    if (words.size() > 1)
        return false;
    text = HelpText(words.empty() ? std::string() : words.front(), asJson);
    return true;
}

// The global options, and a subcommand for each command of the table with its own options.
struct CliParser {
    explicit CliParser(CliOptions& options)
    {
        app.set_help_flag();
        // Options the command does not know are the program's: global options may follow the command.
        app.fallthrough();
        app.add_flag("-h,--help", help);
        app.add_flag("--version", version);
        adapterOption = app.add_option("--adapter", adapterText);
        logOption = app.add_option("--log", options.logPath);
        app.add_flag("--json", options.json);
        for (const CliCommand& command : CliCommands()) {
            CLI::App* subcommand = app.add_subcommand(command.name);
            subcommand->set_help_flag();
            subcommand->add_flag("-h,--help", help);
            subcommand->add_option("operands", operands);
            if (command.addOptions)
                command.addOptions(*subcommand, options);
        }
    }

    // The command the line names, as far as it was parsed; null for none.
    const CliCommand* Command() const
    {
        const std::vector<CLI::App*> named = app.get_subcommands();
        return named.empty() ? nullptr : FindCliCommand(named.front()->get_name());
    }

    CLI::App app{"", kProgramName};
    bool help = false;
    bool version = false;
    std::string adapterText;
    CLI::Option* adapterOption = nullptr;
    CLI::Option* logOption = nullptr;
    std::vector<std::string> operands;
};

// Takes the global options that CLI11 leaves as text; the usage error, or empty.
std::string TakeGlobalOptions(const CliParser& parser, CliOptions& options)
{
    if (parser.adapterOption->count() > 0) {
        if (!ParseAdapterIndex(parser.adapterText, options.adapter))
            return AdapterIndexUsageError(parser.adapterText);
        options.adapterGiven = true;
    }
    if (parser.logOption->count() > 0 && options.logPath.empty())
        return kUsageLogNeedsFile;
    return {};
}

} // namespace

ParsedCommandLine ParseCliCommandLine(int argc, const char* const* argv)
{
    ParsedCommandLine parsed;
    std::string helpText;
    if (HelpWord(argc, argv, helpText))
        return Answer(parsed, helpText);

    CliOptions& options = parsed.options;
    CliParser parser(options);
    try {
        parser.app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const CliCommand* command = parser.Command();
        if (!command && dynamic_cast<const CLI::ExtrasError*>(&error) && argc > 1) {
            // The first word that is no option is taken for the command.
            for (int i = 1; i < argc; ++i)
                if (argv[i][0] != '-')
                    return Usage(parsed, "", std::string("unknown command '") + argv[i] + "'");
        }
        return Usage(parsed, command ? command->name : "", error.what());
    }
    const CliCommand* command = parser.Command();
    const std::string_view name = command ? command->name : "";
    if (parser.help)
        return Answer(parsed, HelpText(name, options.json));
    if (parser.version && !command)
        return Answer(parsed, VersionText(options.json));
    if (!command)
        return Usage(parsed, "", argc > 1 ? "no command given" : "a command is needed");
    if (const std::string error = TakeGlobalOptions(parser, options); !error.empty())
        return Usage(parsed, "", error);
    if (parser.operands.size() < command->operands
        || parser.operands.size() > command->operands + command->optionalOperands)
        return Usage(parsed, name,
                     command->operands + command->optionalOperands == 0
                         ? std::string("takes no operands")
                         : std::string("expects ") + command->operandNames);
    options.operands = parser.operands;
    if (const char* conflict = command->conflict ? command->conflict(options) : nullptr)
        return Usage(parsed, name, conflict);
    parsed.command = command;
    return parsed;
}
