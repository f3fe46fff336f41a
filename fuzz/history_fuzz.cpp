// A history file of untrusted bytes, as velflash-cli history reads it: the file read backwards
// line by line, each line parsed as a record, and a record written out again as JSON, which must
// never throw whatever bytes it holds.
#include "history/history_file.h"
#include "history/history_record.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// One scratch file for the whole run, rewritten for each input.
const std::string& ScratchFile()
{
    static const std::string path = [] {
        char name[] = "/tmp/history_fuzz.XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            std::abort();
        close(fd);
        return std::string(name);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = ScratchFile();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
    HistoryLineReader reader;
    std::string err;
    if (!reader.Open(path, &err))
        return 0;
    std::optional<std::string> line;
    while (reader.Previous(&line, &err) && line) {
        // A line that is a record must print safely too; one that is none only says why.
        nlohmann::ordered_json record;
        if (std::string damage; ParseHistoryLine(*line, &record, &damage))
            record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return 0;
}
