/*
 * Writes an update as JSON Lines to one descriptor. Start opens with the driver, the file digests
 * and any signature or catalogue set beforehand, and OnEvent writes each later event. A Result,
 * from the update or from Fail, is completed with the driver, file digest and signature saved at
 * Start. One mutex serializes Start, OnEvent and Fail, so their lines never interleave. Answer
 * uses a preset answer or reads one line, prompting on standard error only when asked to and on a
 * terminal.
 */
#include "terminal/json_event_view.h"

#include "session/image_admission_check.h"
#include "supervisor/event_json.h"
#include "sys/file_io.h"
#include "terminal/driver_line.h"
#include "terminal/event_lines.h"
#include "update/flash_update.h"

#include <unistd.h>

#include <cstdio>

namespace {
constexpr auto kReplaceInvalidUtf8 = nlohmann::ordered_json::error_handler_t::replace;
}

JsonEventView::JsonEventView(CFlashUpdate& update, int fd, AnswerPolicy answers, bool promptOnTerminal)
    : m_update(update), m_fd(fd), m_answers(answers), m_promptOnTerminal(promptOnTerminal)
{
}

void JsonEventView::Write(const std::string& line)
{
    // One write per event, so that a reader never sees half of one. When nobody reads the
    // events any more, the update stops as for a closed output.
    const std::string text = line + "\n";
    if (!WriteAll(m_fd, text.data(), text.size()))
        m_update.Cancel();
}

void JsonEventView::Start(std::uint32_t adapter, const std::string& file, bool dryRun, const ImageFileDigests& digests)
{
    std::lock_guard lock(m_mutex);
    m_driver = DriverJson();
    // A missing file digest is stored as empty, which the result writes as null.
    m_fileSha256 = digests.file.value_or("");
    nlohmann::ordered_json start = StartEventJson(adapter, file, dryRun, m_driver, digests);
    // A signature or catalogue set after Start does not reach the start event; null leaves the key
    // out.
    if (!m_signature.is_null())
        start["signature"] = m_signature;
    if (!m_catalogue.is_null())
        start["catalogue"] = m_catalogue;
    Write(start.dump(-1, ' ', false, kReplaceInvalidUtf8));
}

void JsonEventView::WriteResult(const UpdateEvent& result, const std::string& errorCode)
{
    // An older image the policy forbids: the policy is the reason, named as such.
    const std::optional<Message> byPolicy = OlderDeclinedByPolicy(result.outcome, m_answers.olderForbiddenBy);
    // Works on a copy, so the caller's event keeps its own lastError while the JSON names the
    // policy.
    UpdateEvent shown = result;
    if (byPolicy)
        shown.outcome.lastError = EnglishText(*byPolicy);
    // A policy refusal overrides errorCode. OnEvent passes an empty errorCode for the update's own
    // Result.
    nlohmann::ordered_json out = EventToJson(shown, byPolicy ? std::string(kErrorPolicyRefused) : errorCode);
    out["driver"] = m_driver;
    out["fileSha256"] = m_fileSha256.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(m_fileSha256);
    if (!m_signature.is_null())
        out["signature"] = m_signature;
    Write(out.dump(-1, ' ', false, kReplaceInvalidUtf8));
}

void JsonEventView::OnEvent(const UpdateEvent& event)
{
    std::lock_guard lock(m_mutex);
    // A percentage is written when it changes: the sink repeats itself between pieces.
    if (event.kind == UpdateEventKind::StepPercent || event.kind == UpdateEventKind::OverallPercent) {
        // Step and overall keep separate last values, starting at -1 so that the first percentage,
        // even 0, is written. Example: 40, 40, 41 writes 40 and 41.
        int& last = event.kind == UpdateEventKind::StepPercent ? m_lastStep : m_lastOverall;
        if (event.percent == last)
            return;
        last = event.percent;
    }
    if (event.kind == UpdateEventKind::Result)
        WriteResult(event, {});
    else
        Write(EventToJson(event).dump(-1, ' ', false, kReplaceInvalidUtf8));
}

void JsonEventView::Fail(const Message& message, const std::string& errorCode, OutcomeClass outcome)
{
    std::lock_guard lock(m_mutex);
    // The error event and its Result are written under one lock, so no other event lands between
    // them. The Result's lastError is the error's own text.
    const UpdateEvent error{.kind = UpdateEventKind::Error, .message = message};
    Write(EventToJson(error).dump(-1, ' ', false, kReplaceInvalidUtf8));
    UpdateEvent result{.kind = UpdateEventKind::Result};
    result.outcome.outcome = outcome;
    result.outcome.lastError = error.Text();
    WriteResult(result, errorCode);
}

bool JsonEventView::Answer(const UpdateEvent& question)
{
    if (const std::optional<bool> preset = m_answers.Preset(question.question))
        return *preset;
    if (m_promptOnTerminal) {
        // With prompting on but standard input not a terminal, the answer is no without reading.
        if (!isatty(STDIN_FILENO))
            return false;
        std::fprintf(stderr, "%s\n%s", ShownText(question.message).c_str(), kYesNoPrompt);
        std::fflush(stderr);
    }
    const std::optional<std::string> line = ReadAnswerLine(m_update);
    // Only a line that parses as yes counts, and no line read gives no. A cancel that came
    // meanwhile turns even a yes into no.
    return line && ParseAnswer(*line) == TypedAnswer::Yes && !m_update.Cancelled();
}
