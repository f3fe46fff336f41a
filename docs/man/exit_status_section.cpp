// Writes the manual page's EXIT STATUS section, in scdoc, from the table velflash-cli's help is
// made from too.
#include "program/exit_status.h"

#include <cstdio>

int main()
{
    const char* separator = "";
    for (const ExitStatusMeaning& meaning : kExitStatusMeanings) {
        std::printf("%s*%d*\n\t%s\n", separator, meaning.status, meaning.manual);
        separator = "\n";
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
