#include "app/desktop_command_line.h"

bool ParseDesktopCommandLine(const QStringList& arguments, const char* logFromEnvironment, DesktopCommandLine& line,
                             std::string& error)
{
    line = {};
    if (logFromEnvironment && *logFromEnvironment)
        line.logPath = logFromEnvironment;
    bool files = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (!files && (arg == QLatin1String("--adapter") || arg.startsWith(QLatin1String("--adapter=")))) {
            QString value;
            if (arg.contains(QLatin1Char('=')))
                value = arg.section(QLatin1Char('='), 1);
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            bool ok = false;
            const uint index = value.toUInt(&ok, 10);
            if (!ok) {
                error = "--adapter takes an adapter index (0, 1, ...), not '" + value.toStdString() + "'";
                return false;
            }
            line.adapter = index;
        } else if (!files && (arg == QLatin1String("--log") || arg.startsWith(QLatin1String("--log=")))) {
            QString value;
            if (arg.contains(QLatin1Char('=')))
                value = arg.section(QLatin1Char('='), 1);
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            if (value.isEmpty()) {
                error = "--log takes a file name";
                return false;
            }
            line.logPath = value.toStdString();
        } else if (!files && arg == QLatin1String("--")) {
            files = true;
        } else if (!files && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            error = "unknown option '" + arg.toStdString() + "'";
            return false;
        } else if (line.file.empty()) {
            line.file = arg.toStdString();
        } else {
            error = "takes at most one FILE";
            return false;
        }
    }
    return true;
}
