// The translation facility: filling templates, the C locale's texts byte for byte, and German
// from the build's catalogue. Each test runs in a process of its own (ctest), so the language a
// test sets before InitTranslations is the one it reads.
#include "i18n/i18n.h"
#include "i18n/update_text.h"
#include "update/update_texts.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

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

TEST(Translate, BeforeInitTranslationsIsTheEnglishText)
{
    const char* text = kTextVerifyingNewImage;
    EXPECT_EQ(Translate(text), text);
}

TEST(Translate, TheCLocaleGivesTheEnglishTextsByteForByte)
{
    StartIn(nullptr);
    for (const char* text : {kTextVerifyingNewImage, kTextCheckingDeviceId, kTextDeviceNotSupported,
                             kTextContinueQuestion, kTextUpdateSucceeded, kTextUpdateFailed})
        EXPECT_EQ(Translate(text), text);
    EXPECT_EQ(TranslateFormat(kFormatOlderQuestion, "0.9", "1.1"),
              "New image (v 0.9) is older than current one (v 1.1) in flash\nDo you want to update anyway?");
    EXPECT_EQ(TranslateUpdateText("Failed to open file x.efi\n"), "Failed to open file x.efi\n");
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

TEST(TranslateUpdateText, FindsTheUpdatesLinesAndTemplatesInFinishedText)
{
    StartIn("de");
    EXPECT_EQ(TranslateUpdateText(kTextIdentical), "Das neue Abbild gleicht dem aktuellen im Flash-Speicher");
    EXPECT_EQ(TranslateUpdateText("New image (v 1.0) is older than current one (v 2.1.3) in flash\nDo you want to "
                                  "update anyway?"),
              "Das neue Abbild (v 1.0) ist älter als das aktuelle (v 2.1.3) im Flash-Speicher\nMöchten Sie trotzdem "
              "aktualisieren?");
    EXPECT_EQ(TranslateUpdateText("Failed to decode encrpyted flash image /tmp/a (1).efi"),
              "Das verschlüsselte Flash-Abbild /tmp/a (1).efi konnte nicht entschlüsselt werden");
    EXPECT_EQ(TranslateUpdateText("Failed to open file /x/file y\n"),
              "Die Datei /x/file y konnte nicht geöffnet werden\n");
    EXPECT_EQ(TranslateUpdateText(std::string(kTextLoaderTooOld) + kTextContinueQuestion),
              "Der Loader ist zu alt und unterstützt das neue Abbild nicht.\nMöchten Sie fortfahren?");
    // Anything else is left as it is.
    EXPECT_EQ(TranslateUpdateText("Failed to frob file x\n"), "Failed to frob file x\n");
    EXPECT_EQ(TranslateUpdateText("velflash: a note"), "velflash: a note");
}

} // namespace
