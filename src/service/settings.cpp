#include "service/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "net/portNumber.h"
#include "platform/desktop.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "service/origins.h"

namespace qp::service {
using platform::environment_may_set_trust;
using platform::parse_pace;
using platform::Pace;

namespace {

constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;

bool has_control_characters(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool is_http_url(std::string_view v) {
    const std::string l = platform::ascii_lower(v.substr(0, 8));
    return (l.rfind("http://", 0) == 0 && v.size() > 7) || (l.rfind("https://", 0) == 0 && v.size() > 8);
}

// One named value; false with a reason when it cannot be used.
// The whole-number settings of the send journal and the outbox: where each
// goes and the values it may take.
std::optional<std::tuple<std::uint64_t*, std::uint64_t, std::uint64_t>> count_setting(Settings& s, std::string_view name) {
    if (name == "journal_days") return std::make_tuple(&s.journal_days, 1ULL, 3650ULL);
    if (name == "journal_max") return std::make_tuple(&s.journal_max, 100ULL, 10'000'000ULL);
    if (name == "max_waiting_sends") return std::make_tuple(&s.max_waiting_sends, 1ULL, 100'000ULL);
    if (name == "max_queued_sends") return std::make_tuple(&s.max_queued_sends, 1ULL, 1'000'000ULL);
    if (name == "max_queued_mb") return std::make_tuple(&s.max_queued_mb, 1ULL, 1'048'576ULL);
    if (name == "alert_failures") return std::make_tuple(&s.alert_failures, 1ULL, 1000ULL);
    return std::nullopt;
}

bool apply_value(Settings& s, const std::string& name, std::string_view value, std::string& why) {
    if (has_control_characters(value)) {
        why = "值含控制字符";
        return false;
    }
    if (name == "publisher") {
        if (value.empty()) {
            why = "签名者不能为空";
            return false;
        }
        s.publisher = value;
    } else if (name == "update_url") {
        if (!value.empty() && !is_http_url(value)) {
            why = "更新地址必须以 http:// 或 https:// 开头";
            return false;
        }
        s.update_url = value;
    } else if (name == "sls_endpoint") {
        if (value.empty()) {
            why = "日志服务地址不能为空（关闭远程错误上报请写 off）";
            return false;
        }
        if (platform::ascii_lower(value) == "off") {
            s.remote_errors = false;
        } else {
            s.sls_endpoint = value;
            s.remote_errors = true;
        }
    } else if (name == "startup_test_record") {
        const std::string v = platform::ascii_lower(value);
        if (v == "true" || v == "yes" || v == "on" || v == "1") {
            s.startup_test_record = true;
        } else if (v == "false" || v == "no" || v == "off" || v == "0") {
            s.startup_test_record = false;
        } else {
            why = "必须是 true 或 false";
            return false;
        }
    } else if (name == "alert_webhook") {
        const std::size_t host = value.find("://") + 3;
        if (!value.empty() && (!is_http_url(value) || value.size() > 2048 || value.find(' ') != std::string_view::npos ||
                               host >= value.size() || value[host] == '/' || value[host] == '?')) {
            why = "告警地址必须是 http:// 或 https:// 开头的网址（最长 2048 字符）";
            return false;
        }
        s.alert_webhook = value;
    } else if (name == "alert_after_minutes") {
        const bool digits = !value.empty() && value.size() <= 5 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        const long n = digits ? std::stol(std::string(value)) : 0;
        if (!digits || n < 1 || n > 10080) {
            why = "必须是 1 到 10080 的整数（分钟）";
            return false;
        }
        s.alert_after_minutes = std::chrono::minutes(n);
    } else if (name == "browser") {
        s.browser = value;
    } else if (name == "allow_downgrade") {
        // A dotted version of one to four numbers, or nothing.
        bool ok = value.size() <= 32 && (value.empty() || (std::isdigit(static_cast<unsigned char>(value.front())) &&
                                                           std::isdigit(static_cast<unsigned char>(value.back()))));
        int dots = 0;
        for (std::size_t i = 0; ok && i < value.size(); ++i) {
            if (value[i] == '.') {
                ok = ++dots <= 3 && value[i + 1] != '.';
            } else {
                ok = std::isdigit(static_cast<unsigned char>(value[i])) != 0;
            }
        }
        if (!ok) {
            why = "必须是版本号，例如 2.0.3";
            return false;
        }
        s.allow_downgrade = value;
    } else if (name == "port") {
        const auto port = net::parse_port(value);
        if (!port || *port == 0) {
            why = "端口必须是 1 到 65535 的整数";
            return false;
        }
        s.port = *port;
    } else if (name == "pace") {
        const auto p = parse_pace(value);
        if (!p) {
            why = "节奏必须是 fixed 或 events";
            return false;
        }
        s.pace = *p;
    } else if (name == "max_buffered_bytes") {
        const bool digits = !value.empty() && value.size() <= 10 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        const std::uint64_t n = digits ? std::stoull(std::string(value)) : 0;
        if (!digits || n < (1ull << 20) || n > (4ull << 30)) {
            why = "必须是 1048576（1 MB）到 4294967296（4 GB）之间的字节数";
            return false;
        }
        s.max_buffered_bytes = n;
    } else if (name == "chat_window_classes") {
        std::vector<std::string> list;
        if (!parse_class_list(value, list, why)) return false;
        s.chat_window_classes = std::move(list);
    } else if (const auto bound = count_setting(s, name)) {
        const auto& [field, low, high] = *bound;
        unsigned long long n = 0;
        const bool digits = !value.empty() && value.size() <= 12 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        if (digits) n = std::stoull(std::string(value));
        if (!digits || n < low || n > high) {
            why = "必须是 " + std::to_string(low) + " 到 " + std::to_string(high) + " 的整数";
            return false;
        }
        *field = n;
    } else if (name == "allowed_origins") {
        bool any = false;
        std::vector<std::string> rejected;
        std::vector<std::string> list = parse_origin_list(value, any, rejected);
        if (!rejected.empty()) {
            std::string all;
            for (const auto& r : rejected) all += (all.empty() ? "" : ", ") + r;
            why = "不是有效的来源: " + all;
            // The valid entries still count; only the others are dropped.
        }
        s.allowed_origins = std::move(list);
        s.any_origin = any;
        return rejected.empty();
    } else {
        why = "未知的设置项";
        return false;
    }
    return true;
}

}  // namespace

bool parse_class_list(std::string_view text, std::vector<std::string>& out, std::string& why) {
    constexpr std::size_t kMaxClasses = 32, kMaxClassChars = 256;  // GetClassName gives at most 256
    std::vector<std::string> list;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = platform::trim_ascii(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        if (item.size() > kMaxClassChars) {
            why = "窗口类名过长";
            return false;
        }
        if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
        if (list.size() > kMaxClasses) {
            why = "窗口类名最多 32 个";
            return false;
        }
    }
    out = std::move(list);
    return true;
}

void apply_settings_text(Settings& s, std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view line = platform::trim_ascii(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[') continue;
        const std::string where = "第" + std::to_string(number) + "行";
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            s.problems.push_back(where + ": 缺少 '='，已忽略");
            continue;
        }
        const std::string name = platform::ascii_lower(platform::trim_ascii(line.substr(0, eq)));
        std::string_view value = platform::trim_ascii(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string why;
        if (!apply_value(s, name, value, why)) s.problems.push_back(where + " " + name + ": " + why + "，已忽略");
    }
}

void apply_environment(Settings& s, const EnvLookup& lookup) {
    static const std::pair<const char*, const char*> names[] = {
        {"QUILLPOST_PUBLISHER", "publisher"},     {"QUILLPOST_UPDATE_URL", "update_url"},
        {"QUILLPOST_SLS_ENDPOINT", "sls_endpoint"}, {"QUILLPOST_STARTUP_TEST_RECORD", "startup_test_record"},
        {"QUILLPOST_BROWSER", "browser"}, {"QUILLPOST_PACE", "pace"},
        {"QUILLPOST_ALLOWED_ORIGINS", "allowed_origins"}, {"QUILLPOST_MAX_BUFFERED_BYTES", "max_buffered_bytes"},
        {"QUILLPOST_CHAT_WINDOW_CLASSES", "chat_window_classes"},
    };
    for (const auto& [variable, name] : names) {
        std::string value;
        if (!lookup(variable, value)) continue;
        std::string why;
        if (apply_value(s, name, platform::trim_ascii(value), why)) s.from_environment.push_back(variable);
        else s.problems.push_back(std::string("环境变量 ") + variable + ": " + why + "，已忽略");
    }
}

Settings load_settings(const std::filesystem::path& file, Settings defaults) {
    Settings s = std::move(defaults);
    s.file = file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) {
        const std::uintmax_t size = std::filesystem::file_size(file, ec);
        if (ec || size > kMaxFileBytes) {
            s.problems.push_back("设置文件过大或无法读取，已忽略");
        } else {
            std::ifstream in(file, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            if (!in && !in.eof()) {
                s.problems.push_back("设置文件无法读取，已忽略");
            } else {
                apply_settings_text(s, ss.str());
                s.file_read = true;
            }
        }
    }
    apply_environment(s, process_environment());
    return s;
}

EnvLookup process_environment() {
    if (!environment_may_set_trust()) return [](const char*, std::string&) { return false; };
    return [](const char* name, std::string& value) {
        const char* v = std::getenv(name);
        if (!v) return false;
        value = v;
        return true;
    };
}

void apply_port_and_desktop(Settings& s, const EnvLookup& lookup) {
    s.desktop = std::string(platform::default_backend());
    std::string value;
    if (lookup("QUILLPOST_PORT", value)) {
        const auto parsed = net::parse_port(value);
        if (!parsed)
            throw std::invalid_argument("QUILLPOST_PORT 不是有效的端口号（0 到 65535 的整数）: \"" + value + "\"");
        s.port = *parsed;
    }
    if (lookup("QUILLPOST_DESKTOP", value)) s.desktop = value;
}

platform::ProcessSlot<Settings>& settings_slot() {
    static platform::ProcessSlot<Settings> slot("the settings");
    return slot;
}

const Settings& settings() { return settings_slot().get(); }

}  // namespace qp::service
