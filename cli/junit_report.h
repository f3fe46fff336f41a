#pragma once
// The conformance kit's checks as JUnit XML, the test report most CI services read.
#include "cli/driver_checks.h"

#include <string>

// One suite named suite, one test case per check: a failed check carries a <failure>, a
// skipped one a <skipped>, each with the evidence.
std::string JunitXml(const std::string& suite, const std::vector<CheckResult>& checks);

// Text for an XML attribute or element: markup characters escaped, characters XML cannot hold
// (control characters other than tab and line feed, bytes that are not UTF-8) left out.
std::string XmlEscaped(const std::string& text);
