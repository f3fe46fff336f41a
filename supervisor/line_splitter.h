#pragma once
// A stream of bytes cut into lines, each line kept to at most a fixed number of bytes: the rest
// of a longer line is skipped up to its line feed, so that the memory a line takes stays bounded
// and every byte is looked at once, however long the line.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class LineSplitter {
public:
    // line: without its line feed; cut: true when the line was longer than maxLine bytes and
    // only its first maxLine bytes are given.
    using Take = std::function<void(const std::string& line, bool cut)>;

    explicit LineSplitter(std::size_t maxLine) : m_maxLine(maxLine) {}

    // The next bytes of the stream; take is called for every line they complete.
    void Feed(std::string_view bytes, const Take& take);
    // The stream has ended: a last line without a line feed is given too.
    void Finish(const Take& take);

private:
    std::size_t m_maxLine;
    std::string m_line;
    bool m_cut = false;
};
