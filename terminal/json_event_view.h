#pragma once
// An update shown as JSON Lines: one object per event, written whole to a descriptor (standard
// output for update --json, the pipe to the parent for a child of update --all). Questions are
// answered by the command line, or read as a line from standard input: on a terminal, asked on
// standard error; under update --all, the parent's answer.
#include "digest/sha256.h"
#include "terminal/answer_policy.h"
#include "update/update_view.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>

class CFlashUpdate;

class JsonEventView final : public UpdateView {
public:
    // promptOnTerminal: a question is asked on standard error when standard input is a terminal.
    JsonEventView(CFlashUpdate& update, int fd, AnswerPolicy answers, bool promptOnTerminal);

    // The first event: the schema, the program, the adapter, the file and its digests. The
    // file's digest is given again in the Result.
    // Before Start: the file's valid signature, named in the start and result events.
    void SetSignature(nlohmann::ordered_json signature) { m_signature = std::move(signature); }
    // Before Start: the catalogue's choice that named the file (update --newest), in the start event.
    void SetCatalogue(nlohmann::ordered_json catalogue) { m_catalogue = std::move(catalogue); }
    void Start(std::uint32_t adapter, const std::string& file, bool dryRun, const ImageFileDigests& digests);
    void OnEvent(const UpdateEvent& event) override;
    [[nodiscard]] bool Answer(const UpdateEvent& question) override;
    // A Result of the command's own, for an update that could not begin (the adapter could not
    // be opened, or a check refused the file); errorCode names why, outcome how it ended.
    void Fail(const Message& message, const std::string& errorCode, OutcomeClass outcome = OutcomeClass::Failed);

private:
    void Write(const std::string& line);
    // A Result's object, with the file's digest the update itself does not know.
    void WriteResult(const UpdateEvent& result, const std::string& errorCode);

    std::mutex m_mutex;
    nlohmann::ordered_json m_driver; // named in the start event and again in the result
    CFlashUpdate& m_update;
    int m_fd;
    AnswerPolicy m_answers;
    bool m_promptOnTerminal;
    int m_lastStep = -1;
    int m_lastOverall = -1;
    std::string m_fileSha256;
    nlohmann::ordered_json m_signature; // null: no valid signature, and no key
    nlohmann::ordered_json m_catalogue; // null: the file was named on the command line
};
