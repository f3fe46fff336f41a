/*
 * Feed keeps an unfinished line in m_line between calls and hands each completed line to take;
 * Finish hands over the last one.
 */
#include "supervisor/line_splitter.h"

#include <algorithm>

void LineSplitter::Feed(std::string_view bytes, const Take& take)
{
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        const std::size_t room = m_maxLine - m_line.size();
        m_line.append(piece.substr(0, std::min(room, piece.size())));
        // With maxLine 4, "abcdef\n" gives take("abcd", true), and the flag stays set across Feed
        // calls until the line feed arrives.
        m_cut = m_cut || piece.size() > room;
        if (end == std::string_view::npos)
            return;
        take(m_line, m_cut);
        m_line.clear();
        m_cut = false;
        bytes.remove_prefix(end + 1);
    }
}

void LineSplitter::Finish(const Take& take)
{
    if (!m_line.empty() || m_cut)
        take(m_line, m_cut);
    m_line.clear();
    m_cut = false;
}
