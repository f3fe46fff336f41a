#pragma once
// velflash-cli update FILE --all: every adapter updated at once by the supervisor, shown on the
// terminal (or as JSON), with the table (or the summary event) that ends it.
#include "digest/sha256.h"
#include "i18n/message.h"
#include "terminal/answer_policy.h"
#include "terminal/cli_options.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// Who signed the image file, as update --all shows it: the "Signed by" line and the signature's
// JSON object (the same as update's).
struct AllSigner {
    Message line;
    nlohmann::ordered_json json;
};

// Returns the exit status: 0 when every adapter ends with the new image current or already
// held it (or, for a dry run, would go ahead), 1 otherwise, 3 when there is no adapter. Ctrl-C,
// SIGTERM and SIGHUP cancel every child, from the first instant. digests: the file's, for the
// start event. signer: the file's valid signature, shown before the driver line and carried in the
// start and summary events; none for a file without one.
int RunUpdateAll(const std::string& file, const AnswerPolicy& answers, const CliOptions& options,
                 const ImageFileDigests& digests, const std::optional<AllSigner>& signer);
