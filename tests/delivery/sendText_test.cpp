// "sendText" through the real binary on the simulated desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "deliveryHarness.h"

using namespace qp::test;
using nlohmann::json;

namespace {

const json kSuccess = {{"status", "success"}, {"key", "sendText"}, {"result", nullptr}};
const json kNothingToSend = {{"error", "没有可发送的内容"}, {"code", "nothing_to_send"}};
const json kCopyFailed = {{"error", "执行操作失败: 复制操作失败，无法继续"}, {"code", "clipboard_failed"}};

json text_message(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(SendText, EmojiAndChineseArriveUnchangedWithTheFullLogSequence) {
    auto& h = harness();
    h.reset();
    const std::string text = "你好，世界 👋🏽 café\n第二行 ✅";
    const auto a = h.press({{"key", "sendText"}, {"text", text}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json_without_send_id(), kSuccess);
    EXPECT_EQ(h.chat_messages(), json::array({text_message(text)}));

    const std::vector<std::string> expected = {
        "⏳ 准备开始自动化操作...",
        // The line break of the text is written as an escape: one line.
        "📝 要发送的文本: 你好，世界 👋🏽 café\\n第二行 ✅",
        "⏳ 等待0.5秒确保焦点就绪...",
        "📋 尝试复制文本到剪贴板",
        "📤 复制验证成功: 剪贴板内容匹配",
        "📤 已执行粘贴操作 (Ctrl+V)",
        "✅ 整个流程执行成功！",
        "📤 已发送消息 (Enter)",
        "✅ 操作成功完成！",
    };
    auto infos = h.messages("INFO");
    // the request's own lines ("进入请求", "press 入参：...") come first
    infos.erase(infos.begin(), std::find(infos.begin(), infos.end(), expected.front()));
    EXPECT_EQ(infos, expected);
    EXPECT_EQ(h.key_count("ctrl+v"), 1);
    EXPECT_EQ(h.key_count("enter"), 1);
}

TEST(SendText, InvalidTextIsRefusedWithoutAnyKey) {
    auto& h = harness();
    // Nothing given: nothing to send. Something that is not text: the field is named.
    const std::pair<json, json> cases[] = {
        {nullptr, kNothingToSend},
        {"", kNothingToSend},
        {5, {{"error", "text 应为字符串类型，实际为 int"}, {"code", "invalid_field"}}},
        {json::array({"a"}), {{"error", "text 应为字符串类型，实际为 list"}, {"code", "invalid_field"}}},
        {json::object({{"t", "x"}}), {{"error", "text 应为字符串类型，实际为 dict"}, {"code", "invalid_field"}}},
        {true, {{"error", "text 应为字符串类型，实际为 bool"}, {"code", "invalid_field"}}},
    };
    for (const auto& [v, answer] : cases) {
        SCOPED_TRACE(v.dump());
        h.reset();
        json req = {{"key", "sendText"}};
        if (!v.is_null()) req["text"] = v;
        const auto a = h.press(req);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.json(), answer);
        const bool nothing = answer == kNothingToSend;
        EXPECT_EQ(h.count("❌ 错误：未提供有效的文本内容"), nothing ? 1 : 0);
        EXPECT_EQ(h.count("❌ 错误：" + answer.value("error", "")), nothing ? 0 : 1);
        EXPECT_EQ(h.count("⏳ 准备开始自动化操作..."), 0);
        const auto e = h.events();
        EXPECT_TRUE(std::none_of(e.begin(), e.end(), [](const std::string& x) {
            return x == "ctrl+v" || x == "enter" || x.rfind("clipboard", 0) == 0;
        })) << json(e).dump();
    }
}

TEST(SendText, PreviewIsCutAfterFiftyCodePointsNeverInsideACharacter) {
    auto& h = harness();
    struct Case {
        const char* name;
        std::string text;
        std::string preview;
    };
    const Case cases[] = {
        {"50 emoji, whole", repeat("😀", 50), repeat("😀", 50)},
        {"51 emoji, cut", repeat("😀", 51), repeat("😀", 50) + "..."},
        {"50 ASCII, whole", repeat("a", 50), repeat("a", 50)},
        {"51 Chinese, cut", repeat("中", 51), repeat("中", 50) + "..."},
        {"mixed widths", repeat("a中😀", 20), repeat("a中😀", 16) + "a中..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.reset();
        EXPECT_EQ(h.press({{"key", "sendText"}, {"text", c.text}}).status, 200);
        EXPECT_EQ(h.count("📝 要发送的文本: " + c.preview), 1);
        EXPECT_EQ(h.chat_messages(), json::array({text_message(c.text)})) << "the whole text is sent";
    }
}

TEST(SendText, BlanksAndLineBreaksAreSentAsTheyAre) {
    auto& h = harness();
    for (const std::string text : {"   ", "line one\nline two\r\n\tthree", " padded "}) {
        SCOPED_TRACE(text);
        h.reset();
        EXPECT_EQ(h.press({{"key", "sendText"}, {"text", text}}).status, 200);
        EXPECT_EQ(h.chat_messages(), json::array({text_message(text)}));
        EXPECT_EQ(h.key_count("enter"), 1);
    }
}

TEST(SendText, ReadBackNeverEqualStopsBeforePastingButStillPressesEnter) {
    auto& h = harness();
    h.reset({{"clipboard_readback_wrong", true}});
    const auto a = h.press({{"key", "sendText"}, {"text", "hello"}});
    EXPECT_EQ(a.status, 400) << "nothing was pasted";
    EXPECT_EQ(a.json(), kCopyFailed);
    EXPECT_EQ(h.messages("WARNING"), (std::vector<std::string>{"❌ 第 1 次尝试失败: 剪贴板内容不匹配",
                                                               "❌ 第 2 次尝试失败: 剪贴板内容不匹配",
                                                               "❌ 第 3 次尝试失败: 剪贴板内容不匹配"}));
    EXPECT_EQ(h.messages("ERROR"), std::vector<std::string>{"❌  复制操作失败，无法继续"});
    EXPECT_EQ(h.count("📋 尝试复制文本到剪贴板"), 3);
    EXPECT_EQ(h.key_count("ctrl+v"), 0);
    EXPECT_EQ(h.key_count("enter"), 1);
    EXPECT_EQ(h.count("📤 已发送消息 (Enter)"), 1);
    EXPECT_EQ(h.count("✅ 操作成功完成！"), 1);
    EXPECT_EQ(h.count("✅ 整个流程执行成功！"), 0);
    EXPECT_EQ(h.chat_messages(), json::array()) << "Enter on an empty input sends nothing";
}

TEST(SendText, ClipboardErrorOnEveryAttemptWaitsASecondEach) {
    auto& h = harness();
    h.reset({{"failing_clipboard_formats", {13}}});
    const long long before = h.paused_ms();
    EXPECT_EQ(h.press({{"key", "sendText"}, {"text", "hello"}}).json(), kCopyFailed);
    const auto errors = h.messages("ERROR");
    ASSERT_EQ(errors.size(), 4u) << json(errors).dump();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(errors[i].rfind("❌ 复制过程中出现错误: ", 0), 0u) << errors[i];
    EXPECT_EQ(errors[3], "❌  复制操作失败，无法继续");
    EXPECT_EQ(h.count("📋 尝试复制文本到剪贴板"), 0) << "the text was never put";
    // 0.5 s before typing, then 1 s after each failed attempt
    EXPECT_EQ(h.paused_ms() - before, 3500);
    EXPECT_EQ(h.key_count("ctrl+v"), 0);
    EXPECT_EQ(h.key_count("enter"), 1);
    EXPECT_EQ(h.count("✅ 操作成功完成！"), 1);
}

TEST(SendText, TwentyConcurrentSendsArriveAsTwentyWholeMessages) {
    auto& h = harness();
    // Each key and clipboard call takes 5 ms of real time, as on a desktop,
    // so that unserialised sends would overlap.
    h.reset({{"op_latency_ms", 5}});
    std::set<std::string> texts;
    std::vector<std::thread> threads;
    std::vector<int> statuses(20, 0);
    for (int i = 0; i < 20; ++i) {
        const std::string text = "消息 " + std::to_string(i) + " " + repeat("abcdefghij", 5 + i);
        texts.insert(text);
        threads.emplace_back([&, i, text] {
            statuses[i] = h.press({{"key", "sendText"}, {"text", text}}).status;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(statuses, std::vector<int>(20, 200));
    const json chat = h.chat_messages();
    ASSERT_EQ(chat.size(), 20u) << chat.dump();
    std::set<std::string> got;
    for (const auto& m : chat) {
        ASSERT_EQ(m.size(), 1u) << m.dump();
        ASSERT_EQ(m[0]["type"], "text");
        got.insert(m[0]["text"].get<std::string>());
    }
    EXPECT_EQ(got, texts);
    EXPECT_EQ(h.count("📤 复制验证成功: 剪贴板内容匹配"), 20);
    EXPECT_TRUE(h.messages("WARNING").empty());
}

TEST(SendText, AFailedEnterIsTheOneErrorTheCallerSees) {
    auto& h = harness();
    h.reset({{"failing_keys", {"enter"}}});
    const auto a = h.press({{"key", "sendText"}, {"text", "hello"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", "执行操作失败: SendInput failed for enter"}, {"code", "action_failed"}}));
    EXPECT_EQ(h.count("✅ 整个流程执行成功！"), 1) << "the paste went through";
    EXPECT_EQ(h.count("📤 已发送消息 (Enter)"), 0);
    const auto errors = h.messages("ERROR");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("执行sendText操作时出错: SendInput failed for enter", 0), 0u) << errors.back();
}
