/*
 * Queues yes-or-no questions from child processes so a person answers them one at a time, front
 * first. Typing "a" or "all" answers yes to that question and to every waiting question with the
 * same id. It is also remembered in m_yesForAll, so later calls to Ask with that id are answered
 * at once without being queued.
 */
#include "cli/question_relay.h"

#include "cli/answer_policy.h"

#include <algorithm>
#include <cctype>

namespace {
bool IsAllAnswer(const std::string& typed)
{
    std::string word;
    // All whitespace is dropped and the letters lowered, so " A l L " counts as "all".
    for (char c : typed)
        if (!std::isspace(static_cast<unsigned char>(c)))
            word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return word == "a" || word == "all";
}
} // namespace

std::optional<bool> QuestionRelay::Ask(std::size_t child, QuestionId id, std::string text)
{
    if (m_yesForAll.count(id) != 0)
        return true;
    m_waiting.push_back({child, id, std::move(text)});
    return std::nullopt;
}

std::vector<QuestionRelay::Decision> QuestionRelay::AnswerCurrent(const std::string& typed)
{
    if (m_waiting.empty())
        return {};
    const Question current = m_waiting.front();
    m_waiting.pop_front();
    if (!IsAllAnswer(typed))
        return {{current.child, IsYesAnswer(typed)}};
    m_yesForAll.insert(current.id);
    std::vector<Decision> decisions = {{current.child, true}};
    const auto same = [&](const Question& q) { return q.id == current.id; };
    for (const Question& q : m_waiting)
        if (same(q))
            decisions.push_back({q.child, true});
    // Questions just answered through "all" leave the queue so they are not asked again.
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(), same), m_waiting.end());
    return decisions;
}

bool QuestionRelay::Drop(std::size_t child)
{
    // Tells the caller whether the dropped child's question was the one being shown, so the next
    // one can be put up.
    const bool current = !m_waiting.empty() && m_waiting.front().child == child;
    m_waiting.erase(
        std::remove_if(m_waiting.begin(), m_waiting.end(), [child](const Question& q) { return q.child == child; }),
        m_waiting.end());
    return current;
}
