// The driver's package is asked of the package manager's query tool, whatever that tool answers
// and however long it takes, and never read from its database.
#include "report/package_query.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace {

constexpr std::chrono::milliseconds kShortTimeout{300};
// Far more than kShortTimeout, far less than a query that was never stopped.
constexpr std::chrono::seconds kStoppedWithin{5};

class PackageQuery : public ::testing::Test {
protected:
    // A stand-in for the query tool that runs body under sh; $LIB is the library's path.
    std::string Tool(const std::string& body)
    {
        const std::string text = "#!/bin/sh\nLIB='" + m_library + "'\n" + body + "\n";
        const std::string path = m_dir.Write("dpkg-query", {text.begin(), text.end()});
        chmod(path.c_str(), 0755);
        return path;
    }
    TempDir m_dir;
    std::string m_library = m_dir.Write("libVelDll.so", {0x7f});
};

TEST_F(PackageQuery, TakesTheOwnerOfTheFileAndNothingElse)
{
    const struct {
        const char* body;
        const char* package; // null: no package
    } cases[] = {
        {"echo \"diversion by other from: $LIB\"; echo \"vel-driver, vel-extra: $LIB\"", "vel-driver, vel-extra"},
        {"echo \"vel-driver: $LIB\"; exit 1", "vel-driver"},
        {"echo \"vel-driver: $LIB.old\"; echo 'vel-driver: /elsewhere'", nullptr},
        {"echo 'dpkg-query: no path found matching pattern' >&2; exit 1", nullptr},
        {"exit 0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string package;
        std::string err;
        const bool found = OwningPackage(Tool(c.body), m_library, kShortTimeout * 10, &package, &err);
        EXPECT_EQ(found, c.package != nullptr) << err;
        if (c.package != nullptr)
            EXPECT_EQ(package, c.package);
        else
            EXPECT_FALSE(err.empty());
    }
}

TEST_F(PackageQuery, ATimeoutAMissingToolAndAPatternGiveNoPackage)
{
    std::string package;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OwningPackage(Tool("exec sleep 60"), m_library, kShortTimeout, &package, &err));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStoppedWithin);
    EXPECT_NE(err.find("did not answer"), std::string::npos) << err;

    EXPECT_FALSE(OwningPackage(m_dir.File("no-such-tool"), m_library, kShortTimeout, &package, &err));
    // A name the tool would read as a pattern is not asked at all.
    const std::string answering = Tool("echo \"vel-driver: $1\"");
    EXPECT_FALSE(OwningPackage(answering, m_dir.File("lib*.so"), kShortTimeout * 10, &package, &err));
    EXPECT_TRUE(package.empty());
}

} // namespace
