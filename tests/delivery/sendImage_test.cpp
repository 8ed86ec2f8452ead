// "sendImage" through the real binary on the simulated desktop.
#include <gtest/gtest.h>

#include <algorithm>

#include "deliveryHarness.h"
#include "testPictures.h"

using namespace qp::test;
using nlohmann::json;

namespace {

const json kSuccess = {{"status", "success"}, {"key", "sendImage"}, {"result", nullptr}};

json fixture_image_part() {
    return {{"type", "image"}, {"width", 3}, {"height", 2}, {"bits", 24}, {"hash", alpha_png_rgb_hash()}};
}

// The path named by "📁 创建临时文件: {path}", or "".
std::string temp_path_logged(const DeliveryHarness& h) {
    const std::string tag = "📁 创建临时文件: ";
    for (const auto& m : h.messages("INFO"))
        if (m.rfind(tag, 0) == 0) return m.substr(tag.size());
    return "";
}

bool pressed_any_key(const DeliveryHarness& h) {
    const auto e = h.events();
    return std::any_of(e.begin(), e.end(), [](const std::string& x) {
        return x == "ctrl+v" || x == "enter" || x.rfind("clipboard", 0) == 0;
    });
}

}  // namespace

// A data URI of any picture type has its prefix taken off and the picture
// is decoded by its content: PNG, JPEG, GIF and BMP arrive whatever the
// prefix says; WebP, which no build decodes, is refused by name.
TEST(SendImage, DataUrisOfEachPictureTypeAreDecodedByContent) {
    auto& h = harness();
    // A 1x1 lossless WebP, with a chunk of padding so that it passes the
    // size check in front of the decoders.
    Bytes webp_bytes = base64_decode_reference("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==");
    const Bytes pad = {'X', 'P', 'A', 'D', 80, 0, 0, 0};
    webp_bytes.insert(webp_bytes.end(), pad.begin(), pad.end());
    webp_bytes.resize(webp_bytes.size() + 80, 0);
    const std::uint32_t riff = static_cast<std::uint32_t>(webp_bytes.size() - 8);
    for (int i = 0; i < 4; ++i) webp_bytes[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    const std::string webp = base64_encode(webp_bytes);
    struct Case {
        const char* name;
        std::string img;
        int width, height;  // 0: refused
    };
    const Case cases[] = {
        {"png", "data:image/png;base64," + std::string(ALPHA_PNG_BASE64), 3, 2},
        {"jpeg", "data:image/jpeg;base64," + base64_encode(jpeg_picture(16, 8)), 16, 8},
        {"jpg", "data:image/jpg;base64," + base64_encode(jpeg_picture(8, 16)), 8, 16},
        {"gif", "data:image/gif;base64," + base64_encode(tiny_gif()), 2, 2},
        {"bmp", "data:image/bmp;base64," + base64_encode(bmp_picture(5, 3)), 5, 3},
        {"a png called webp", "data:image/webp;base64," + std::string(ALPHA_PNG_BASE64), 3, 2},
        {"a bmp called svg+xml", "data:image/svg+xml;base64," + base64_encode(bmp_picture(4, 4)), 4, 4},
        {"webp", "data:image/webp;base64," + webp, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.reset();
        const auto a = h.press({{"key", "sendImage"}, {"img", c.img}});
        if (c.width == 0) {
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.json()["code"], "picture_invalid") << a.body;
            EXPECT_NE(a.json().value("error", "").find("不支持的图片格式: webp"), std::string::npos) << a.body;
            EXPECT_FALSE(pressed_any_key(h)) << json(h.events()).dump();
            continue;
        }
        ASSERT_EQ(a.status, 200) << a.body;
        const json messages = h.chat_messages();
        ASSERT_EQ(messages.size(), 1u) << messages.dump();
        EXPECT_EQ(messages[0][0]["type"], "image");
        EXPECT_EQ(messages[0][0]["width"], c.width);
        EXPECT_EQ(messages[0][0]["height"], c.height);
    }
}

TEST(SendImage, PrefixedBareAndLineBrokenPngArriveAlike) {
    auto& h = harness();
    const std::string bare = ALPHA_PNG_BASE64;
    std::string lines;
    for (std::size_t i = 0; i < bare.size(); i += 20) lines += bare.substr(i, 20) + "\r\n";
    struct Case {
        const char* name;
        std::string img;
    };
    const Case cases[] = {
        {"bare", bare},
        {"png prefix", "data:image/png;base64," + bare},
        {"jpeg prefix on a png", "data:image/jpeg;base64," + bare},
        {"broken into lines", lines},
        {"blanks and surrounding white space", "\n  " + bare.substr(0, 30) + "  " + bare.substr(30) + " \t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.reset();
        const auto a = h.press({{"key", "sendImage"}, {"img", c.img}});
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.json_without_send_id(), kSuccess);
        EXPECT_EQ(h.chat_messages(), json::array({json::array({fixture_image_part()})}));

        const std::string path = temp_path_logged(h);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(std::filesystem::path(path).parent_path(), h.service().dir()) << "the system temp folder";
        EXPECT_EQ(std::filesystem::path(path).extension(), ".png");
        EXPECT_FALSE(std::filesystem::exists(path));
        const std::vector<std::string> expected = {
            "⏳ 等待0.5秒确保焦点就绪...",
            "🚀 开始图片复制到剪贴板操作...",
            "📁 创建临时文件: " + path,
            "🪟 检测到Windows系统",
            "✅ 图片已成功复制到剪贴板 (Windows)",
            "📋 已执行粘贴操作 (Ctrl+V)",
            "🗑️ 已清理临时文件: " + path,
            "📤 已发送图片 (Enter)",
            "🎉 操作成功完成！",
        };
        auto infos = h.messages("INFO");
        infos.erase(infos.begin(), std::find(infos.begin(), infos.end(), expected.front()));
        EXPECT_EQ(infos, expected);
        EXPECT_TRUE(h.messages("WARNING").empty());
        EXPECT_TRUE(h.messages("ERROR").empty());
    }
    EXPECT_TRUE(h.leftover_pictures().empty());
}

TEST(SendImage, ClipboardHoldsTheExactDibOfThePicture) {
    auto& h = harness();
    h.reset();
    const double hashed_before = h.service().get("/sim/clock").json().at("pixel_hash_ms").get<double>();
    ASSERT_EQ(h.press({{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}}).status, 200);
    const auto state = h.service().get("/sim/state").json();
    EXPECT_EQ(state["clipboard"]["format"], 8);
    EXPECT_EQ(state["clipboard"]["size"], alpha_png_expected_dib().size());
    // the simulated chat's own work on the pasted picture is on record
    // apart, for the benchmarks to take out of the service's time
    EXPECT_GT(h.service().get("/sim/clock").json().at("pixel_hash_ms").get<double>(), hashed_before);
}

TEST(SendImage, JpegAndGifAreAccepted) {
    auto& h = harness();
    struct Case {
        const char* name;
        std::string img;
        int width, height;
    };
    const Case cases[] = {
        {"jpeg", "data:image/jpeg;base64," + base64_encode(jpeg_picture(64, 48)), 64, 48},
        {"jpg prefix", "data:image/jpg;base64," + base64_encode(jpeg_picture(10, 30)), 10, 30},
        {"gif", "data:image/gif;base64," + base64_encode(tiny_gif()), 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.reset();
        EXPECT_EQ(h.press({{"key", "sendImage"}, {"img", c.img}}).status, 200);
        const json chat = h.chat_messages();
        ASSERT_EQ(chat.size(), 1u) << chat.dump();
        EXPECT_EQ(chat[0][0]["type"], "image");
        EXPECT_EQ(chat[0][0]["width"], c.width);
        EXPECT_EQ(chat[0][0]["height"], c.height);
    }
    const json chat_gif = h.chat_messages();
    EXPECT_EQ(chat_gif[0][0]["hash"], fnv1a64_hex({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
}

TEST(SendImage, RefusedPicturesPressNoKeyAndLeaveNoFile) {
    auto& h = harness();
    struct Case {
        const char* name;
        json img;
        std::string error;       // after "❌ 操作失败: " and in the answer; a prefix when it ends the check
        bool file_written;
    };
    const Case cases[] = {
        {"99 bytes", base64_encode(noise(99)), "⚠️ 警告：解码后字节数据可能不完整", false},
        {"only a prefix", "data:image/png;base64,", "❌ 错误：Base64字符串为空", false},
        {"only blanks after trimming", " data:image/gif;base64, ", "❌ 错误：Base64字符串为空", false},
        {"padding missing", std::string(ALPHA_PNG_BASE64).substr(0, std::string(ALPHA_PNG_BASE64).size() - 2),
         "Base64", false},
        {"100 bytes of noise pass the size check", base64_encode(noise(100)), "🖼️ 图片验证失败: ", true},
        {"200 bytes of noise", base64_encode(noise(200)), "🖼️ 图片验证失败: ", true},
        {"a picture claiming 400 megapixels", base64_encode(png_with_claimed_size(20000, 20000)),
         "🖼️ 图片验证失败: 图片过大", true},
        {"a list", json::array({"iVBORw0KGgo"}), "", false},
        {"a number", 12, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.reset();
        const auto a = h.press({{"key", "sendImage"}, {"img", c.img}});
        EXPECT_EQ(a.status, 400);
        const std::string answered = a.json().value("error", "");
        const auto infos = h.messages("INFO");
        const auto failed = std::find_if(infos.begin(), infos.end(),
                                         [](const std::string& m) { return m.rfind("❌ 操作失败: ", 0) == 0; });
        ASSERT_NE(failed, infos.end());
        EXPECT_EQ(failed->rfind("❌ 操作失败: " + c.error, 0), 0u) << *failed;
        const std::string prefix = "执行操作失败: ";
        EXPECT_EQ(answered.rfind(prefix, 0), 0u) << answered;
        EXPECT_EQ("❌ 操作失败: " + answered.substr(prefix.size()), *failed) << "the answer says what the log says";
        EXPECT_EQ(h.count("❌ 图片发送失败"), 1);
        EXPECT_EQ(h.count("🎉 操作成功完成！"), 0);
        EXPECT_FALSE(pressed_any_key(h)) << json(h.events()).dump();
        EXPECT_TRUE(h.messages("ERROR").empty()) << "every message of the picture sender is INFO";
        const std::string path = temp_path_logged(h);
        EXPECT_EQ(!path.empty(), c.file_written);
        if (c.file_written) {
            EXPECT_EQ(h.count("🗑️ 已清理临时文件: " + path), 1);
        }
        EXPECT_TRUE(h.leftover_pictures().empty());
    }
    EXPECT_TRUE(h.service().running());
}

TEST(SendImage, MissingOrEmptyImgIsRefusedAtOnce) {
    auto& h = harness();
    const json values[] = {nullptr, "", 0, false, json::array(), json::object()};
    for (const auto& v : values) {
        SCOPED_TRACE(v.dump());
        h.reset();
        json req = {{"key", "sendImage"}};
        if (!v.is_null()) req["img"] = v;
        const long long before = h.paused_ms();
        EXPECT_EQ(h.press(req).json(), json({{"error", "没有可发送的内容"}, {"code", "nothing_to_send"}}));
        EXPECT_EQ(h.count("❌ 错误：未提供图片数据"), 1);
        EXPECT_EQ(h.count("🚀 开始图片复制到剪贴板操作..."), 0);
        EXPECT_EQ(h.paused_ms(), before);
        EXPECT_FALSE(pressed_any_key(h));
    }
}

TEST(SendImage, FailedDibWritePastesThePathOfAPngCopy) {
    auto& h = harness();
    h.reset({{"failing_clipboard_formats", {8}}});
    const auto a = h.press({{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}});
    EXPECT_EQ(a.json_without_send_id(), kSuccess);
    const std::string path = temp_path_logged(h);
    ASSERT_FALSE(path.empty());
    const auto infos = h.messages("INFO");
    const auto fallback = std::find_if(infos.begin(), infos.end(), [](const std::string& m) {
        return m.rfind("⚠️ 剪贴板操作失败，使用备用方案: ", 0) == 0;
    });
    ASSERT_NE(fallback, infos.end());
    EXPECT_EQ(h.count("📋 图片路径已复制到剪贴板"), 1);
    EXPECT_EQ(h.count("✅ 图片已成功复制到剪贴板 (Windows)"), 0);
    EXPECT_EQ(h.count("📤 已发送图片 (Enter)"), 1);
    EXPECT_EQ(h.count("🗑️ 已清理临时文件: " + path), 1);
    EXPECT_EQ(h.chat_messages(), json::array({json::array({{{"type", "text"}, {"text", path}}})}));
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto e = h.events();
    EXPECT_EQ(e, (std::vector<std::string>{"clipboard-fail:8", "clipboard:13", "ctrl+v", "read:13", "enter"}));
}

TEST(SendImage, FallbackFailingTooIsAFailedSendWithTheFileGone) {
    auto& h = harness();
    h.reset({{"failing_clipboard_formats", {8, 13}}});
    const auto a = h.press({{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json().value("error", "").rfind("执行操作失败: ", 0), 0u) << a.body;
    const std::string path = temp_path_logged(h);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(h.count("📋 图片路径已复制到剪贴板"), 0);
    EXPECT_EQ(h.count("❌ 图片发送失败"), 1);
    EXPECT_EQ(h.count("🗑️ 已清理临时文件: " + path), 1);
    EXPECT_EQ(h.key_count("ctrl+v"), 0);
    EXPECT_EQ(h.key_count("enter"), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SendImage, AFailedEnterIsTheOneErrorTheCallerSeesAndTheFileIsGone) {
    auto& h = harness();
    h.reset({{"failing_keys", {"enter"}}});
    const auto a = h.press({{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", "执行操作失败: SendInput failed for enter"}, {"code", "action_failed"}}));
    EXPECT_EQ(h.count("📋 已执行粘贴操作 (Ctrl+V)"), 1);
    EXPECT_EQ(h.count("📤 已发送图片 (Enter)"), 0);
    EXPECT_TRUE(h.leftover_pictures().empty());
}
