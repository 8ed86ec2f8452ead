// What the service relies on from the desktop, run against both backends:
// the simulated desktop in process ("Sim/...") and the real win32 backend in a
// desktop_probe.exe under Wine with the fake WeCom client ("Wine/...").
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/sim/simDesktop.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;
using platform::Chord;
using platform::Desktop;
using platform::Key;
using platform::WindowHandle;

constexpr const char* kFailureClass = "WXworkWindow - 企业微信";

// A desktop with a chat client on it, and the means to look at that client.
class Bed {
public:
    virtual ~Bed() = default;
    virtual Desktop& desktop() = 0;
    virtual WindowHandle main_window() = 0;
    virtual std::vector<WindowHandle> open_windows(const std::string& cls, const std::string& title, bool visible,
                                                   int count) = 0;
    // Returns once the client has handled every key sent so far.
    virtual void settle() = 0;
    // Sent messages: each a list of the texts of its parts ("[image]"/"[file]" otherwise).
    virtual std::vector<std::vector<std::string>> messages() = 0;
    // The client's UI thread stops handling anything / goes on again.
    virtual void hang() = 0;
    virtual void wake() = 0;
    // Another program (image OtherApp.exe) reads the clipboard's text as a
    // pasting program does; true when it got any.
    virtual bool read_as_other() = 0;
};

std::vector<std::string> texts_of(const json& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.push_back(p["type"] == "text" ? p["text"].get<std::string>() : "[" + p["type"].get<std::string>() + "]");
    return out;
}

class SimBed final : public Bed {
public:
    Desktop& desktop() override { return sim_; }
    WindowHandle main_window() override {
        const auto state = sim_.state();
        for (const auto& w : state["windows"])
            if (w["wecom_main"].get<bool>()) return w["handle"].get<WindowHandle>();
        throw std::runtime_error("no main window in the scene");
    }
    std::vector<WindowHandle> open_windows(const std::string& cls, const std::string& title, bool visible,
                                           int count) override {
        std::vector<WindowHandle> out;
        for (int i = 0; i < count; ++i) out.push_back(sim_.add_window(cls, title, visible));
        return out;
    }
    void settle() override {}
    std::vector<std::vector<std::string>> messages() override {
        std::vector<std::vector<std::string>> out;
        const auto chat = sim_.chat();
        for (const auto& m : chat["messages"]) out.push_back(texts_of(m));
        return out;
    }
    void hang() override { sim_.api("POST", "hang", {{"hung", true}}); }
    void wake() override { sim_.api("POST", "hang", {{"hung", false}}); }
    bool read_as_other() override {
        return sim_.api("POST", "read_clipboard", {{"process", "OtherApp.exe"}}).body["got"].get<bool>();
    }

private:
    platform::sim::SimDesktop sim_;
};

class WineBed final : public Bed {
public:
    WineBed() : fake_(session_), probe_(session_) {}
    Desktop& desktop() override { return probe_; }
    WindowHandle main_window() override { return fake_.main_window(); }
    std::vector<WindowHandle> open_windows(const std::string& cls, const std::string& title, bool visible,
                                           int count) override {
        return fake_.open_windows(cls, title, visible, count);
    }
    // Commands reach the client on a timer, and timers come after input in a
    // thread's queue: an answered command means the keys before it were handled.
    void settle() override { fake_.command({{"cmd", "draft"}}); }
    // It sleeps 3 s; wake() waits for the end of that.
    void hang() override { fake_.command({{"cmd", "hang"}, {"seconds", 3}}); }
    void wake() override {
        eventually([&] {
            const auto ev = fake_.events();
            return std::any_of(ev.begin(), ev.end(), [](const json& e) { return e["event"] == "hang-end"; });
        });
        settle();
    }
    bool read_as_other() override {
        if (!other_) other_.emplace(session_, OtherApp::Mode::decoy);
        return other_->command({{"cmd", "read_clipboard"}})["got"].get<bool>();
    }
    std::vector<std::vector<std::string>> messages() override {
        settle();
        std::vector<std::vector<std::string>> out;
        for (const auto& m : fake_.transcript()) out.push_back(texts_of(m["parts"]));
        return out;
    }

private:
    WineSession session_;
    FakeWeCom fake_;
    ProbeDesktop probe_;
    std::optional<OtherApp> other_;  // started when first needed
};

// The activation sequence as the service runs it.
void activate(Desktop& d, WindowHandle w) {
    d.com_initialize();
    if (d.foreground_window() != w) d.alt_tap();
    d.restore_window(w);
    d.set_foreground_window(w);
    d.bring_window_to_top(w);
    d.set_topmost(w, true);
    d.set_topmost(w, false);
    // The Alt tap reached the window in front. When that one shares a thread
    // with `w` (the fake client's own decoys), its menu loop holds that
    // thread: close it as the service does, and raise `w` again.
    if (d.in_menu_mode(w)) {
        d.cancel_menu_mode(w);
        eventually([&] { return !d.in_menu_mode(w); }, 5s);
        d.set_foreground_window(w);
        d.bring_window_to_top(w);
    }
    // The raising calls are posted, not waited for.
    eventually([&] { return d.foreground_window() == w; }, 5s);
}

long index_of(const std::vector<platform::WindowInfo>& ws, WindowHandle h) {
    const auto it = std::find_if(ws.begin(), ws.end(), [&](const auto& w) { return w.handle == h; });
    return it == ws.end() ? -1 : static_cast<long>(it - ws.begin());
}

bool window_gone(Desktop& d, WindowHandle h) {
    return eventually([&] { return index_of(d.enum_windows(), h) < 0; }, 10s);
}

class DesktopBehaviour : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "sim") bed = std::make_unique<SimBed>();
        else bed = std::make_unique<WineBed>();
    }
    std::unique_ptr<Bed> bed;
};

TEST_P(DesktopBehaviour, ClipboardTextRoundTripsExactly) {
    Desktop& d = bed->desktop();
    const std::vector<std::string> texts = {
        "你好，世界",
        "emoji 😀👍🏽 and 中文 mixed, 𠀋 outside the BMP",
        "two\r\nlines\twith tab",
        "  leading and trailing blanks  ",
        "",
    };
    for (const auto& t : texts) {
        d.put_text(t);
        EXPECT_EQ(d.get_text(), t) << t;
    }
    // A picture on the clipboard is no text.
    const std::vector<std::uint8_t> dib = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
                                           4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 255, 0};
    d.write_clipboard(platform::CF_DIB_FORMAT, dib);
    EXPECT_EQ(d.get_text(), "");
}

TEST_P(DesktopBehaviour, ChordsAndKeysReachTheFocusedWindow) {
    Desktop& d = bed->desktop();
    const WindowHandle main = bed->main_window();
    activate(d, main);
    ASSERT_EQ(d.foreground_window(), main);

    d.put_text("草稿 😀");
    d.chord(Chord::CtrlV);
    bed->settle();
    d.put_text("second 第二");
    d.chord(Chord::CtrlA);
    d.chord(Chord::CtrlV);  // replaces the selected draft
    d.press(Key::Enter);
    bed->settle();

    d.put_text("to be deleted");
    d.chord(Chord::CtrlV);
    d.chord(Chord::CtrlA);
    d.press(Key::Backspace);
    d.press(Key::Enter);  // empty draft: nothing is sent
    bed->settle();

    d.put_text("终");
    d.chord(Chord::CtrlV);
    d.press(Key::Enter);
    EXPECT_EQ(bed->messages(), (std::vector<std::vector<std::string>>{{"second 第二"}, {"终"}}));

    // With another window in front, the keys go there and the client sends nothing.
    const auto other = bed->open_windows("Notepad", "无标题 - 记事本", true, 1);
    activate(d, other[0]);
    ASSERT_EQ(d.foreground_window(), other[0]);
    d.put_text("lost");
    d.chord(Chord::CtrlV);
    d.press(Key::Enter);
    EXPECT_EQ(bed->messages().size(), 2u);
}

// A packed 2x1 24-bit DIB and a DROPFILES block naming one file.
std::vector<std::uint8_t> tiny_dib() {
    std::vector<std::uint8_t> d = {40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
                                   8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint8_t b : {0, 0, 255, 255, 0, 0, 0, 0}) d.push_back(b);  // red, blue, padding
    return d;
}

std::vector<std::uint8_t> drop_files(const std::u16string& path) {
    std::vector<std::uint8_t> d = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};  // fWide
    for (char16_t c : path + u'\0' + u'\0') { d.push_back(c & 0xFF); d.push_back(c >> 8); }
    return d;
}

TEST_P(DesktopBehaviour, PicturesAndFilesWrittenRawPasteAsSuch) {
    Desktop& d = bed->desktop();
    activate(d, bed->main_window());
    d.write_clipboard(platform::CF_DIB_FORMAT, tiny_dib());
    d.chord(Chord::CtrlV);
    d.press(Key::Enter);
    bed->settle();
    d.write_clipboard(platform::CF_HDROP_FORMAT, drop_files(u"C:\\windows\\win.ini"));
    d.chord(Chord::CtrlV);
    d.press(Key::Enter);
    EXPECT_EQ(bed->messages(), (std::vector<std::vector<std::string>>{{"[image]"}, {"[file]"}}));
}

TEST_P(DesktopBehaviour, EnumerationIsInZOrderWithClassTitleAndVisibility) {
    Desktop& d = bed->desktop();
    const auto a = bed->open_windows("QpFirst", "第一 😀", true, 1)[0];
    const auto b = bed->open_windows(kFailureClass, "", true, 1)[0];
    const auto c = bed->open_windows("QpHidden", "WXworkWindow - 企业微信", false, 1)[0];
    const auto ws = d.enum_windows();
    const long ia = index_of(ws, a), ib = index_of(ws, b), ic = index_of(ws, c);
    ASSERT_GE(ia, 0);
    ASSERT_GE(ib, 0);
    ASSERT_GE(ic, 0);
    EXPECT_LT(ib, ia) << "a window opened later lies above";
    EXPECT_EQ(ws[ia].class_name, "QpFirst");
    EXPECT_EQ(ws[ia].title, "第一 😀");
    EXPECT_TRUE(ws[ia].visible);
    EXPECT_EQ(ws[ib].class_name, kFailureClass);
    EXPECT_EQ(ws[ib].title, "");
    EXPECT_FALSE(ws[ic].visible);
    EXPECT_EQ(ws[ic].title, "WXworkWindow - 企业微信");
    EXPECT_EQ(d.window_title(a), "第一 😀");

    // Activation brings a window above the others (the calls are posted).
    activate(d, a);
    EXPECT_TRUE(eventually([&] {
        const auto after = d.enum_windows();
        return index_of(after, a) < index_of(after, b) && index_of(after, a) < index_of(after, bed->main_window());
    }, 5s));
}

TEST_P(DesktopBehaviour, PostedCloseEndsOrdinaryWindowsAndFailsForGoneOnes) {
    Desktop& d = bed->desktop();
    const auto failure = bed->open_windows(kFailureClass, "", true, 1)[0];
    d.post_close(failure);
    EXPECT_TRUE(window_gone(d, failure));
    EXPECT_THROW(d.post_close(failure), platform::DesktopError);

    // The client's main window stays when asked to close.
    d.post_close(bed->main_window());
    bed->settle();
    EXPECT_GE(index_of(d.enum_windows(), bed->main_window()), 0);
    // Activation steps on a window that is gone are errors.
    EXPECT_THROW(d.bring_window_to_top(failure), platform::DesktopError);
}

// The client is an ordinary window: a lone Alt reaching it in front opens its
// keyboard menu, which takes the keys until WM_CANCELMODE ends it.
TEST_P(DesktopBehaviour, ALoneAltOpensTheClientsMenuWhichTakesTheKeysUntilCancelled) {
    Desktop& d = bed->desktop();
    const WindowHandle main = bed->main_window();
    activate(d, main);
    ASSERT_EQ(d.foreground_window(), main);
    EXPECT_FALSE(d.in_menu_mode(main));

    d.alt_tap();
    ASSERT_TRUE(eventually([&] { return d.in_menu_mode(main); }, 5s));
    d.put_text("进了菜单");
    d.chord(Chord::CtrlV);
    d.press(Key::Enter);
    bed->settle();
    EXPECT_TRUE(bed->messages().empty());
    EXPECT_TRUE(d.in_menu_mode(main));

    d.cancel_menu_mode(main);
    ASSERT_TRUE(eventually([&] { return !d.in_menu_mode(main); }, 5s));
    d.put_text("出了菜单");
    d.chord(Chord::CtrlV);
    d.press(Key::Enter);
    EXPECT_EQ(bed->messages(), (std::vector<std::vector<std::string>>{{"出了菜单"}}));
}

// A client whose UI thread is busy answers no message; the keys that reach it
// meanwhile wait in its queue and are handled, in order, once it goes on.
TEST_P(DesktopBehaviour, AHungClientAnswersNoMessageAndHandlesItsKeysLater) {
    Desktop& d = bed->desktop();
    const WindowHandle main = bed->main_window();
    activate(d, main);
    EXPECT_TRUE(d.window_responds(main, 500ms));
    bed->hang();
    EXPECT_FALSE(d.window_responds(main, 300ms));
    d.put_text("排队的");
    d.chord(Chord::CtrlV);
    d.press(Key::Enter);
    bed->wake();
    EXPECT_TRUE(d.window_responds(main, 500ms));
    EXPECT_EQ(bed->messages(), (std::vector<std::vector<std::string>>{{"排队的"}}));
}

TEST_P(DesktopBehaviour, TheClientProcessIsListedByItsImageName) {
    const auto names = bed->desktop().process_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "WXWork.exe"), 1);
}

// Delayed rendering: the client's Ctrl+V is the read request the sender
// waits for; content nobody pastes, or that was replaced, is never read.
TEST_P(DesktopBehaviour, OfferedContentIsReadOnlyByAPaste) {
    Desktop& d = bed->desktop();
    activate(d, bed->main_window());
    const std::string text = "延迟 😀";
    const std::u16string w = u"延迟 😀";
    std::vector<std::uint8_t> bytes;
    for (char16_t c : w + u'\0') { bytes.push_back(c & 0xFF); bytes.push_back(c >> 8); }

    d.set_clipboard_reader(d.describe_window(bed->main_window()).pid);
    d.offer_clipboard(platform::CF_UNICODETEXT_FORMAT, platform::clipboard_bytes(bytes));
    EXPECT_FALSE(d.wait_offer_read(300ms)) << "nobody pasted yet";
    d.chord(Chord::CtrlV);
    EXPECT_TRUE(d.wait_offer_read(5s));
    d.press(Key::Enter);

    d.offer_clipboard(platform::CF_DIB_FORMAT, platform::clipboard_bytes(tiny_dib()));
    d.chord(Chord::CtrlV);
    EXPECT_TRUE(d.wait_offer_read(5s));
    d.press(Key::Enter);
    EXPECT_EQ(bed->messages(), (std::vector<std::vector<std::string>>{{text}, {"[image]"}}));

    // Replaced before anyone pasted it: not read, and the wait ends early.
    d.offer_clipboard(platform::CF_UNICODETEXT_FORMAT, platform::clipboard_bytes(bytes));
    d.put_text("ordinary");
    EXPECT_FALSE(d.wait_offer_read(5s));
    EXPECT_EQ(d.get_text(), "ordinary");

    // Keys that go to another window read nothing.
    const auto other = bed->open_windows("Notepad", "无标题 - 记事本", true, 1);
    activate(d, other[0]);
    d.offer_clipboard(platform::CF_UNICODETEXT_FORMAT, platform::clipboard_bytes(bytes));
    d.chord(Chord::CtrlV);
    EXPECT_FALSE(d.wait_offer_read(1s));
}

// Only the client's request hands the data over: another program's read gets
// nothing and is named, the format stays announced for the client's own
// paste, and content taken back is read by nobody.
TEST_P(DesktopBehaviour, OfferedContentGoesOnlyToTheExpectedReader) {
    Desktop& d = bed->desktop();
    const WindowHandle main = bed->main_window();
    activate(d, main);
    const auto client = d.describe_window(main);
    EXPECT_EQ(client.image, "WXWork.exe");
    EXPECT_EQ(client.class_name, "WeWorkWindow");
    std::vector<std::uint8_t> bytes;
    for (char16_t c : std::u16string(u"只给客户端") + u'\0') { bytes.push_back(c & 0xFF); bytes.push_back(c >> 8); }

    d.set_clipboard_reader(client.pid);
    d.offer_clipboard(platform::CF_UNICODETEXT_FORMAT, platform::clipboard_bytes(bytes));
    EXPECT_FALSE(bed->read_as_other()) << "another program gets nothing";
    EXPECT_FALSE(d.wait_offer_read(300ms)) << "and its read is no proof";
    EXPECT_EQ(d.refused_readers(), std::vector<std::string>{"OtherApp.exe"});
    d.chord(Chord::CtrlV);
    EXPECT_TRUE(d.wait_offer_read(5s)) << "the client's own paste still gets it";
    d.press(Key::Enter);
    EXPECT_EQ(bed->messages(), (std::vector<std::vector<std::string>>{{"只给客户端"}}));

    // Nobody is expected: not even the client gets it.
    d.set_clipboard_reader(0);
    d.offer_clipboard(platform::CF_UNICODETEXT_FORMAT, platform::clipboard_bytes(bytes));
    d.chord(Chord::CtrlV);
    EXPECT_FALSE(d.wait_offer_read(1s));
    d.press(Key::Enter);

    // Taken back: a late paste of the client reads nothing.
    d.set_clipboard_reader(client.pid);
    d.offer_clipboard(platform::CF_UNICODETEXT_FORMAT, platform::clipboard_bytes(bytes));
    d.withdraw_offer();
    d.chord(Chord::CtrlV);
    EXPECT_FALSE(d.wait_offer_read(1s));
    d.press(Key::Enter);
    EXPECT_EQ(bed->messages().size(), 1u);
}

// An ordinary session: the input desktop is the user's own, so sends may type.
// (Wine does not report the session's lock state; the desktop name decides.)
TEST_P(DesktopBehaviour, AnOrdinarySessionTakesKeys) {
    const auto facts = bed->desktop().input_desktop();
    EXPECT_NE(facts.session_locked, std::optional<bool>(true));
    ASSERT_TRUE(facts.desktop_name.has_value());
    EXPECT_EQ(*facts.desktop_name, "Default");
}

INSTANTIATE_TEST_SUITE_P(Sim, DesktopBehaviour, ::testing::Values("sim"));
INSTANTIATE_TEST_SUITE_P(Wine, DesktopBehaviour, ::testing::Values("wine"));

}  // namespace
}  // namespace qp::wine
