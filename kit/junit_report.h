#pragma once
// The conformance kit's checks as JUnit XML, the test report most CI services read.
#include "kit/driver_checks.h"

#include <string>
#include <utility>
#include <vector>

// One suite named suite with the given properties, one test case per check: a failed check
// carries a <failure>, a skipped one a <skipped>, each with the evidence.
std::string JunitXml(const std::string& suite, const std::vector<CheckResult>& checks,
                     const std::vector<std::pair<std::string, std::string>>& properties = {});

// Text for an XML attribute or element: markup characters escaped, characters XML cannot hold
// (control characters other than tab and line feed, bytes that are not UTF-8) left out.
std::string XmlEscaped(const std::string& text);
