// Verified pastes, the locked screen and the send journal, through the real
// binary on the simulated desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "deliveryHarness.h"
#include "testPictures.h"

using namespace qp::test;
using nlohmann::json;

namespace {

// This text and the next are compared for exact equality with the answer's error and the journal's
// error, so a new wording in the service must be repeated here.
const std::string kLocked = "工作站已锁定，无法发送";
const std::string kSecure = "安全桌面正在使用（权限提示或屏幕保护程序），无法发送";

// Asks the service anew on each call and returns a copy of the list, which therefore outlives the
// temporary answer it was taken from.
json journal() { return harness().service().get("/api/sends").json()["sends"]; }

// Finds a send by the id its answer carried in x-quillpost-send-id. An unknown id gives JSON null;
// reading a field of a const null json throws, so a test that wants a readable failure asserts
// is_object() first.
json record(const std::string& id) {
    for (const auto& s : journal())
        if (s["id"] == id) return s;
    return nullptr;
}

// The steps of a record as "name:outcome" ("paste#2:read" for pastes).
std::vector<std::string> steps_of(const json& rec) {
    std::vector<std::string> out;
    for (const auto& s : rec["steps"]) {
        std::string name = s["name"].get<std::string>();
        // Only steps tied to one piece of a send carry an item number; the others keep the bare
        // name, as in "enter:ok". The outcome may also be a program's name, as in
        // "read_by_other#1:ClipMon.exe".
        if (s.contains("item")) name += "#" + std::to_string(s["item"].get<int>());
        out.push_back(name + ":" + s["outcome"].get<std::string>());
    }
    return out;
}

// Counts events that start with the prefix: rfind with position 0 can match only at the beginning.
// So "enter" does not count "lost:enter", while "ctrl" covers each event that begins with it,
// whatever key follows.
int count_events(const std::vector<std::string>& events, const std::string& prefix) {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

std::string png_base64(int w, int h, Bytes* rgb) { return base64_encode(rgba_png(w, h, rgb)); }

// Polls the chat until it holds `n` messages (a slow client sends late).
json wait_for_messages(std::size_t n) {
    // On timeout the messages found so far are returned rather than an error raised, so the
    // caller's size check does the failing and can print them. There may also be more than `n`.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json m = harness().chat_messages();
    while (m.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m = harness().chat_messages();
    }
    return m;
}

// A send from a web page: the user allows its origin in the consent box
// (asked once per origin and service run).
HttpAnswer press_from_page(const std::string& origin, const json& request) {
    const auto port = harness().service().port();
    // The POST does not return until the consent question is answered, so it runs on a second
    // thread while this one plays the user. The lambda copies port, origin and request.
    auto answer = std::async(std::launch::async, [=] {
        return http_request(port, "POST", "/press", request.dump(), "application/json", {{"Origin", origin}});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The 20 ms wait doubles as the polling interval. If the origin was allowed earlier no
    // question opens, and the loop ends as soon as the answer is ready.
    while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        const json questions = harness().service().get("/sim/presence").json()["questions"];
        // Each open question is answered yes, whichever origin it names; the state check passes
        // over those already settled. After the deadline nothing more is answered, but get() below
        // still waits for the request to end.
        for (const auto& q : questions)
            if (q["state"] == "open")
                harness().service().post_json("/sim/question", json({{"id", q["id"]}, {"answer", true}}).dump());
    }
    return answer.get();
}

TEST(LockedScreen, NothingIsTypedAndTheAnswerSaysWhy) {
    auto& h = harness();
    struct Case {
        const char* name;
        json scene;
        std::string error;
        const char* code;
    } cases[] = {
        {"session locked", {{"session_locked", true}}, kLocked, "session_locked"},
        {"lock screen: input desktop out of reach", {{"input_desktop", nullptr}}, kLocked, "session_locked"},
        {"elevation prompt", {{"input_desktop", "Winlogon"}}, kSecure, "secure_desktop"},
        {"elevation prompt, lock state unknown",
         {{"input_desktop", "Winlogon"}, {"session_locked", nullptr}, {"elevation_prompt", true}}, kSecure,
         "secure_desktop"},
        {"screen saver", {{"input_desktop", "Screen-saver"}}, kSecure, "secure_desktop"},
    };
    const json requests[] = {
        {{"key", "sendText"}, {"text", "不该出现"}},
        {{"key", "sendMessage"}, {"text", "不该出现"}, {"imgList", {ALPHA_PNG_BASE64}}},
    };
    for (const auto& c : cases)
        for (const auto& req : requests) {
            SCOPED_TRACE(std::string(c.name) + " / " + req["key"].get<std::string>());
            h.reset(c.scene);
            const auto a = h.press(req);
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.json(), json({{"error", c.error}, {"code", c.code}}));
            const auto events = h.events();
            EXPECT_EQ(count_events(events, "ctrl"), 0) << json(events).dump();
            EXPECT_EQ(count_events(events, "enter"), 0);
            EXPECT_EQ(count_events(events, "alt"), 0) << "not even the activation's Alt";
            EXPECT_EQ(count_events(events, "clipboard"), 0);
            EXPECT_EQ(h.messages("ERROR").size(), 1u);
            const json rec = record(a.headers.at("x-quillpost-send-id"));
            ASSERT_TRUE(rec.is_object());
            EXPECT_EQ(steps_of(rec), (std::vector<std::string>{"desktop_wait:ok", "desktop_check:locked"}));
            EXPECT_EQ(rec["status"], "failed");
            EXPECT_EQ(rec["error"], c.error);
        }
    h.reset();
    EXPECT_EQ(h.press({{"key", "sendText"}, {"text", "解锁后"}}).status, 200) << "unlocked again: sends go out";
}

TEST(VerifiedPaste, APasteTheClientDoesNotReadSendsNoEnter) {
    auto& h = harness();
    // The main window is in front but its input has no focus: keys go
    // nowhere, and nobody asks for the clipboard's data.
    h.reset({{"input_focused", false}});
    auto a = h.press({{"key", "sendText"}, {"text", "没人读"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", "企业微信未接收第 1 项内容"}, {"code", "paste_not_read"}}));
    auto events = h.events();
    EXPECT_EQ(count_events(events, "lost:enter"), 0) << "no Enter was even tried: " << json(events).dump();
    EXPECT_EQ(count_events(events, "enter"), 0);
    EXPECT_EQ(count_events(events, "lost:ctrl+a"), 1) << "the input is cleared";
    const auto errors = h.messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("企业微信未接收第 1 项内容"), std::string::npos) << errors[0];
    json rec = record(a.headers.at("x-quillpost-send-id"));
    EXPECT_EQ(steps_of(rec),
              (std::vector<std::string>{"desktop_wait:ok", "desktop_check:ok", "paste#1:not_read"}));
    EXPECT_EQ(rec["status"], "failed");

    // A composite stops at the first piece: no picture is put, no Enter.
    h.reset({{"input_focused", false}});
    a = h.press({{"key", "sendMessage"}, {"text", "文字"}, {"imgList", {ALPHA_PNG_BASE64, ALPHA_PNG_BASE64}}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", "企业微信未接收第 1 项内容"}, {"code", "paste_not_read"}}));
    events = h.events();
    EXPECT_EQ(count_events(events, "clipboard:8"), 0) << json(events).dump();
    EXPECT_EQ(count_events(events, "enter"), 0);
    EXPECT_EQ(count_events(events, "lost:enter"), 0);
    EXPECT_EQ(h.service().get("/sim/state").json()["clipboard"]["size"], 2) << "the clipboard is still emptied";
    rec = record(a.headers.at("x-quillpost-send-id"));
    EXPECT_EQ(steps_of(rec), (std::vector<std::string>{"desktop_wait:ok", "desktop_check:ok", "activate:ok",
                                                       "paste#1:not_read"}));

    // A custom list names the item by its place in the list and sends
    // nothing after it.
    h.reset({{"input_focused", false}});
    a = h.press({{"key", "sendCustomizeMessage"},
                 {"customizeMessageList",
                  {{{"key", "text"}, {"value", " "}}, {{"key", "text"}, {"value", "第二项"}},
                   {{"key", "text"}, {"value", "第三项"}}}}});
    EXPECT_EQ(a.json(), json({{"error", "企业微信未接收第 2 项内容"}, {"code", "paste_not_read"}}));
    EXPECT_EQ(count_events(h.events(), "lost:ctrl+v"), 1) << "the third item is never pasted";
}

// If the service put the next picture on the clipboard before the client had read the last one,
// the late Ctrl+V would fetch the wrong picture. The three sizes differ, so a picture that is
// swapped, repeated or dropped shows up in the hashes.
TEST(VerifiedPaste, ASlowClientGetsEachPictureOnce) {
    auto& h = harness();
    // The client handles each Ctrl+V 400 ms late and reads whatever the
    // clipboard holds by then.
    h.reset({{"paste_read_delay_ms", 400}});
    Bytes rgb1, rgb2, rgb3;
    const json req = {{"key", "sendMessage"},
                      {"imgList", {png_base64(12, 10, &rgb1), png_base64(13, 11, &rgb2), png_base64(14, 12, &rgb3)}}};
    const auto a = h.press(req);
    EXPECT_EQ(a.status, 200) << a.body;
    // A 200 does not mean the chat already shows the message: this client handles its keys late,
    // so the test polls for it.
    const json m = wait_for_messages(1);
    ASSERT_EQ(m.size(), 1u) << m.dump();
    ASSERT_EQ(m[0].size(), 3u) << m.dump();
    EXPECT_EQ(m[0][0]["hash"], fnv1a64_hex(rgb1));
    EXPECT_EQ(m[0][1]["hash"], fnv1a64_hex(rgb2));
    EXPECT_EQ(m[0][2]["hash"], fnv1a64_hex(rgb3));
    const json rec = record(a.headers.at("x-quillpost-send-id"));
    // A composite send records two Enters after its last paste, where sendText records one; the
    // chat must still hold a single message.
    EXPECT_EQ(steps_of(rec), (std::vector<std::string>{"desktop_wait:ok", "desktop_check:ok", "activate:ok",
                                                       "paste#1:read", "paste#2:read", "paste#3:read", "enter:ok",
                                                       "enter:ok"}));
    EXPECT_EQ(rec["status"], "success");
    EXPECT_EQ(rec["asked"]["pictures"], 3);
}

// Serves as the answer's error when the front is lost before or after a paste. In the case under
// the paste the answer reports the unread item instead, and this text is then looked for only in
// the log.
const std::string kNotInFront = "企业微信窗口不在前台，已停止发送";

// Another program's window comes to the front: at the start of a single send
// (nothing at all is typed or put on the clipboard), between the paste and
// the Enter (no Enter anywhere), or under the paste itself (the paste is not
// read, and the clearing keys do not go to that window either).
TEST(KeysOnlyToTheClient, AnotherProgramInFrontGetsNoKey) {
    auto& h = harness();
    const json thief_after = {{"foreground_thief", {{"when", "after_paste"}}}};
    const json thief_before = {{"foreground_thief", {{"when", "before_paste"}}}};
    struct Case {
        const char* name;
        json scene;
        bool decoy_first;  // a Notepad window of another process is in front when the send starts
        json request;
        std::string error;
        std::string code;
        std::vector<std::string> tail;  // the journal's last steps
        std::string draft;              // what the client's input holds afterwards
    } cases[] = {
        {"sendText, another program in front", json::object(), true, {{"key", "sendText"}, {"text", "不该出现"}},
         kNotInFront, "not_foreground", {"desktop_check:ok", "foreground:other_window"}, ""},
        {"sendImage, another program in front", json::object(), true,
         {{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}}, kNotInFront, "not_foreground", {"desktop_check:ok", "foreground:other_window"}, ""},
        {"sendText, front taken after the paste", thief_after, false, {{"key", "sendText"}, {"text", "留在草稿"}},
         kNotInFront, "not_foreground", {"paste#1:read", "foreground:other_window"}, "留在草稿"},
        {"sendMessage, front taken after the paste", thief_after, false,
         {{"key", "sendMessage"}, {"text", "组合"}}, kNotInFront, "not_foreground", {"paste#1:read", "foreground:other_window"}, "组合"},
        {"sendMessage, front taken under the paste", thief_before, false,
         {{"key", "sendMessage"}, {"text", "没读到"}}, "企业微信未接收第 1 项内容", "paste_not_read",
         {"paste#1:not_read", "foreground:other_window"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.reset(c.scene);
        if (c.decoy_first) {
            const json w = h.service()
                               .post_json("/sim/windows", json({{"class", "Notepad"}, {"title", "无标题 - 记事本"},
                                                                {"process", "notepad.exe"}})
                                                              .dump())
                               .json();
            h.service().post_json("/sim/focus", json({{"handle", w["handles"][0]}}).dump());
        }
        const auto a = h.press(c.request);
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.json(), json({{"error", c.error}, {"code", c.code}}));
        const auto events = h.events();
        const bool under_paste = c.scene == thief_before;
        EXPECT_EQ(count_events(events, "lost:"), under_paste ? 1 : 0)
            << "only the paste the other window took: " << json(events).dump();
        EXPECT_EQ(count_events(events, "enter"), 0);
        if (c.decoy_first) EXPECT_EQ(count_events(events, "clipboard"), 0) << "nothing put on the clipboard";
        EXPECT_TRUE(h.chat_messages().empty());
        const json draft = h.service().get("/sim/chat").json()["draft"];
        EXPECT_EQ(draft.empty() ? std::string() : draft[0]["text"].get<std::string>(), c.draft);
        const auto errors = h.messages("ERROR");
        const auto named = std::count_if(errors.begin(), errors.end(), [](const std::string& e) {
            return e.find(kNotInFront) != std::string::npos && e.find("类名 Notepad") != std::string::npos &&
                   e.find("标题 无标题 - 记事本") != std::string::npos && e.find("进程 notepad.exe") != std::string::npos;
        });
        EXPECT_EQ(named, 1) << json(errors).dump();
        const auto steps = steps_of(record(a.headers.at("x-quillpost-send-id")));
        ASSERT_GE(steps.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(steps.end() - static_cast<long>(c.tail.size()), steps.end()), c.tail);
    }
    // A send with the client in front goes out as before.
    h.reset();
    EXPECT_EQ(h.press({{"key", "sendText"}, {"text", "客户端在前"}}).status, 200);
}

// A program that reads every clipboard change is no proof that the client
// took the paste: it gets nothing, is named in the journal, and the client's
// own read (also through a helper process of its own) still arrives.
TEST(ClipboardReaders, OnlyTheClientsReadCounts) {
    auto& h = harness();
    // Both monitors watch the clipboard; they differ only in whether they respect the formats that
    // ask such programs to keep out. The polite one must leave no read_by_other step at all.
    const json eager = {{"image", "ClipMon.exe"}, {"honours_exclusion", false}};
    const json polite = {{"image", "ClipMon.exe"}, {"honours_exclusion", true}};
    struct Case {
        const char* name;
        json scene;
        json request;
        int status;
        // A foreign read is journaled ahead of the paste's own outcome for the same item. In the
        // first case the monitor reads item 1, the unfocused client does not, and the send still
        // ends as not_read with a 400.
        std::vector<std::string> steps_after_check;
        std::size_t messages;
    } cases[] = {
        {"eager monitor, client input without focus", {{"clipboard_monitor", eager}, {"input_focused", false}},
         {{"key", "sendText"}, {"text", "没人读"}}, 400, {"read_by_other#1:ClipMon.exe", "paste#1:not_read"}, 0},
        {"eager monitor, sendText", {{"clipboard_monitor", eager}}, {{"key", "sendText"}, {"text", "照常"}}, 200,
         {"read_by_other#1:ClipMon.exe", "paste#1:read", "enter:ok"}, 1},
        {"eager monitor, sendImage", {{"clipboard_monitor", eager}}, {{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}},
         200, {"read_by_other#1:ClipMon.exe", "paste#1:read", "enter:ok"}, 1},
        {"eager monitor, sendMessage", {{"clipboard_monitor", eager}},
         {{"key", "sendMessage"}, {"text", "文"}, {"imgList", {ALPHA_PNG_BASE64}}}, 200,
         {"activate:ok", "read_by_other#1:ClipMon.exe", "paste#1:read", "read_by_other#2:ClipMon.exe", "paste#2:read",
          "enter:ok", "enter:ok"},
         1},
        {"monitor that honours the exclusion formats", {{"clipboard_monitor", polite}},
         {{"key", "sendText"}, {"text", "照常"}}, 200, {"paste#1:read", "enter:ok"}, 1},
        {"client reading through its helper process", {{"client_reader", "helper"}},
         {{"key", "sendText"}, {"text", "助手进程"}}, 200, {"paste#1:read", "enter:ok"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.reset(c.scene);
        const auto a = h.press(c.request);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(h.chat_messages().size(), c.messages);
        if (c.status != 200) EXPECT_EQ(count_events(h.events(), "enter"), 0);
        auto steps = steps_of(record(a.headers.at("x-quillpost-send-id")));
        // Cuts the list through desktop_check:ok, so {desktop_wait:ok, desktop_check:ok,
        // paste#1:read, enter:ok} leaves the last two steps to compare.
        steps.erase(steps.begin(), std::find(steps.begin(), steps.end(), "desktop_check:ok") + 1);
        EXPECT_EQ(steps, c.steps_after_check);
    }
}

// A paste refused after 5 s is taken back: a read that comes later, by the
// client itself, gets nothing.
TEST(ClipboardReaders, ALateReadAfterARefusalGetsNothing) {
    auto& h = harness();
    h.reset({{"input_focused", false}});
    const auto a = h.press({{"key", "sendText"}, {"text", "迟到的读取"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(h.service().get("/sim/state").json()["clipboard"].is_null()) << "withdrawn";
    // The late read is made in the client's own name, so it comes back empty because the content
    // was withdrawn, not because the reader is a stranger.
    const json late = h.service().post_json("/sim/read_clipboard", json({{"process", "WXWork.exe"}}).dump()).json();
    EXPECT_EQ(late["got"], false);
    EXPECT_EQ(count_events(h.events(), "withdrawn"), 1);
}

TEST(SendJournal, ShowsEachSendWithItsCallerAndOnlyAShortPreview) {
    auto& h = harness();
    h.reset();
    const std::string secret_tail = "——后面的内容不应出现在记录里";
    // 30 characters come before the tail, and each takes 3 bytes in UTF-8. The preview expected
    // below is therefore the first 90 bytes, cut exactly at a character boundary, while
    // text_length counts characters: 30 + 15 = 45.
    const std::string text = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十" + secret_tail;
    // The origin is given in mixed case on purpose: the journal must show it in lower case, as the
    // caller check below expects.
    const auto from_page = press_from_page("HTTP://CRM.Example:8080", {{"key", "sendText"}, {"text", text}});
    ASSERT_EQ(from_page.status, 200) << from_page.body;
    const auto local = h.press({{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}});
    ASSERT_EQ(local.status, 200);
    // Keys are case-sensitive: "SendText" is not "sendText", so it is no desktop action and its
    // answer carries no send id.
    const auto unsupported = h.press({{"key", "SendText"}});
    EXPECT_EQ(unsupported.headers.count("x-quillpost-send-id"), 0u) << "only desktop actions are journaled";

    // Other pages cannot read what was sent; the service's own page can.
    const auto port = h.service().port();
    // This is the origin that was just allowed to send. Consent to send does not extend to reading
    // the journal, and the refusal's body must not leak the text either.
    const auto foreign = http_request(port, "GET", "/api/sends", "", "", {{"Origin", "http://crm.example:8080"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body.find("一二三"), std::string::npos);
    const auto own = http_request(port, "GET", "/api/sends", "", "",
                                  {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    EXPECT_EQ(own.status, 200);

    const auto answer = h.service().get("/api/sends");
    EXPECT_EQ(answer.body.find("后面的内容"), std::string::npos);
    const json sends = answer.json()["sends"];
    // At least two rather than exactly two, so entries of earlier sends do no harm; the two of
    // this test are then found by position, the last one sent coming first.
    ASSERT_GE(sends.size(), 2u);
    EXPECT_EQ(sends[0]["id"], local.headers.at("x-quillpost-send-id")) << "newest first";
    EXPECT_EQ(sends[1]["id"], from_page.headers.at("x-quillpost-send-id"));
    EXPECT_NE(sends[0]["id"], sends[1]["id"]);

    EXPECT_EQ(sends[1]["key"], "sendText");
    EXPECT_EQ(sends[1]["caller"], "http://crm.example:8080") << "the origin the user allowed";
    EXPECT_EQ(sends[1]["asked"], json({{"text_length", 30 + 15}, {"text_preview", text.substr(0, 90)},
                                      {"pictures", 0}, {"files", 0}}));
    EXPECT_EQ(steps_of(sends[1]), (std::vector<std::string>{"desktop_wait:ok", "desktop_check:ok", "paste#1:read",
                                                           "enter:ok"}));
    EXPECT_EQ(sends[1]["status"], "success");
    EXPECT_TRUE(sends[1]["error"].is_null());

    EXPECT_EQ(sends[0]["caller"], "local");
    EXPECT_EQ(sends[0]["asked"]["pictures"], 1);
    EXPECT_EQ(steps_of(sends[0]), (std::vector<std::string>{"desktop_wait:ok", "desktop_check:ok", "paste#1:read",
                                                           "enter:ok"}));
    for (const auto& s : {sends[0], sends[1]}) {
        EXPECT_TRUE(s["started"].is_string());
        EXPECT_GE(s["duration_ms"].get<long long>(), 0);
        long long last = 0;
        for (const auto& step : s["steps"]) {
            // Times may be equal, since two steps can fall in the same millisecond, but they may
            // not go backwards. Starting from 0 also rules out a negative first time.
            EXPECT_GE(step["at_ms"].get<long long>(), last) << "steps in order of time";
            last = step["at_ms"].get<long long>();
        }
    }
}

}  // namespace
