#include "cli/newest_update.h"

#include "catalogue/catalogue_image.h"
#include "cli/update_all.h"
#include "program/exit_status.h"
#include "terminal/answer_policy.h"
#include "terminal/cli_support.h"
#include "terminal/event_lines.h"

#include <algorithm>

namespace {

// TRANSLATORS: the adapter, then why.
constexpr const char* kFormatUnreadable = N_("Adapter %s cannot be read for the catalogue's choice: %s");
constexpr const char* kTextUnsupportedChip = N_("its chip is not supported");

int Refused(const CliOptions& options, RecordedUpdate& recorded, const CatalogueRefusalText& refusal, int status)
{
    recorded.RefuseUnread(refusal.location, refusal.code, refusal.line);
    return RefuseWith(options.json, refusal.code, status, EnglishText(refusal.line), ShownText(refusal.line));
}

// An adapter the catalogue's choice cannot read is a failure to reach it, not a refusal.
int Unread(const CliOptions& options, RecordedUpdate& recorded, const CatalogueRefusalText& refusal, int status)
{
    recorded.FailUnread(refusal.location, refusal.code, refusal.line);
    return FailWith(options.json, refusal.code, status, EnglishText(refusal.line), ShownText(refusal.line));
}

// Whether the survey read the adapter far enough to choose; otherwise the refusal and its status.
[[nodiscard]] bool AdapterRead(const AdapterSummary& adapter, CatalogueRefusalText* refusal, int* status)
{
    if (adapter.state == AdapterSummary::State::Ready || adapter.state == AdapterSummary::State::UnsupportedChip)
        return true;
    const bool busy = adapter.state == AdapterSummary::State::Busy;
    refusal->code = busy ? kErrorAdapterBusy : kErrorNoSuchAdapter;
    refusal->line = MessageWith(kFormatUnreadable, std::to_string(adapter.index), adapter.reason);
    *status = kExitNoDriver;
    return false;
}

} // namespace

[[nodiscard]] bool PickNewest(const CliOptions& options, RecordedUpdate& recorded, NewestPick* pick, int* status)
{
    *status = kExitFailed;
    CatalogueRefusalText refusal;
    if (!ReadCatalogueInForce(&pick->inForce, &refusal)) {
        *status = Refused(options, recorded, refusal, kExitFailed);
        return false;
    }
    const std::string& location = pick->inForce.policy.catalogue;
    OpenError error;
    // The loader is read only when an image asks for one, so that the choice costs the update
    // a few calls more.
    const std::vector<CatalogueImage>& images = pick->inForce.loaded.catalogue.images;
    const bool loaderNeeded = std::any_of(images.begin(), images.end(),
                                          [](const CatalogueImage& image) { return image.minimumLoader.has_value(); });
    // Where the library gives no adapter, the survey said so as any command does.
    if (!SurveyAdapter(options.json, options.adapter, pick->adapter,
                       loaderNeeded ? SurveyDepth::Loader : SurveyDepth::Chip, &error)) {
        recorded.FailUnread(location, ExplainOpenFailure(error).code, ExplainOpenFailure(error).english);
        *status = kExitNoDriver;
        return false;
    }
    refusal.location = location;
    if (!AdapterRead(pick->adapter, &refusal, status)) {
        *status = Unread(options, recorded, refusal, *status);
        return false;
    }
    pick->choice = ChooseForAdapter(pick->inForce, pick->adapter);
    const std::vector<Message> lines = ChoiceLines(pick->inForce, pick->adapter, pick->choice, loaderNeeded);
    const bool onTerminal = !options.json && !options.eventsFd;
    if (onTerminal)
        for (std::size_t i = pick->choice.image ? 0 : 1; i < lines.size(); ++i)
            PrintLine(stdout, ShownText(lines[i]));
    if (!pick->choice.image) {
        if (pick->adapter.state == AdapterSummary::State::UnsupportedChip)
            refusal.line = MessageWith(kFormatUnreadable, std::to_string(pick->adapter.index), kTextUnsupportedChip);
        else
            refusal.line = lines.front();
        refusal.code = kErrorCatalogueMismatch;
        *status = Refused(options, recorded, refusal, kExitFailed);
        return false;
    }
    CatalogueError err;
    if (!LocalImageFile(pick->inForce.loaded, *pick->choice.image, &pick->file, &err)) {
        *status = Refused(options, recorded, WordCatalogueRefusal(location, err), kExitFailed);
        return false;
    }
    return true;
}

[[nodiscard]] bool NewestFileMatches(const NewestPick& pick, const ImageFileDigests& digests, Message* line)
{
    std::string reason;
    if (ImageMatches(*pick.choice.image, digests.file.value_or(""), digests.fileSize, &reason))
        return true;
    *line = WordCatalogueRefusal(pick.file, {CatalogueRefusal::ImageMismatch, pick.file + ": " + reason}).line;
    return false;
}

int RunNewestAll(const CliOptions& options, RecordedUpdate& recorded)
{
    CatalogueInForce inForce;
    CatalogueRefusalText refusal;
    if (!ReadCatalogueInForce(&inForce, &refusal)) {
        // Refused for the whole fleet: recorded for each adapter it would have updated.
        recorded.RefuseEachUnread(refusal.location, refusal.code, refusal.line);
        return RefuseWith(options.json, refusal.code, kExitFailed, EnglishText(refusal.line), ShownText(refusal.line));
    }
    const AnswerPolicy answers = CommandLineAnswers(options, inForce.policy);
    // Each child picks and checks its own image, so no one signer stands for the fleet here.
    return RunUpdateAll(inForce.policy.catalogue, answers, options, {}, std::nullopt);
}
