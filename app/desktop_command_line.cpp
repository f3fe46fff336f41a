/*
 * Turns the program's arguments into Qt text and back without losing bytes, and reads them into a
 * DesktopCommandLine. ArgumentsAsText runs first, on argv as main gets it. ParseDesktopCommandLine
 * then parses that list with QCommandLineParser, and ArgumentBytes turns the log and file values
 * back into the exact bytes given, so a file name that is not UTF-8 still names the same file.
 * Qt's own options are declared only so that parsing accepts them and does not take their values
 * for FILE.
 */
#include "app/desktop_command_line.h"

#include "device/adapter.h"
#include "program/command_line_texts.h"

#include <QCommandLineParser>

namespace {

// The options every Qt program takes, with a value or without; Qt reads them itself later.
const char* const kQtValueOptions[] = {"platform",      "platformpluginpath",
                                       "platformtheme", "plugin",
                                       "qmljsdebugger", "qwindowgeometry",
                                       "qwindowicon",   "qwindowtitle",
                                       "session",       "style",
                                       "stylesheet",    "display",
                                       "geometry",      "name",
                                       "title",         "visual"};
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// The code units that stand for the bytes 0x80..0xFF of an argument that is not UTF-8: lone low
// surrogates, which no UTF-8 text decodes to.
constexpr char16_t kFirstByteUnit = 0xDC00;
constexpr char16_t kLastByteUnit = 0xDCFF;
constexpr unsigned char kFirstNonAscii = 0x80;

} // namespace

QStringList ArgumentsAsText(int argc, const char* const* argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        const QByteArray bytes(argv[i]);
        QString text = QString::fromUtf8(bytes);
        // A UTF-8 argument survives the round trip unchanged; any other does not, since fromUtf8
        // puts replacement characters in. For example, the bytes 63 61 66 E9 decode to "caf" plus
        // U+FFFD, which encodes back to different bytes, so the argument is rebuilt byte by byte.
        if (text.toUtf8() != bytes) {
            text.clear();
            for (const char byte : bytes) {
                const auto value = static_cast<unsigned char>(byte);
                // Continuing the example, c, a and f stay as they are, and E9 becomes U+DCE9
                // (0xDC00 + 0xE9).
                text += value < kFirstNonAscii ? QChar(value) : QChar(char16_t(kFirstByteUnit + value));
            }
        }
        arguments.push_back(text);
    }
    return arguments;
}

std::string ArgumentBytes(const QString& argument)
{
    std::string bytes;
    QString run;
    for (const QChar unit : argument) {
        const char16_t value = unit.unicode();
        // Only 0xDC80..0xDCFF are turned back, the range that ArgumentsAsText produces; U+DCE9
        // gives the byte E9.
        if (value >= kFirstByteUnit + kFirstNonAscii && value <= kLastByteUnit) {
            // The text gathered so far is written out first, as UTF-8, so that the bytes keep
            // their places among the characters.
            bytes += run.toStdString();
            run.clear();
            bytes += static_cast<char>(value - kFirstByteUnit);
        } else {
            run += unit;
        }
    }
    return bytes + run.toStdString();
}

[[nodiscard]] bool ParseDesktopCommandLine(const QStringList& arguments, const char* logFromEnvironment,
                                           DesktopCommandLine& line, std::string& error)
{
    // Resets every field, so a reused object keeps nothing from an earlier parse. The
    // environment's log path is then only a default, which --log below replaces.
    line = {};
    if (logFromEnvironment && *logFromEnvironment)
        line.logPath = logFromEnvironment;

    QCommandLineParser parser;
    // Qt's own options have one dash and a whole word: "-platform offscreen".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption adapter(QStringLiteral("adapter"), QString(), QStringLiteral("N"));
    const QCommandLineOption log(QStringLiteral("log"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOption(adapter);
    parser.addOption(log);
    parser.addOption(help);
    parser.addOption(version);
    // Each of Qt's value options takes the next argument, so "-platform offscreen" leaves no
    // "offscreen" among the positional arguments.
    for (const char* name : kQtValueOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    for (const char* name : kQtFlagOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name)));

    if (!parser.parse(arguments)) {
        error = parser.errorText().toStdString();
        return false;
    }
    // --help and --version stand alone; main answers them before anything else.
    if (parser.isSet(help) || parser.isSet(version)) {
        error = "--help and --version are taken only as the single argument";
        return false;
    }
    if (parser.isSet(adapter)) {
        const std::string value = parser.value(adapter).toStdString();
        if (!ParseAdapterIndex(value, line.adapter)) {
            error = AdapterIndexUsageError(value);
            return false;
        }
    }
    if (parser.isSet(log)) {
        if (parser.value(log).isEmpty()) {
            error = kUsageLogNeedsFile;
            return false;
        }
        line.logPath = ArgumentBytes(parser.value(log));
    }
    // parse() skips the first argument as the program's name, so only what follows it counts as
    // FILE, including anything after "--".
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        error = "takes at most one FILE";
        return false;
    }
    if (!files.isEmpty())
        line.file = ArgumentBytes(files.front());
    return true;
}
