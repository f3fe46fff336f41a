#pragma once
// What velflash takes on its command line: velflash [--adapter N] [--log FILE] [FILE].
#include <QStringList>
#include <cstdint>
#include <string>

struct DesktopCommandLine {
    std::uint32_t adapter = 0;
    std::string logPath; // --log FILE, else VELFLASH_LOG, else none
    std::string file;    // put in the file-name field at start, as if typed
};

inline constexpr const char* kDesktopUsage =
    "Usage: velflash [--adapter N] [--log FILE] [FILE]\n"
    "Update the firmware of the USB broadband receiver adapter.\n"
    "\n"
    "  FILE          an image file to put in the file-name field at start\n"
    "  --adapter N   the adapter to update (default 0)\n"
    "  --log FILE    record every call to the driver library in FILE (also VELFLASH_LOG=FILE)\n"
    "  --help        show this help\n"
    "  --version     show the version\n"
    "  --            what follows is the FILE, even if it begins with '-'\n";

// The program's arguments as text for the parser, each keeping its bytes, since a file's name
// need not be UTF-8: an argument that is UTF-8 is its text; in any other, every byte past ASCII
// becomes the code unit U+DC00 + byte, which ArgumentBytes turns back.
QStringList ArgumentsAsText(int argc, const char* const* argv);
std::string ArgumentBytes(const QString& argument);

// arguments: the program's arguments after Qt took its own, the program's name first.
// logFromEnvironment: VELFLASH_LOG's value, or null. False with the reason in error.
[[nodiscard]] bool ParseDesktopCommandLine(const QStringList& arguments, const char* logFromEnvironment,
                                           DesktopCommandLine& line, std::string& error);
