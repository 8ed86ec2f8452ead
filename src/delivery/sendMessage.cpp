#include "delivery/sendMessage.h"

#include <optional>

#include "delivery/requestFields.h"
#include "delivery/sendFile.h"
#include "delivery/sendImage.h"
#include "delivery/keyTarget.h"
#include "delivery/typingGuard.h"
#include "delivery/sendText.h"
#include "delivery/sendTrace.h"
#include "logging/logConfig.h"
#include "platform/desktop.h"
#include "delivery/pacing.h"
#include "wecom/closeQywxFail.h"
#include "wecom/openQywx.h"
#include "platform/text.h"

namespace qp::delivery {
using platform::desktop;
using nlohmann::json;

// The result is used only in log and error texts. Signed and unsigned integers share one name, so
// 5 and -5 both give "int"; kinds without a case, such as binary values, fall back to the
// library's own name.
std::string json_type_name(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "NoneType";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "int";
        case json::value_t::number_float: return "float";
        case json::value_t::string: return "str";
        case json::value_t::array: return "list";
        case json::value_t::object: return "dict";
        default: return j.type_name();
    }
}

bool is_blank(std::string_view s) { return platform::is_unicode_blank(s); }

namespace {

// The type test must come first, because get_ref throws on a value that is not a string.
bool non_blank_string(const json& j) { return j.is_string() && !is_blank(j.get_ref<const std::string&>()); }

// An explicit null counts as missing. A true result also permits request[key] later: on a const
// json that operator requires the key to exist.
bool present(const json& request, const char* key) {
    const auto it = request.find(key);
    return it != request.end() && !it->is_null();
}

// Closes failure windows and brings WeCom forward; an error (as logged) ends
// the action.
std::optional<Failure> common_start(const json& request) {
    wecom::close_wechat_work_windows();
    wecom::Activation activation;
    try {
        activation = wecom::activate_wechat_work();
    } catch (const wecom::MenuStuck& e) {
        // A menu of the client that would not close: the answer says so.
        throw net::CodedError(net::ErrorCode::menu_stuck, e.what());
    }
    if (activation != wecom::Activation::ok) {
        trace_step("activate", "failed");
        const std::string why = "尝试通过窗口标题前置失败，可以尝试其他方法。";
        log::info(why);
        // The answer names the cause: no client, a client that does not
        // answer; else the activation's own text.
        const auto refused = [](net::ErrorCode code, const char* text) { return Failure::of({text, code}); };
        switch (activation) {
            case wecom::Activation::not_running:
                return refused(net::ErrorCode::client_not_running, wecom::CLIENT_NOT_RUNNING_MESSAGE);
            case wecom::Activation::hung: return refused(net::ErrorCode::client_hung, wecom::CLIENT_HUNG_MESSAGE);
            case wecom::Activation::no_window: return Failure{why, net::ErrorCode::client_hidden};
            default: return Failure{why, net::ErrorCode::not_foreground};
        }
    }
    trace_step("activate", "ok");
    // The window just checked to be in front: every key of this send goes to it.
    if (auto* trace = current_trace()) trace->set_client_window(desktop().foreground_window());
    log::info("窗口操作成功");
    if (!request.is_object()) {
        log::info("❌ 错误：输入数据必须是字典类型");
        return Failure{"输入数据必须是字典类型", net::ErrorCode::invalid_field};
    }
    return std::nullopt;
}

// What a composite reports once its sequence ended, with the refusal that
// stopped it, if any.
SendOutcome outcome_of(bool pasted_any, std::vector<FailedItem> failed, std::optional<Refusal> refused) {
    SendOutcome o;
    if (pasted_any) o = {true, {}, std::move(failed)};
    else if (failed.empty() || failed.front().error == NOTHING_TO_SEND) o = SendOutcome::nothing();
    else o = SendOutcome::nothing(Failure{failed.front().error, failed.front().code});
    o.refusal = std::move(refused);
    return o;
}

// The sender a custom item goes to ("text", "img", "url"); empty for an item
// the list skips.
std::string custom_item_kind(const json& item) {
    // Both keys must be proven present before the const operator[] below. Only string values are
    // tested for blankness, so a "text" item whose value is null still yields "text" and is left
    // to that sender to judge.
    if (!item.is_object() || !item.contains("key") || !item.contains("value")) return {};
    const json& value = item["value"];
    if (value.is_string() && is_blank(value.get_ref<const std::string&>())) return {};
    const json& key = item["key"];
    if (!key.is_string()) return {};
    const std::string& k = key.get_ref<const std::string&>();
    return k == "text" || k == "img" || k == "url" ? k : std::string();
}

}  // namespace

namespace {

// A missing field or one that is not an array counts as 0, matching the loops, which do not walk
// such a field either.
std::size_t list_size(const json& request, const char* field) {
    const auto it = request.find(field);
    return it != request.end() && it->is_array() ? it->size() : 0;
}

// Refused before anything is downloaded: each entry may cost a download of
// up to 1 GB and a paste.
void check_item_count(std::size_t n) {
    if (n > MAX_COMPOSITE_ITEMS) {
        log::warning("内容过多（" + std::to_string(n) + " 项），已拒绝: 最多 " + std::to_string(MAX_COMPOSITE_ITEMS) + " 项");
        throw RequestRefused(net::ErrorCode::too_many_items, "内容过多: 最多 " + std::to_string(MAX_COMPOSITE_ITEMS) + " 项");
    }
}

}  // namespace

// Pictures count towards the limit together with files although they need no download here, since
// each costs a paste.
PreparedDownloads prepare_send_message(const json& request) {
    PreparedDownloads p;
    if (!request.is_object()) return p;
    check_item_count(list_size(request, "imgList") + list_size(request, "urlList"));
    const auto urls = request.find("urlList");
    if (urls == request.end() || !urls->is_array()) return p;
    // Uses the same blank test and order as the file loop in auto_send_message, because take only
    // hands out the next queued download when its URL matches. A failed download is queued as
    // well, so its error surfaces at its paste.
    for (const auto& url : *urls)
        if (non_blank_string(url)) p.add(fetch_download(url.get<std::string>()));
    return p;
}

PreparedDownloads prepare_send_customize_message(const json& request) {
    PreparedDownloads p;
    if (!request.is_object()) return p;
    const auto list = request.find("customizeMessageList");
    if (list == request.end() || !list->is_array()) return p;
    // Counts every entry, including those the loop below skips.
    check_item_count(list->size());
    for (const auto& item : *list) {
        if (!item.is_object() || !item.contains("key") || !item.contains("value")) continue;
        const json& key = item["key"];
        const json& value = item["value"];
        if (!key.is_string() || key.get_ref<const std::string&>() != "url") continue;
        if (value.is_string() && is_blank(value.get_ref<const std::string&>())) continue;
        // A value that is not a string is fetched under its JSON text, so the number 12 becomes
        // the URL "12".
        if (counts_as_given(value)) p.add(fetch_download(url_text(value)));
    }
    return p;
}

SendOutcome auto_send_message(const json& request, PreparedDownloads* prepared) {
    if (auto why = common_start(request)) return SendOutcome::nothing(std::move(*why));

    const bool has_text = present(request, "text");
    bool has_images = present(request, "imgList");
    bool has_urls = present(request, "urlList");
    if (!has_text && !has_images && !has_urls) {
        log::info("⚠️ 警告：未提供文本或图片内容");
        return SendOutcome::nothing();
    }
    if (has_images && !request["imgList"].is_array()) {
        log::info("❌ 错误：imgList 应为列表类型，实际为 " + json_type_name(request["imgList"]));
        has_images = false;
    }
    if (has_urls && !request["urlList"].is_array()) {
        log::info("❌ 错误：url_list 应为列表类型，实际为 " + json_type_name(request["urlList"]));
        has_urls = false;
    }

    log::info("⏳ 准备开始消息发送流程...");
    await_focus(MESSAGE_FOCUS_DELAY_S, false);
    if (auto r = typing_refusal()) return SendOutcome::refused(std::move(*r));
    // Another window came to the front: nothing more is typed.
    if (auto r = clear_chat_window()) return SendOutcome::refused(std::move(*r));

    // `sent`: Enter goes out (a text counts even when its copy failed);
    // `pasted_any`: something reached the input; `refused`: the check that
    // stopped the send (nothing more is typed).
    bool sent = false, pasted_any = false;
    std::vector<FailedItem> failed;
    std::optional<Refusal> refused;
    Failure error;
    // An item that did not reach the input; its refusal stops the send.
    const auto item_failed = [&](std::string item) {
        failed.push_back({std::move(item), error.text, error.code});
        if (error.refusal && !refused) refused = error.refusal;
    };
    if (has_text) {
        const json& text = request["text"];
        if (non_blank_string(text)) {
            const std::string& t = text.get_ref<const std::string&>();
            log::info("📝 准备发送文本消息: " + text_preview(t));
            error = {};
            if (text_to_clipboard(t, &error)) pasted_any = true;
            else item_failed("text");
            sent = true;
            if (refused) has_images = has_urls = false;  // WeCom did not take it: type nothing more
        } else {
            log::info("⚠️ 警告：提供的文本内容无效");
        }
    }

    if (has_images) {
        const json& images = request["imgList"];
        const std::string count = std::to_string(images.size());
        log::info("🖼️ 准备发送 " + count + " 张图片");
        std::size_t index = 0;
        for (const auto& img : images) {
            const std::string i = std::to_string(++index);
            if (!non_blank_string(img)) {
                log::info("⚠️ 警告：第 " + i + " 张图片数据无效，跳过");
                continue;
            }
            log::info("🖼️ 正在发送第 " + i + "/" + count + " 张图片...");
            // base64_to_clipboard returns once WeCom read the picture (or the
            // send was refused), so the next one cannot replace it early.
            error = {};
            if (base64_to_clipboard(img, &error)) {
                sent = pasted_any = true;
            } else {
                log::info("❌ 第 " + i + " 张图片发送失败");
                item_failed("imgList[" + std::to_string(index - 1) + "]");
            }
            if (refused) {
                has_urls = false;
                break;
            }
        }
    }

    if (has_urls) {
        const json& urls = request["urlList"];
        const std::string count = std::to_string(urls.size());
        log::info("🖼️ 准备发送 " + count + " 个文件");
        std::size_t index = 0;
        for (const auto& url : urls) {
            const std::string i = std::to_string(++index);
            if (!non_blank_string(url)) {
                log::info("⚠️ 警告：第 " + i + " 个文件数据无效，跳过");
                continue;
            }
            log::info("🖼️ 正在发送第 " + i + "/" + count + " 个文件...");
            error = {};
            if (download_to_clipboard(url.get<std::string>(), prepared, &error)) {
                sent = pasted_any = true;
            } else {
                log::info("❌ 第 " + i + " 个文件发送失败");
                item_failed("urlList[" + std::to_string(index - 1) + "]");
            }
            if (refused) break;
        }
    }

    if (refused) {
        // the refusal was logged where it happened; no Enter
        pasted_any = false;
    } else if (sent) {
        bool second_enter = true;
        // Each Enter only into the window just checked to be the client's.
        refused = enter_refused();
        if (!refused) {
            desktop().press(platform::Key::Enter);
            trace_step("enter", "ok");
            log::info("📤 已发送消息 (Enter)");
            log::info("✅ 消息发送操作成功完成！");
            // A client that stopped answering gets no second Enter; the
            // first one sent the message.
            if (!await_enter_taken(BETWEEN_ENTERS_DELAY_S)) second_enter = false;
        } else {
            pasted_any = false;  // no Enter: nothing left for the chat
        }
        if (second_enter && !refused) refused = enter_refused();
        if (second_enter && !refused) {
            desktop().press(platform::Key::Enter);
            trace_step("enter", "ok");
            log::info("📤 二次发送消息 (Enter)");
            log::info("✅ 消息发送操作成功完成！");
        }
    } else {
        log::info("⚠️ 警告：没有有效内容可发送");
    }
    desktop().put_text("");
    log::info("📤 清空剪切板");
    return outcome_of(pasted_any, std::move(failed), std::move(refused));
}

SendOutcome auto_send_customize_message(const json& request, PreparedDownloads* prepared) {
    if (auto why = common_start(request)) return SendOutcome::nothing(std::move(*why));

    const auto it = request.find("customizeMessageList");
    if (it == request.end() || it->is_null()) {
        log::info("⚠️ 警告：未提供文本或图片内容");
        return SendOutcome::nothing();
    }
    if (!it->is_array()) {
        const std::string why = "customizeMessageList 应为列表类型，实际为 " + json_type_name(*it);
        log::info("❌ 错误：" + why);
        return SendOutcome::nothing(Failure{why, net::ErrorCode::invalid_field});
    }
    bool sent_any = false;
    std::vector<FailedItem> failed;
    std::optional<Refusal> refused;
    std::size_t index = 0;
    for (const auto& item : *it) {
        const std::string i = std::to_string(++index);
        const std::string name = "customizeMessageList[" + std::to_string(index - 1) + "]";
        if (refused) {
            // An item was not taken: nothing more is typed.
            if (!custom_item_kind(item).empty()) failed.push_back({name, STOPPED_BEFORE_ITEM, refused->code});
            continue;
        }
        if (auto* trace = current_trace()) trace->set_item(static_cast<int>(index));
        if (!item.is_object()) {
            log::warning("第 " + i + " 项：数据类型错误（应为字典），实际是 " + json_type_name(item));
            continue;
        }
        if (!item.contains("key")) {
            log::warning("第 " + i + " 项：缺少必需的 'key' 字段");
            continue;
        }
        if (!item.contains("value")) {
            log::warning("第 " + i + " 项：缺少必需的 'value' 字段");
            continue;
        }
        const json& value = item["value"];
        if (value.is_string() && is_blank(value.get_ref<const std::string&>())) {
            log::info("⚠️ 警告：第 " + i + " 个对象的值为空字符串，跳过");
            continue;
        }
        const std::string k = custom_item_kind(item);
        if (k.empty()) continue;
        const SendOutcome one = k == "text" ? auto_send_text(json{{"text", value}})
                                : k == "img" ? auto_send_image(json{{"img", value}})
                                             : auto_send_file(json{{"url", value}}, prepared);
        if (one.sent) sent_any = true;
        else failed.push_back({name, one.item_error(), one.answer_code()});
        if (one.refusal) refused = one.refusal;
    }
    return outcome_of(sent_any, std::move(failed), std::move(refused));
}

}  // namespace qp::delivery
