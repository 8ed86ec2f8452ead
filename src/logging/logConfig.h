// The one logging set-up and the shared logger "logConfig".
//
// Lines look like
//   2026-12-14 09:30:01,042 - logConfig - INFO - 程序正式启动
// and go, in this order, to the daily-rotating file "app.log", to standard
// output, and (ERROR and above) to the remote handler when one is attached.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "logging/dailyFileSink.h"

namespace qp::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LogSetup {
    // Folder of the executable; "logs" is made inside it.
    std::filesystem::path exe_dir;
    // Where "Quillpost_logs" goes when "logs" cannot be used; empty: the
    // system's temporary folder when it has one.
    std::filesystem::path temp_dir;
    // The user's application-data folder: "Quillpost/logs" inside it is the
    // last folder tried. Empty: not tried.
    std::filesystem::path app_data_dir;
    // Builds the remote handler for ERROR records; empty = none this run.
    std::function<std::shared_ptr<spdlog::sinks::sink>()> make_remote;
    // Clock that decides when the file rotates (tests cross midnight with it).
    Clock clock;
    // How the log file is opened and renamed (Windows: with sharing that lets
    // a rotation rename it while another program reads it).
    LogFileOps file_ops;
    bool console = true;
    // Writes one piece of UTF-8 text to the console; empty: standard output
    // as bytes.
    std::function<void(std::string_view utf8)> console_write;
    // Where the file sink says, in one line, that it had to leave a folder;
    // empty: standard error.
    std::function<void(std::string_view line)> report;
    // Written first, as WARNING lines (what start-up had to work around
    // before the log existed).
    std::vector<std::string> first_lines;
};



// The folders tried for "app.log", in order: "logs" beside the executable
// (left out when its path holds "system32" in any case), "Quillpost_logs" in
// the temporary folder, "Quillpost/logs" in the application-data folder. The
// first one that can be created and whose "app.log" opens is used; with none,
// the log goes to the console only, and the first line written says so.
std::vector<std::filesystem::path> log_folder_candidates(const LogSetup& setup);

// Builds the configuration once and returns the shared logger. A second call
// rebuilds it (used by tests only). Never throws for an unusable folder.
spdlog::logger& setup_logger(const LogSetup& setup);

spdlog::logger& global_logger();  // "logConfig"
spdlog::logger& root_logger();    // "root", for the set-up banner
// The logger used by the HTTP server for its own warnings ("http.server").
spdlog::logger& http_server_logger();
// The log file in use now (it moves to a fall-back folder when writing
// fails, and back); empty when the log goes to the console only.
std::filesystem::path log_file();

// Standard text for an unexpected failure: the exception's type and text as
// a short trace, written on the lines after the message.
std::string stack_text(const std::exception& e, std::string_view where);

// The text of a caught or stored exception; `otherwise` for one that is not a
// std::exception.
std::string exception_text(std::exception_ptr e, std::string_view otherwise);

}  // namespace qp::logging

// The shared logger's calls. Messages are plain text, never format strings.
namespace qp::log {
void debug(std::string_view msg);
void info(std::string_view msg);
void warning(std::string_view msg);
void error(std::string_view msg);
// ERROR with the trace text on the following lines.
void error_with_trace(std::string_view msg, std::string_view trace);
void flush();
}  // namespace qp::log
