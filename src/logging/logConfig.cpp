#include "logging/logConfig.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <typeinfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logging/dailyFileSink.h"
#include "platform/text.h"

#ifdef __GNUG__
#include <cxxabi.h>
#endif

namespace qp::logging {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> g_root, g_shared, g_http;
fs::path g_log_file;
std::shared_ptr<DailyFileSink> g_file_sink;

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

bool make_dir(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return true;
    fs::create_directories(p, ec);
    return !ec && fs::is_directory(p, ec);
}

std::string utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// Standard output, or the writer the platform gives for its console.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        write_(std::string_view(formatted.data(), formatted.size()));
    }
    void flush_() override { std::fflush(stdout); }

private:
    std::function<void(std::string_view)> write_;
};

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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

std::vector<fs::path> log_folder_candidates(const LogSetup& setup) {
    std::vector<fs::path> out;
    const fs::path normal = setup.exe_dir / "logs";
    std::error_code ec;
    fs::path absolute = fs::absolute(normal, ec);
    if (ec) absolute = normal;
    if (platform::ascii_lower(utf8(absolute)).find("system32") == std::string::npos) out.push_back(normal);
    std::error_code temp_ec;
    const fs::path temp = setup.temp_dir.empty() ? fs::temp_directory_path(temp_ec) : setup.temp_dir;
    if (!temp.empty() && !temp_ec) out.push_back(temp / "Quillpost_logs");
    if (!setup.app_data_dir.empty()) out.push_back(setup.app_data_dir / "Quillpost" / "logs");
    return out;
}

spdlog::logger& setup_logger(const LogSetup& setup) {
    const auto write_console = setup.console_write ? setup.console_write : write_stdout;
    // The first folder that can be made and whose app.log opens.
    const std::vector<fs::path> candidates = log_folder_candidates(setup);
    std::shared_ptr<DailyFileSink> file_sink;
    std::size_t used = 0;
    for (; used < candidates.size() && !file_sink; ++used) {
        if (!make_dir(candidates[used])) continue;
        try {
            // A failure later on moves the file to the next of the same folders.
            LogPlaces places;
            places.folders = candidates;
            places.start = used;
            places.report = setup.report;
            file_sink = std::make_shared<DailyFileSink>(std::move(places), 30, setup.clock, setup.file_ops);
        } catch (const std::exception&) {
            file_sink.reset();
        }
    }
    g_file_sink = file_sink;
    std::error_code ec;
    g_log_file = file_sink ? fs::absolute(candidates[used - 1] / "app.log", ec) : fs::path();
    // The rule's own folder is the first candidate ("logs", or the temporary
    // folder for an executable in a system folder); any other is a fallback.
    const fs::path& rule_folder = candidates.front();
    std::string first_line;
    if (!file_sink) {
        std::string tried;
        for (const auto& c : candidates) tried += (tried.empty() ? "" : "、") + utf8(c);
        first_line = "日志文件夹均不可用（" + tried + "），日志只输出到控制台";
    } else if (candidates[used - 1] != rule_folder) {
        first_line = "日志文件夹不可用: " + utf8(rule_folder) + "，日志写入: " + utf8(g_log_file);
    }

    std::vector<spdlog::sink_ptr> sinks;
    if (file_sink) {
        file_sink->set_formatter(line_format());
        file_sink->set_level(spdlog::level::info);
        sinks.push_back(file_sink);
    }
    if (setup.console || !file_sink) {
        auto console = std::make_shared<ConsoleSink>(write_console);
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
            write_console(std::string("阿里云日志初始化失败: ") + e.what() + "\n");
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

    // Where the log went, before anything else, when it is not where the
    // operator would look first.
    for (const auto& line : setup.first_lines) g_root->warn(line);
    if (!first_line.empty()) g_root->warn(first_line);
    const std::string rule(50, '=');
    g_root->info(rule);
    g_root->info("日志系统初始化完成");
    g_root->info("日志文件: " + (file_sink ? utf8(g_log_file) : std::string("无（只输出到控制台）")));
    if (remote) g_root->info("阿里云 SLS 日志上报已启用（ERROR级别）");
    g_root->info(rule);
    return *g_shared;
}

spdlog::logger& global_logger() { return g_shared ? *g_shared : *fallback_logger(); }
spdlog::logger& root_logger() { return g_root ? *g_root : *fallback_logger(); }
spdlog::logger& http_server_logger() { return g_http ? *g_http : *fallback_logger(); }
fs::path log_file() {
    if (!g_file_sink) return {};
    std::error_code ec;
    const fs::path now = g_file_sink->current_file();
    return now.empty() ? now : fs::absolute(now, ec);
}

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
