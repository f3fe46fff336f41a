#include "bus_fixture.h"
#include "power/sleep_inhibitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// Polls ListInhibitors until it answers with a list that satisfies done, for up to 20 s: the
// stand-in logind starts, and notices a closed descriptor, in its own time.
std::optional<std::vector<Inhibitor>> WaitForInhibitors(const std::string& address,
                                                        const std::function<bool(const std::vector<Inhibitor>&)>& done)
{
    std::optional<std::vector<Inhibitor>> list;
    for (int attempt = 0; attempt < 200; ++attempt) {
        list = ListInhibitors(address);
        if (list && done(*list))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return list;
}

std::string FileText(const std::string& path)
{
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

TEST(SleepInhibitor, LogindListsTheInhibitorOnlyWhileItIsHeld)
{
    if (!*kDbusDaemonPath || !*kDbusmockPython)
        GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.Address().empty()) << FileText(dir.File("dbus-daemon.log"));
    Child logind({kDbusmockPython, "-m", "dbusmock", "--system", "--template", "logind"},
                 {std::string(kBusVariable) + "=" + bus.Address()}, dir.File("logind.log"));
    ASSERT_TRUE(logind.Started());
    const auto before = WaitForInhibitors(bus.Address(), [](const auto&) { return true; });
    ASSERT_TRUE(before.has_value()) << FileText(dir.File("logind.log"));
    EXPECT_TRUE(before->empty());

    ScopedEnv busAddress(kBusVariable, bus.Address());
    Message note = "left over";
    auto inhibitor = SleepInhibitor::Take(note);
    ASSERT_NE(inhibitor, nullptr);
    EXPECT_TRUE(inhibitor->Held());
    EXPECT_TRUE(note.empty());

    const auto held = ListInhibitors(bus.Address());
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->at(0).what, "sleep:shutdown");
    EXPECT_EQ(held->at(0).who, "VelFlash");
    EXPECT_EQ(held->at(0).why, "Updating the adapter's firmware");
    EXPECT_EQ(held->at(0).mode, "block");

    inhibitor.reset();
    const auto after = WaitForInhibitors(bus.Address(), [](const auto& list) { return list.empty(); });
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty()) << "the inhibitor outlived its holder";
}

// Wherever logind cannot be reached, the update goes on: nothing is held, and the caller gets
// one line to show instead of an error. A bus that never answers must not hold the update up
// for sd-bus's own timeouts (25 s for a call, 90 s for the handshake).
TEST(SleepInhibitor, WithoutLogindHoldsNothingAndGivesOneNoteLine)
{
    TempDir dir;
    SilentSocket silent(dir.File("silent"));
    std::optional<PrivateBus> emptyBus;
    struct Case {
        const char* name;
        std::string address;
    };
    std::vector<Case> cases = {
        {"no socket", "unix:path=/nonexistent/velflash-test-bus"},
        {"not an address", "no-such-transport:"},
        {"a bus that never answers", "unix:path=" + dir.File("silent")},
    };
    if (*kDbusDaemonPath) {
        emptyBus.emplace(dir);
        ASSERT_FALSE(emptyBus->Address().empty()) << FileText(dir.File("dbus-daemon.log"));
        cases.push_back({"a bus without logind", emptyBus->Address()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv busAddress(kBusVariable, c.address);
        Message message;
        const auto start = std::chrono::steady_clock::now();
        const auto inhibitor = SleepInhibitor::Take(message);
        const std::string note = EnglishText(message);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_NE(inhibitor, nullptr);
        EXPECT_FALSE(inhibitor->Held());
        EXPECT_EQ(message.id, kFormatSleepNotBlocked);
        ASSERT_EQ(message.args.size(), 1u);
        EXPECT_FALSE(message.args[0].text.empty()) << note;
        EXPECT_EQ(note.find('\n'), std::string::npos) << note;
        // A hang check with a wide margin, not a speed target.
        EXPECT_LT(waited, std::chrono::seconds(10));
    }
}

} // namespace
