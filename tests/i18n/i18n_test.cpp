// The translation facility: filling templates, the C locale's texts byte for byte, and German
// from the build's catalogue. Each test runs in a process of its own (ctest), so the language a
// test sets before InitTranslations is the one it reads.
#include "i18n/i18n.h"
#include "tests/support/temp_dir.h"
#include "update/update_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

void StartIn(const char* language)
{
    setenv("VELFLASH_LOCALEDIR", VELFLASH_BUILD_LOCALEDIR, 1);
    if (language)
        setenv("LANGUAGE", language, 1);
    else
        unsetenv("LANGUAGE");
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        unsetenv(name);
    InitTranslations();
}

TEST(FormatTemplate, FillsTextArgumentsAsPrintfWould)
{
    EXPECT_EQ(FormatTemplate("Failed to %s file %s\n", {"open", "a b.efi"}), "Failed to open file a b.efi\n");
    EXPECT_EQ(FormatTemplate("%2$s before %1$s", {"one", "two"}), "two before one");
    EXPECT_EQ(FormatTemplate("100%% of %s", {"it"}), "100% of it");
    // An argument is only an argument: its own per cent signs are not read.
    EXPECT_EQ(FormatTemplate("file %s", {"%s%n%2$s"}), "file %s%n%2$s");
    // A template that asks for more than it is given is used as it stands.
    EXPECT_EQ(FormatTemplate("%s and %s", {"one"}), "%s and %s");
    EXPECT_EQ(FormatTemplate("%3$s", {"one", "two"}), "%3$s");
    // Other sequences are text.
    EXPECT_EQ(FormatTemplate("%d %x %", {"x"}), "%d %x %");
}

TEST(EnglishText, FillsTheTemplateAndKeepsAMessageWithoutArgumentsWordForWord)
{
    EXPECT_EQ(EnglishText(MessageWith(kFormatDecodeFailed, "a%sb.efi")),
              "Failed to decode encrpyted flash image a%sb.efi");
    EXPECT_EQ(EnglishText(Message(kFormatFileFailed, {{kVerbOpen, true}, {"x"}})), "Failed to open file x\n");
    EXPECT_EQ(EnglishText(Message("100%% done")), "100%% done");
    EXPECT_EQ(EnglishText(MessageWith("%s and %s", "one")), "%s and %s");
}

TEST(Translate, BeforeInitTranslationsIsTheEnglishText)
{
    const char* text = kTextVerifyingNewImage;
    EXPECT_EQ(Translate(text), text);
}

TEST(Translate, TheCLocaleGivesTheEnglishTextsByteForByte)
{
    StartIn(nullptr);
    for (const char* text : {kTextVerifyingNewImage, kTextCheckingDeviceId, kTextDeviceNotSupported,
                             kTextLoaderReadFailed, kTextUpdateSucceeded, kTextUpdateFailed})
        EXPECT_EQ(Translate(text), text);
    EXPECT_EQ(TranslateFormat(kFormatOlderQuestion, "0.9", "1.1"),
              "New image (v 0.9) is older than current one (v 1.1) in flash\nDo you want to update anyway?");
    const Message failed(kFormatFileFailed, {{kVerbOpen, true}, {"x.efi"}});
    EXPECT_EQ(TranslateMessage(failed), EnglishText(failed));
    EXPECT_EQ(TranslateMessage(kTextLoaderTooOld), kTextLoaderTooOld);
}

TEST(Translate, LanguageDeInTheCLocaleGivesGerman)
{
    StartIn("de");
    EXPECT_STREQ(Translate(kTextVerifyingNewImage), "Neues Abbild wird geprüft");
    EXPECT_STREQ(Translate(kTextDeviceNotSupported), "Fehler: Der Flash-Baustein wird nicht unterstützt\n");
    EXPECT_EQ(TranslateFormat(kFormatFileFailed, Translate(kVerbRead), "a.bin"),
              "Die Datei a.bin konnte nicht gelesen werden\n");
    // A text without a translation stays as it is.
    EXPECT_STREQ(Translate("no such message"), "no such message");
}

std::string Bracketed(std::string_view text)
{
    return "<" + std::string(text) + ">";
}

std::string Upper(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

TEST(TranslateMessage, TranslatesTheTemplateAndTheOwnWordsAndFiltersTheArgumentsApart)
{
    StartIn("de");
    const struct {
        Message message;
        std::string shown;
    } cases[] = {
        {kTextIdentical, "Das neue Abbild gleicht dem aktuellen im Flash-Speicher"},
        {MessageWith(kFormatOlderQuestion, "1.0", "2.1.3"),
         "Das neue Abbild (v 1.0) ist älter als das aktuelle (v 2.1.3) im Flash-Speicher\nMöchten Sie trotzdem "
         "aktualisieren?"},
        {MessageWith(kFormatDecodeFailed, "/tmp/a (1).efi"),
         "Das verschlüsselte Flash-Abbild /tmp/a (1).efi konnte nicht entschlüsselt werden"},
        {Message(kFormatFileFailed, {{kVerbOpen, true}, {"/x/file y"}}),
         "Die Datei /x/file y konnte nicht geöffnet werden\n"},
        // A word from outside that happens to be one of the program's own stays as it is.
        {MessageWith(kFormatDecodeFailed, kVerbOpen),
         "Das verschlüsselte Flash-Abbild open konnte nicht entschlüsselt werden"},
        {kTextLoaderTooOld, "Der Loader ist zu alt und unterstützt das neue Abbild nicht.\nMöchten Sie fortfahren?"},
        // Without a translation, the English text.
        {MessageWith("no such %s", "message"), "no such message"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranslateMessage(c.message), c.shown) << c.message.id;
    // The template's own text passes one filter, each argument the other, the own word included.
    EXPECT_EQ(TranslateMessage(Message(kFormatFileFailed, {{kVerbRead, true}, {"a\nb"}}), Upper, Bracketed),
              "DIE DATEI <a\nb> KONNTE NICHT <gelesen> WERDEN\n");
}

namespace fs = std::filesystem;

// A message catalogue in the form msgfmt writes, with the messages given (sorted by id).
void WriteCatalogue(const fs::path& path, std::vector<std::pair<std::string, std::string>> messages)
{
    messages.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
    std::sort(messages.begin(), messages.end());
    const auto count = static_cast<std::uint32_t>(messages.size());
    constexpr std::uint32_t kHeaderBytes = 28;
    std::vector<std::uint32_t> words = {0x950412de, 0, count, kHeaderBytes, kHeaderBytes + 8 * count, 0, 0};
    std::string strings;
    std::uint32_t at = kHeaderBytes + 16 * count;
    std::vector<std::uint32_t> originals, translations;
    for (const auto& [id, text] : messages) {
        originals.insert(originals.end(), {static_cast<std::uint32_t>(id.size()), at});
        strings += id + '\0';
        at += static_cast<std::uint32_t>(id.size() + 1);
    }
    for (const auto& [id, text] : messages) {
        translations.insert(translations.end(), {static_cast<std::uint32_t>(text.size()), at});
        strings += text + '\0';
        at += static_cast<std::uint32_t>(text.size() + 1);
    }
    words.insert(words.end(), originals.begin(), originals.end());
    words.insert(words.end(), translations.begin(), translations.end());
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(4 * words.size()));
    out << strings;
}

// A catalogue folder with the build's German catalogue, and beside it a folder "elsewhere" that
// holds a catalogue of its own for "xx", one for a language made of '/'-steps to reach.
struct Catalogues {
    const TempDir dir;
    const fs::path root = dir.Path();
    Catalogues()
    {
        fs::create_directories(root / "locale" / "de" / "LC_MESSAGES");
        fs::copy_file(fs::path(VELFLASH_BUILD_LOCALEDIR) / "de" / "LC_MESSAGES" / "velflash.mo",
                      root / "locale" / "de" / "LC_MESSAGES" / "velflash.mo");
        WriteCatalogue(root / "elsewhere" / "LC_MESSAGES" / "velflash.mo", {{kTextVerifyingNewImage, "planted"}});
        WriteCatalogue(root / "elsewhere" / "xx" / "LC_MESSAGES" / "velflash.mo",
                       {{kTextVerifyingNewImage, "planted"}});
        setenv("VELFLASH_LOCALEDIR", (root / "locale").c_str(), 1);
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(name);
    }
};

// The C library takes a LANGUAGE entry as a folder under the catalogue folder, so one holding a
// '/' (or made of dots) reaches any catalogue. Such entries are dropped; the others are kept in
// their order.
TEST(Translate, LanguageEntriesThatLeaveTheCatalogueFolderAreDropped)
{
    Catalogues catalogues;
    setenv("LANGUAGE", "../elsewhere:..:../elsewhere/xx:/tmp:de:en", 1);
    InitTranslations();
    EXPECT_STREQ(Translate(kTextVerifyingNewImage), "Neues Abbild wird geprüft");
    EXPECT_STREQ(std::getenv("LANGUAGE"), "de:en");
}

// With no entry left, LANGUAGE is gone: the texts are English, as with it unset.
TEST(Translate, ALanguageOfNothingButPathsLeavesTheEnglishTexts)
{
    Catalogues catalogues;
    setenv("LANGUAGE", "../elsewhere", 1);
    InitTranslations();
    EXPECT_STREQ(Translate(kTextVerifyingNewImage), kTextVerifyingNewImage);
    EXPECT_EQ(std::getenv("LANGUAGE"), nullptr);
}

// The catalogue written here is one the C library reads: a language it names is translated.
TEST(Translate, AWrittenCatalogueIsRead)
{
    Catalogues catalogues;
    WriteCatalogue(catalogues.root / "locale" / "xx" / "LC_MESSAGES" / "velflash.mo",
                   {{kTextVerifyingNewImage, "written"}});
    setenv("LANGUAGE", "xx", 1);
    InitTranslations();
    EXPECT_STREQ(Translate(kTextVerifyingNewImage), "written");
}

} // namespace
