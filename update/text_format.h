#pragma once
#include <string>

// printf-style formatting of the system's texts with one or two text arguments. The arguments
// (paths, version texts) are only ever arguments, never part of the format.
std::string FormatText(const char* format, const char* a, const char* b = nullptr);
