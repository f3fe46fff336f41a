#pragma once
// The update's lines and questions (update/update_texts.h) in the user's language, for the front
// ends that receive them as finished English text: a line is looked up as a whole, then as one
// of the update's templates filled with arguments (a file name, a version), then as a text
// followed by the update's question "Do you want to continue?". A line that is none of these,
// or has no translation, is returned as it is. Any thread, after InitTranslations.
//
// A front end that has the template and its arguments apart calls TranslateFormat instead.
#include <string>
#include <vector>

std::string TranslateUpdateText(const std::string& english);

// One of the update's templates filled with its text arguments, in the user's language, for a
// front end that has them apart (an event's format and args). The verb of the file-failed line
// is one of the update's own words and is translated with the template; every other argument
// is taken as it is, so a caller escapes what came from outside first.
std::string TranslateUpdateTemplate(const std::string& format, std::vector<std::string> args);

// The arguments of one of the update's templates as TranslateUpdateTemplate puts them in: the
// file-failed line's verb translated, every other argument as it is.
std::vector<std::string> TranslateUpdateArguments(const std::string& format, std::vector<std::string> args);
