// The process-wide objects: each set once, a wrong order caught by name, and
// the scoped form tests use.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capture/driver.h"
#include "capture/pagePool.h"
#include "net/selfAddress.h"
#include "platform/desktop.h"
#include "platform/pace.h"
#include "platform/presence.h"
#include "platform/processSlot.h"
#include "platform/sim/simDesktop.h"
#include "service/sendJournal.h"
#include "service/settings.h"
#include "update/update.h"
#include "wecom/openQywx.h"

namespace qp {
namespace {

using platform::ProcessSlot;
using platform::ScopedRuntime;
using platform::SlotError;

// The message of the SlotError `f` throws; "(none)" when it throws nothing.
std::string slot_fault(const std::function<void()>& f) {
    try {
        f();
    } catch (const SlotError& e) {
        return e.what();
    }
    return "(none)";
}

bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProcessSlot, AWrongOrderFailsNamingTheObject) {
    ProcessSlot<int> counted("the counter");
    EXPECT_TRUE(mentions(slot_fault([&] { (void)counted.get(); }), "the counter is read before it is set"));
    counted.set(3);
    EXPECT_TRUE(mentions(slot_fault([&] { counted.set(4); }), "the counter is set twice"));
    EXPECT_EQ(counted.get(), 3) << "the first value stays";

    ProcessSlot<std::unique_ptr<int>> owned("the owned one");
    EXPECT_TRUE(mentions(slot_fault([&] { owned.set(nullptr); }), "the owned one is set to nothing"));
    EXPECT_FALSE(owned.is_set());

    ProcessSlot<int> with_default("the pace-like one", 7);
    EXPECT_EQ(with_default.get(), 7) << "the built-in value until it is set";
    with_default.set(8);
    EXPECT_EQ(with_default.get(), 8);
    EXPECT_TRUE(mentions(slot_fault([&] { with_default.set(9); }), "set twice"));
}

TEST(ProcessSlot, TheServicesObjectsWithoutABuiltInValueAreNeverHandedOutUnset) {
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"the desktop", [] { (void)platform::desktop(); }},
        {"the presence", [] { (void)platform::presence(); }},
        {"the settings", [] { (void)service::settings(); }},
        // A journal made on the first read would keep records the running
        // service never sees.
        {"the send journal", [] { (void)service::send_journal(); }},
    };
    for (const auto& [what, read] : reads)
        EXPECT_TRUE(mentions(slot_fault(read), std::string(what) + " is read before it is set")) << what;
    // Those that have one read it until the runtime sets theirs.
    EXPECT_EQ(platform::pace(), platform::Pace::fixed);
    EXPECT_EQ(net::own_port(), 0);
    EXPECT_TRUE(capture::blocked_loopback_ports().empty());
    EXPECT_TRUE(wecom::chat_window_classes_slot().get().empty());
    EXPECT_EQ(capture::browser_executable_slot().get(), "");
    EXPECT_EQ(update::host().update_url, "");
}

TEST(ScopedRuntime, PutsWhatATestNeedsInPlaceAndRestoresWhatWasThere) {
    ProcessSlot<int> strict("the strict one");
    ProcessSlot<int> defaulted("the defaulted one", 1);
    strict.set(10);  // as the runtime would
    {
        ScopedRuntime outer;
        outer.set(strict, 20).set(defaulted, 2);
        EXPECT_EQ(strict.get(), 20);
        EXPECT_EQ(defaulted.get(), 2);
        {
            ScopedRuntime inner;
            inner.set(strict, 30).clear(defaulted).set(defaulted, 3);
            EXPECT_EQ(strict.get(), 30);
            EXPECT_EQ(defaulted.get(), 3);
        }
        EXPECT_EQ(strict.get(), 20);
        EXPECT_EQ(defaulted.get(), 2);
    }
    EXPECT_EQ(strict.get(), 10) << "the runtime's value is back";
    EXPECT_FALSE(defaulted.is_set());
    EXPECT_EQ(defaulted.get(), 1);

    {
        ScopedRuntime r;
        r.set(platform::desktop_slot(), std::make_unique<platform::sim::SimDesktop>());
        EXPECT_EQ(platform::desktop().name(), "sim");
    }
    EXPECT_TRUE(mentions(slot_fault([] { (void)platform::desktop(); }), "the desktop is read before it is set"));
}

}  // namespace
}  // namespace qp
