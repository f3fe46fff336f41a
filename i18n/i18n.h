#pragma once
// The programs' translations, through the C library's gettext with the catalogues of po/ (text
// domain "velflash"). The English texts are the message ids: without a catalogue for the user's
// language, and in the C locale with LANGUAGE unset, every function here returns the English text
// byte for byte. Texts are translated where a person sees them; machine output (--json, the call
// log, the event stream) keeps the English texts.
//
// A text is found in the catalogue only when it is marked where it is written: with N_ (from
// i18n/mark.h) where it is only named, or as the literal argument of Translate or TranslateFormat.
// scripts/update_po.sh extracts the marked texts into po/velflash.pot.
#include "i18n/mark.h"
#include "i18n/message.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

// Once at start, on the main thread, after anything that sets the process's locale from the
// environment (Qt's application object does). Takes the user's language for messages (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG), and binds the text domain to the catalogue folder: VELFLASH_LOCALEDIR
// when set, else share/locale beside the program's folder (/usr/share/locale for /usr/bin, the
// build's share/locale for a program in the build tree). Only LC_MESSAGES is changed, so numbers
// and the rest of the output keep the C locale's form. LANGUAGE=de works in the C locale too (the
// C library alone would ignore it there). Entries of LANGUAGE that hold a '/' or are "." or ".."
// are removed from it first: they would name a catalogue outside the folder. Later calls do nothing.
void InitTranslations();

// The translation of an English text (a message id), or the text itself when there is none.
// Any thread, after InitTranslations; before it, the English text.
const char* Translate(const char* english);
std::string Translate(const std::string& english);

// Fills a printf-style template with text arguments as TemplateFilled does (i18n/message.h); a
// template that asks for an argument it is not given is used as it stands.
std::string FormatTemplate(std::string_view format, std::initializer_list<std::string_view> args);

std::string TranslateFormatList(const char* format, std::initializer_list<std::string_view> args);

// Translates a printf-style template with text arguments (const char* or std::string), then
// fills it: TranslateFormat(kFormatDecodeFailed, path). A translation whose placeholders do not
// fit the arguments is not used: the English template is filled instead. The result for the
// English template is what snprintf gives for it.
template <class... Args>
std::string TranslateFormat(const char* format, const Args&... args)
{
    static_assert((std::is_convertible_v<const Args&, std::string_view> && ...),
                  "TranslateFormat takes text arguments");
    return TranslateFormatList(format, {std::string_view(args)...});
}

// A message as a person reads it: its template translated (the English one where the
// translation's placeholders do not fit the arguments), the program's own words among the
// arguments translated, the template's text passed through own and every argument through
// outside, so that a front end escapes what came from outside without touching the template's
// own line feeds. A message without arguments is translated whole and filled with nothing. Any
// thread, after InitTranslations.
std::string TranslateMessage(const Message& message, TextFilter own = nullptr, TextFilter outside = nullptr);
