// Keys on the simulated desktop: no key the service presses stays down, on any
// path, and a modifier held before a key cannot change what that key does.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/keys.h"
#include "platform/sim/simDesktop.h"

namespace qp::platform {
namespace {
using nlohmann::json;
using sim::SimDesktop;

std::vector<std::string> events(SimDesktop& d) { return d.state()["events"].get<std::vector<std::string>>(); }
std::size_t count(const std::vector<std::string>& v, const std::string& e) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), e));
}
json keys_down(SimDesktop& d) { return d.state()["keys_down"]; }
std::size_t messages(SimDesktop& d) { return d.chat()["messages"].size(); }

// Writes a text and sends it with the two keys every sender ends with.
void paste_and_send(SimDesktop& d, const std::string& text) {
    d.put_text(text);
    d.chord(Chord::CtrlV);
    d.press(Key::Enter);
}

TEST(Keys, AChordCutShortReleasesWhatWentDownAndTheNextKeysWork) {
    // SendInput lets only the first `cut` events of the chord in.
    for (int cut = 0; cut < 4; ++cut) {
        SCOPED_TRACE(cut);
        SimDesktop d;
        d.reset_scene({{"input_cuts", json::array({cut})}});
        d.put_text("草稿");
        EXPECT_THROW(d.chord(Chord::CtrlV), DesktopError);
        EXPECT_EQ(keys_down(d), json::array()) << "a key stayed down";
        paste_and_send(d, "下一条");
        const auto e = events(d);
        EXPECT_EQ(count(e, "enter"), 1u);
        EXPECT_EQ(count(e, "ctrl+enter"), 0u);
        ASSERT_EQ(messages(d), 1u);
        // What the cut chord pasted (if V went down) comes before the next paste.
        const std::string expected = cut >= 2 ? "草稿下一条" : "下一条";
        EXPECT_EQ(d.chat()["messages"][0][0]["text"], expected);
    }
}

TEST(Keys, ACtrlLeftDownByABlockedReleaseIsLetGoBeforeTheNextKey) {
    SimDesktop d;
    // The chord gets one event in (Ctrl down), its key-ups none.
    d.reset_scene({{"input_cuts", json::array({1, 0})}});
    d.put_text("x");
    EXPECT_THROW(d.chord(Chord::CtrlA), DesktopError);
    EXPECT_EQ(keys_down(d), json::array({"ctrl"}));
    // Without the release first, this would be Ctrl+Enter and send nothing.
    paste_and_send(d, "到达");
    EXPECT_EQ(keys_down(d), json::array());
    EXPECT_EQ(count(events(d), "enter"), 1u);
    ASSERT_EQ(messages(d), 1u);
    EXPECT_EQ(d.chat()["messages"][0][0]["text"], "到达");
}

TEST(Keys, ModifiersHeldBeforeTypingAreReleasedFirst) {
    for (const std::string held : {"ctrl", "rctrl", "shift", "rshift", "alt", "ralt", "win", "rwin"}) {
        SCOPED_TRACE(held);
        SimDesktop d;
        d.reset_scene({{"held_keys", json::array({held})}});
        paste_and_send(d, "你好");
        EXPECT_EQ(keys_down(d), json::array());
        EXPECT_EQ(messages(d), 1u);
        EXPECT_FALSE(d.state()["menu_mode"].get<bool>());
    }
}

TEST(Keys, ReleasingAnAltHeldOnTheClientOpensNoMenu) {
    SimDesktop d;
    // A lone Alt on the client opens its keyboard menu, as in any window.
    d.api("POST", "keys", {{"tap", json::array({"alt"})}});
    ASSERT_TRUE(d.state()["menu_mode"].get<bool>());
    d.reset_scene(json::object());

    // Alt pressed on the client and still held: letting go of it alone would
    // open that menu and the keys after it would go there.
    d.api("POST", "keys", {{"hold", json::array({"alt"})}});
    ASSERT_EQ(keys_down(d), json::array({"alt"}));
    paste_and_send(d, "不进菜单");
    EXPECT_FALSE(d.state()["menu_mode"].get<bool>());
    EXPECT_EQ(count(events(d), "menu-enter"), 0u);
    EXPECT_EQ(messages(d), 1u);
}

}  // namespace
}  // namespace qp::platform
