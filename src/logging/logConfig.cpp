#include "logging/logConfig.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <typeinfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logging/dailyFileSink.h"

#ifdef __GNUG__
#include <cxxabi.h>
#endif

namespace qp::logging {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> g_root, g_shared, g_http;
fs::path g_log_file;

// Level names as operators read them in the file: INFO, WARNING, ERROR, CRITICAL.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            default: name = "CRITICAL"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_format() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    return f;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool make_dir(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return true;
    fs::create_directories(p, ec);
    return !ec && fs::is_directory(p, ec);
}

std::shared_ptr<spdlog::logger> fallback_logger() {
    // Used only if a unit logs before set-up (unit tests): console, INFO.
    static auto l = [] {
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        sink->set_formatter(line_format());
        auto lg = std::make_shared<spdlog::logger>("logConfig", sink);
        lg->set_level(spdlog::level::info);
        return lg;
    }();
    return l;
}

}  // namespace

fs::path choose_log_folder(const fs::path& exe_dir, const fs::path& temp_dir) {
    const fs::path normal = exe_dir / "logs";
    const fs::path fallback = temp_dir / "Quillpost_logs";
    fs::path chosen = normal;
    if (lower(fs::absolute(normal).string()).find("system32") != std::string::npos) chosen = fallback;
    if (!make_dir(chosen)) {
        chosen = fallback;
        fs::create_directories(chosen);  // a failure here stops the program
    }
    return chosen;
}

spdlog::logger& setup_logger(const LogSetup& setup) {
    const fs::path folder = choose_log_folder(setup.exe_dir, setup.temp_dir);
    g_log_file = fs::absolute(folder / "app.log");

    std::vector<spdlog::sink_ptr> sinks;
    auto file_sink = std::make_shared<DailyFileSink>(g_log_file, 30, setup.clock);
    file_sink->set_formatter(line_format());
    file_sink->set_level(spdlog::level::info);
    sinks.push_back(file_sink);
    if (setup.console) {
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        console->set_formatter(line_format());
        console->set_level(spdlog::level::info);
        sinks.push_back(console);
    }
    bool remote = false;
    if (setup.make_remote) {
        try {
            auto r = setup.make_remote();
            r->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
            r->set_level(spdlog::level::err);
            sinks.push_back(r);
            remote = true;
        } catch (const std::exception& e) {
            std::cout << "阿里云日志初始化失败: " << e.what() << std::endl;
        }
    }

    auto make = [&](const char* name, spdlog::level::level_enum lvl) {
        auto l = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        l->set_level(lvl);
        l->flush_on(spdlog::level::info);
        return l;
    };
    g_root = make("root", spdlog::level::info);
    g_shared = make("logConfig", spdlog::level::info);
    g_http = make("http.server", spdlog::level::warn);

    const std::string rule(50, '=');
    g_root->info(rule);
    g_root->info("日志系统初始化完成");
    g_root->info("日志文件: " + g_log_file.string());
    if (remote) g_root->info("阿里云 SLS 日志上报已启用（ERROR级别）");
    g_root->info(rule);
    return *g_shared;
}

spdlog::logger& global_logger() { return g_shared ? *g_shared : *fallback_logger(); }
spdlog::logger& root_logger() { return g_root ? *g_root : *fallback_logger(); }
spdlog::logger& http_server_logger() { return g_http ? *g_http : *fallback_logger(); }
fs::path log_file() { return g_log_file; }

std::string exception_text(std::exception_ptr e, std::string_view otherwise) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return std::string(otherwise);
    }
}

std::string stack_text(const std::exception& e, std::string_view where) {
    std::string type = typeid(e).name();
#ifdef __GNUG__
    int status = 0;
    if (char* d = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status)) {
        type = d;
        std::free(d);
    }
#endif
    std::string out = "Traceback (most recent call last):\n  in ";
    out += where;
    out += "\n";
    out += type + ": " + e.what();
    return out;
}

}  // namespace qp::logging

namespace qp::log {
namespace {
void emit(spdlog::level::level_enum lvl, std::string_view msg) {
    try {
        qp::logging::global_logger().log(lvl, spdlog::string_view_t(msg.data(), msg.size()));
    } catch (...) {
        // Writing a record never raises into the unit that logged it.
    }
}
}  // namespace
void debug(std::string_view msg) { emit(spdlog::level::debug, msg); }
void info(std::string_view msg) { emit(spdlog::level::info, msg); }
void warning(std::string_view msg) { emit(spdlog::level::warn, msg); }
void error(std::string_view msg) { emit(spdlog::level::err, msg); }
void error_with_trace(std::string_view msg, std::string_view trace) {
    std::string s(msg);
    s += "\n";
    s += trace;
    emit(spdlog::level::err, s);
}
void flush() {
    try {
        qp::logging::global_logger().flush();
    } catch (...) {
    }
}
}  // namespace qp::log
