// The JUnit XML of the conformance kit: what CI services parse must stay well-formed whatever
// the evidence holds.
#include "kit/junit_report.h"

#include <gtest/gtest.h>

namespace {

// Every check gets 0.25 seconds, so each testcase shows time "0.250" and the three checks below
// sum to the suite's "0.750", printed with three decimals.
CheckResult Check(const char* name, Verdict verdict, std::string evidence)
{
    CheckResult check;
    check.name = name;
    check.verdict = verdict;
    check.evidence = std::move(evidence);
    check.seconds = 0.25;
    return check;
}

// Traced: ESC, SOH and the trailing 0xff drop, while tab and line feed stay; the lone 0xc3 drops
// because the byte after it is another 0xc3 and not a continuation byte; the final pair 0xc3 0xa4
// is one whole two-byte character and stays.
TEST(JunitReport, EscapesMarkupAndDropsWhatXmlCannotHold)
{
    // Each of <, > and & and the double quote becomes its entity; the space passes unchanged.
    EXPECT_EQ(XmlEscaped("a<b>&\"c\" d"), "a&lt;b&gt;&amp;&quot;c&quot; d");
    // Control characters other than tab and line feed, and bytes that are no UTF-8, are left out.
    EXPECT_EQ(XmlEscaped(std::string("x\x1b[1my\x01\tz\n") + "\xff\xc3" + "\xc3\xa4"), "x[1my\tz\n\xc3\xa4");
}

// Pass gives only a system-out with the evidence, Fail gives a failure whose message attribute and
// text both carry the escaped evidence, and Skip gives a self-closing skipped with the evidence as
// its message.
TEST(JunitReport, OneTestCasePerCheckWithItsVerdict)
{
    const std::string xml = JunitXml("kit", {Check("exports", Verdict::Pass, "six <exports>"),
                                             Check("edges", Verdict::Fail, "read \"x\" & y"),
                                             Check("free-slot", Verdict::Skip, "not asked for")});
    // Three checks with one Fail and one Skip give tests=3, failures=1, skipped=1, errors=0,
    // repeated on both the testsuites and the testsuite element.
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<testsuites name=\"kit\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" time=\"0.750\">\n"
                   "  <testsuite name=\"kit\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" time=\"0.750\">\n"
                   "    <testcase classname=\"kit\" name=\"exports\" time=\"0.250\">\n"
                   "      <system-out>six &lt;exports&gt;</system-out>\n"
                   "    </testcase>\n"
                   "    <testcase classname=\"kit\" name=\"edges\" time=\"0.250\">\n"
                   "      <failure message=\"read &quot;x&quot; &amp; y\">read &quot;x&quot; &amp; y</failure>\n"
                   "    </testcase>\n"
                   "    <testcase classname=\"kit\" name=\"free-slot\" time=\"0.250\">\n"
                   "      <skipped message=\"not asked for\"/>\n"
                   "    </testcase>\n"
                   "  </testsuite>\n"
                   "</testsuites>\n");
}

} // namespace
