/*
 * Queues questions in arrival order, with the front one on the terminal, and remembers ids
 * answered All. Ask answers a remembered id at once, and AnswerCurrent pops the front and, for
 * All, also answers every queued question with the same id.
 */
#include "supervisor/question_relay.h"

#include <algorithm>

std::optional<bool> QuestionRelay::Ask(std::size_t child, QuestionId id, Message message)
{
    if (m_yesForAll.count(id) != 0)
        return true;
    m_waiting.push_back({child, id, std::move(message)});
    return std::nullopt;
}

std::vector<QuestionRelay::Decision> QuestionRelay::AnswerCurrent(TypedAnswer answer)
{
    if (m_waiting.empty())
        return {};
    const Question current = m_waiting.front();
    m_waiting.pop_front();
    if (answer != TypedAnswer::All)
        return {{current.child, answer == TypedAnswer::Yes}};
    m_yesForAll.insert(current.id);
    std::vector<Decision> decisions = {{current.child, true}};
    const auto same = [&](const Question& q) { return q.id == current.id; };
    for (const Question& q : m_waiting)
        if (same(q))
            decisions.push_back({q.child, true});
    // Later asks of this id are answered inside Ask through m_yesForAll.
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(), same), m_waiting.end());
    return decisions;
}

bool QuestionRelay::Drop(std::size_t child)
{
    // Checked before erasing, because the erase changes which question is at the front.
    const bool current = !m_waiting.empty() && m_waiting.front().child == child;
    m_waiting.erase(
        std::remove_if(m_waiting.begin(), m_waiting.end(), [child](const Question& q) { return q.child == child; }),
        m_waiting.end());
    return current;
}
