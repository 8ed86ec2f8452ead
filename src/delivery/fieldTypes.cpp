#include "delivery/fieldTypes.h"

#include <string>

#include "delivery/requestFields.h"
#include "delivery/sendMessage.h"
#include "logging/logConfig.h"

namespace qp::delivery {
namespace {
using nlohmann::json;

// `logged` is the log line's text when it differs from the answer's.
[[noreturn]] void refuse(const std::string& answer, const std::string& logged = {}) {
    log::info("❌ 错误：" + (logged.empty() ? answer : logged));
    throw RequestRefused(net::ErrorCode::invalid_field, answer);
}

const json* given(const json& request, const char* name) {
    if (!request.is_object()) return nullptr;
    const auto it = request.find(name);
    return it == request.end() || it->is_null() ? nullptr : &*it;
}

void string_field(const json& request, const char* name) {
    if (const json* v = given(request, name); v && !v->is_string())
        refuse(std::string(name) + " 应为字符串类型，实际为 " + json_type_name(*v));
}

// A list of strings or nulls. `log_name` is the name the log has always used.
void string_list(const json& request, const char* name, const char* log_name) {
    const json* list = given(request, name);
    if (!list) return;
    if (!list->is_array()) {
        const std::string tail = " 应为列表类型，实际为 " + json_type_name(*list);
        refuse(name + tail, log_name + tail);
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& e = (*list)[i];
        if (!e.is_string() && !e.is_null())
            refuse(std::string(name) + "[" + std::to_string(i) + "] 应为字符串类型，实际为 " + json_type_name(e));
    }
}

}  // namespace

void check_text_fields(const json& request) { string_field(request, "text"); }

void check_message_fields(const json& request) {
    string_field(request, "text");
    string_list(request, "imgList", "imgList");
    string_list(request, "urlList", "url_list");
}

void check_custom_message_fields(const json& request) {
    const json* list = given(request, "customizeMessageList");
    if (!list) return;
    if (!list->is_array()) {
        // The text callers have always been answered with.
        const std::string why = "customizeMessageList 应为列表类型，实际为 " + json_type_name(*list);
        refuse(ACTION_FAILED_PREFIX + why, why);
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& item = (*list)[i];
        const std::string name = "customizeMessageList[" + std::to_string(i) + "]";
        if (!item.is_object()) refuse(name + " 应为字典类型，实际为 " + json_type_name(item));
        if (const auto k = item.find("key"); k != item.end()) {
            const bool known = k->is_string() && (*k == "text" || *k == "img" || *k == "url");
            if (!known)
                refuse(name + ".key 应为 \"text\"、\"img\" 或 \"url\"，实际为 " +
                       k->dump(-1, ' ', false, json::error_handler_t::replace));
        }
        if (const auto v = item.find("value"); v != item.end() && !v->is_null() && !v->is_string())
            refuse(name + ".value 应为字符串类型，实际为 " + json_type_name(*v));
    }
}

}  // namespace qp::delivery
