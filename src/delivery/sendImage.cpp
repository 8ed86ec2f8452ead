#include "delivery/sendImage.h"
#include "delivery/requestFields.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "delivery/keyTarget.h"
#include "delivery/sendOutcome.h"
#include "delivery/sendTrace.h"
#include "delivery/verifiedPaste.h"
#include "logging/logConfig.h"
#include "picture/base64.h"
#include "picture/dib.h"
#include "picture/imageCodec.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "delivery/pacing.h"
#include "platform/tempFile.h"
#include "platform/text.h"

namespace qp::delivery {
namespace fs = std::filesystem;
using picture::decode_base64;
using picture::decode_picture;
using picture::Dib;
using picture::dib_from_image_bytes;
using picture::encode_png;
using platform::desktop;

namespace {

std::string error_text(std::exception_ptr e) { return logging::exception_text(e, "未知错误"); }

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("无法写入临时文件: " + platform::path_to_utf8(path));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("无法写入临时文件: " + platform::path_to_utf8(path));
}

// The picture on the clipboard as CF_DIB (the bitmap is handed over, not
// copied); when that fails, a PNG copy of the picture, decoded once more
// from its file bytes, over the temporary file and its path as text.
void put_picture_on_clipboard(Dib&& dib, std::span<const std::uint8_t> picture, const fs::path& temp) {
    try {
        offer_data(platform::CF_DIB_FORMAT, std::move(dib));
        log::info("✅ 图片已成功复制到剪贴板 (Windows)");
        return;
    } catch (...) {
        log::info("⚠️ 剪贴板操作失败，使用备用方案: " + error_text(std::current_exception()));
    }
    write_file(temp, encode_png(decode_picture(picture)));
    offer_text(platform::path_to_utf8(temp));
    log::info("📋 图片路径已复制到剪贴板");
}

}  // namespace

std::string clean_picture_text(std::string_view text) {
    const std::string_view trimmed = platform::trim_unicode_space(text);
    std::string s(trimmed.size(), '\0');
    s.resize(static_cast<std::size_t>(std::remove_copy(trimmed.begin(), trimmed.end(), s.begin(), ' ') - s.begin()));
    if (const std::size_t n = data_uri_prefix_length(s); n > 0) {
        const std::string p = s.substr(0, n);
        std::string out;
        out.reserve(s.size());
        std::size_t from = 0;
        for (std::size_t at = s.find(p); at != std::string::npos; at = s.find(p, from)) {
            out.append(s, from, at - from);
            from = at + p.size();
        }
        out.append(s, from, std::string::npos);
        return out;
    }
    return s;
}

std::size_t data_uri_prefix_length(std::string_view text) {
    std::size_t at = 0;
    const auto skip_blanks = [&] {
        while (at < text.size() && text[at] == ' ') ++at;
    };
    const auto literal = [&](std::string_view want) {
        for (const char c : want) {
            skip_blanks();
            if (at >= text.size() || text[at] != c) return false;
            ++at;
        }
        return true;
    };
    if (!literal("data:image/")) return 0;
    constexpr std::size_t kMostTypeChars = 64;
    std::size_t type_chars = 0;
    for (;; ++at) {
        skip_blanks();
        if (at >= text.size()) return 0;
        const auto c = static_cast<unsigned char>(text[at]);
        if (!(std::isalnum(c) || c == '.' || c == '+' || c == '-')) break;
        if (++type_chars > kMostTypeChars) return 0;
    }
    if (type_chars == 0 || !literal(";base64,")) return 0;
    return at;
}

std::vector<std::uint8_t> picture_bytes_from_text(std::string_view text) {
    // The cleaning only removes what the base64 reading skips anyway (white
    // space, blanks) and the prefix. So, unless a second copy of the prefix
    // could be hidden in the data (a prefix holds ':', which base64 never
    // does), the data is decoded where it lies instead of from a cleaned copy
    // of a text that may be many megabytes long.
    const std::string_view trimmed = platform::trim_unicode_space(text);
    const std::size_t start = data_uri_prefix_length(trimmed);
    std::vector<std::uint8_t> bytes;
    if (trimmed.find(':', start) == std::string_view::npos) {
        const std::string_view data = trimmed.substr(start);
        if (data.find_first_not_of(' ') == std::string_view::npos)
            throw std::runtime_error("❌ 错误：Base64字符串为空");
        bytes = decode_base64(data);
    } else {
        const std::string cleaned = clean_picture_text(text);
        if (cleaned.empty()) throw std::runtime_error("❌ 错误：Base64字符串为空");
        bytes = decode_base64(cleaned);
    }
    if (bytes.size() < MIN_PICTURE_BYTES) throw std::runtime_error("⚠️ 警告：解码后字节数据可能不完整");
    return bytes;
}

bool base64_to_clipboard(const nlohmann::json& value, Failure* error) {
    bool ok = false;
    std::optional<fs::path> temp;
    try {
        log::info("🚀 开始图片复制到剪贴板操作...");
        try {
            if (!value.is_string())
                throw net::CodedError(net::ErrorCode::invalid_field,
                                      std::string("图片数据必须是Base64文本，收到的是") + value.type_name());
            std::vector<std::uint8_t> bytes;
            try {
                bytes = picture_bytes_from_text(value.get_ref<const std::string&>());
            } catch (const std::exception& e) {
                throw net::CodedError(net::ErrorCode::picture_invalid, e.what());
            }

            // The path is kept from the moment the file exists, so a failed
            // write cannot leave it behind.
            temp = platform::create_unique_file(fs::temp_directory_path(), "quillpost_img_", TEMP_PICTURE_EXTENSION);
            write_file(*temp, bytes);
            log::info("📁 创建临时文件: " + platform::path_to_utf8(*temp));

            // Decoding every pixel is the integrity check; it decodes
            // straight into the bitmap that goes on the clipboard.
            Dib dib;
            try {
                dib = dib_from_image_bytes(bytes);
            } catch (const std::exception& e) {
                throw net::CodedError(net::ErrorCode::picture_invalid, std::string("🖼️ 图片验证失败: ") + e.what());
            }

            log::info("🪟 检测到Windows系统");
            put_picture_on_clipboard(std::move(dib), bytes, *temp);

            fixed_pace_pause(CLIPBOARD_TO_PASTE_DELAY_S);
            if (auto r = keys_refused("Ctrl+V")) {
                if (error) *error = Failure::of(std::move(*r));
            } else {
                desktop().chord(platform::Chord::CtrlV);
                log::info("📋 已执行粘贴操作 (Ctrl+V)");
                ok = confirm_paste_read("image", error);
            }
        } catch (const std::exception& e) {
            log::info(std::string("❌ 操作失败: ") + e.what());
            std::cerr << logging::stack_text(e, "base64_to_clipboard") << std::endl;
            trace_item_failed("image", e.what());
            if (error) *error = {e.what(), failure_code(e)};
            ok = false;
        }
    } catch (...) {
        ok = false;  // the logging itself failed; the clean-up below still runs
    }

    if (temp) {
        try {
            std::error_code ec;
            if (fs::exists(*temp, ec)) {
                fs::remove(*temp);
                log::info("🗑️ 已清理临时文件: " + platform::path_to_utf8(*temp));
            }
        } catch (...) {
            try {
                log::info("⚠️ 临时文件清理失败: " + error_text(std::current_exception()));
            } catch (...) {
            }
        }
    }
    return ok;
}

SendOutcome auto_send_image(const nlohmann::json& request) {
    const auto it = request.find("img");
    if (it == request.end() || !delivery::counts_as_given(*it)) {
        log::info("❌ 错误：未提供图片数据");
        trace_item_failed("image", NOTHING_TO_SEND);
        return SendOutcome::nothing();
    }
    await_focus(IMAGE_FOCUS_DELAY_S, true);
    if (auto r = first_key_refused()) return SendOutcome::refused(std::move(*r));
    Failure error;
    if (!base64_to_clipboard(*it, &error)) {
        log::info("❌ 图片发送失败");
        return SendOutcome::nothing(error);
    }
    if (auto r = enter_refused()) return SendOutcome::refused(std::move(*r));
    desktop().press(platform::Key::Enter);
    trace_step("enter", "ok");
    log::info("📤 已发送图片 (Enter)");
    log::info("🎉 操作成功完成！");
    return SendOutcome::done();
}

}  // namespace qp::delivery
