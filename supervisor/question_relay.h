#pragma once
// The questions of update --all's children, asked on the parent's terminal one at a time. An
// answer 'a' (all) gives Yes to that question on every adapter that asks it, now or later.
#include "i18n/message.h"
#include "update/update_event.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

// An answer as a person gave it: All is Yes for every adapter that asks the same question.
enum class TypedAnswer { No, Yes, All };

class QuestionRelay {
public:
    struct Question {
        std::size_t child;
        QuestionId id;
        Message message;
    };
    struct Decision {
        std::size_t child;
        bool yes;
    };

    // A child asks. Returns the answer at once when an earlier 'a' answered this question for
    // all; otherwise the question waits its turn.
    std::optional<bool> Ask(std::size_t child, QuestionId id, Message message);
    // The question on the terminal now, or null.
    const Question* Current() const { return m_waiting.empty() ? nullptr : &m_waiting.front(); }
    // The answer to the current question: Yes, No, or All, which is Yes here and for every adapter
    // that asks the same question. Returns every child answered.
    std::vector<Decision> AnswerCurrent(TypedAnswer answer);
    // A child ended: its question is dropped. True when it was the one on the terminal.
    [[nodiscard]] bool Drop(std::size_t child);
    // Every waiting question dropped (Ctrl-C).
    void DropAll() { m_waiting.clear(); }

private:
    std::deque<Question> m_waiting;
    std::set<QuestionId> m_yesForAll;
};
