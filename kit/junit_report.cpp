/*
 * Builds a JUnit-style XML report from check results. JunitXml totals failures, skips and seconds,
 * then writes a testsuites element and one testsuite element with the same counts, optional
 * properties, and one testcase per check through TestCase. Every attribute and text passes through
 * XmlEscaped, which drops bytes that are not valid UTF-8 and control characters other than tab and
 * newline, and escapes & < > and the double quote. The errors count is always 0.
 */
#include "kit/junit_report.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when it is none.
std::size_t Utf8Length(const std::string& text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    // Classifies the lead byte. Below 0x80 is one byte, 110xxxxx is two, 1110xxxx is three and
    // 11110xxx is four: 0xC3 >> 5 is 6, giving 2. A continuation byte or 0xF8 and above gives 0.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    // A sequence cut short by the end of the text counts as invalid.
    if (length == 0 || at + length > text.size())
        return 0;
    // Each following byte must have the form 10xxxxxx.
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) >> 6) != 0x2)
            return 0;
    return length;
}

std::string Seconds(double seconds)
{
    char text[32];
    // Three decimals, so 1.5 becomes "1.500".
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string Attribute(const char* name, const std::string& value)
{
    // Escaping turns a double quote into &quot;, so a value cannot end the attribute early.
    return std::string(" ") + name + "=\"" + XmlEscaped(value) + "\"";
}

std::string TestCase(const std::string& suite, const CheckResult& check)
{
    std::string xml = "    <testcase" + Attribute("classname", suite) + Attribute("name", check.name)
                      + Attribute("time", Seconds(check.seconds));
    // Pass and Warn put the evidence in system-out. Fail puts it in both the message attribute and
    // the failure body. Skip, and any verdict not listed, falls through to the skipped element
    // after the switch.
    switch (check.verdict) {
    case Verdict::Pass:
        return xml + ">\n      <system-out>" + XmlEscaped(check.evidence) + "</system-out>\n    </testcase>\n";
    case Verdict::Warn:
        // A warning passes the run: it is told as the case's output, marked as a warning.
        return xml + ">\n      <system-out>" + XmlEscaped("warning: " + check.evidence)
               + "</system-out>\n    </testcase>\n";
    case Verdict::Fail:
        return xml + ">\n      <failure" + Attribute("message", check.evidence) + ">" + XmlEscaped(check.evidence)
               + "</failure>\n    </testcase>\n";
    case Verdict::Skip:
        break;
    }
    return xml + ">\n      <skipped" + Attribute("message", check.evidence) + "/>\n    </testcase>\n";
}

} // namespace

std::string XmlEscaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8Length(text, i);
        // An invalid byte is dropped and scanning resumes at the next byte, so a lone 0x80 simply
        // disappears.
        if (length == 0) {
            ++i;
            continue;
        }
        const char c = text[i];
        // Only single-byte characters below 0x20 count here. Tab and newline are kept, while a
        // carriage return is dropped.
        const bool control = length == 1 && static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n';
        if (control)
            ; // XML 1.0 has no way to hold it
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string JunitXml(const std::string& suite, const std::vector<CheckResult>& checks,
                     const std::vector<std::pair<std::string, std::string>>& properties)
{
    std::size_t failures = 0;
    std::size_t skipped = 0;
    double seconds = 0;
    for (const CheckResult& check : checks) {
        // Each comparison adds 0 or 1. A Warn adds to neither count, so it counts as a passing
        // test.
        failures += check.verdict == Verdict::Fail;
        skipped += check.verdict == Verdict::Skip;
        seconds += check.seconds;
    }
    // The same counts string is placed on both the testsuites and the testsuite element.
    const std::string counts = Attribute("tests", std::to_string(checks.size()))
                               + Attribute("failures", std::to_string(failures)) + Attribute("errors", "0")
                               + Attribute("skipped", std::to_string(skipped)) + Attribute("time", Seconds(seconds));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + Attribute("name", suite) + counts
                      + ">\n  <testsuite" + Attribute("name", suite) + counts + ">\n";
    if (!properties.empty()) {
        xml += "    <properties>\n";
        for (const auto& [name, value] : properties)
            xml += "      <property" + Attribute("name", name) + Attribute("value", value) + "/>\n";
        xml += "    </properties>\n";
    }
    for (const CheckResult& check : checks)
        xml += TestCase(suite, check);
    return xml + "  </testsuite>\n</testsuites>\n";
}
