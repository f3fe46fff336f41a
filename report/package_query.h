#pragma once
// The installed package that holds a file, as the package manager's own query tool answers, so
// that nothing reads the package manager's database behind its back.
#include <chrono>
#include <string>

// The query tool, looked up in PATH, and how long it may take before it is stopped.
inline constexpr const char* kPackageQueryProgram = "dpkg-query";
inline constexpr std::chrono::milliseconds kPackageQueryTimeout{3000};

// Asks program (as dpkg-query -S) which package holds path, as it is named or by its real path
// (with or without /usr in front, as on a merged /usr). package gets the name the tool gives,
// "a, b" when several share the file. False with the reason when no package holds it, the tool is
// missing, fails or does not answer within timeout (it is then killed), or the path holds
// characters the tool would read as a pattern.
[[nodiscard]] bool OwningPackage(const std::string& program, const std::string& path, std::chrono::milliseconds timeout,
                                 std::string* package, std::string* err);
