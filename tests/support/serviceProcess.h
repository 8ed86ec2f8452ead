// Runs the real quillpost binary for a test: its own copy in a fresh folder
// (so logs and resources are the test's own), a free loopback port, the
// simulated desktop with fast-forwarded pauses, a data folder of its own
// (XDG_DATA_HOME), and a small HTTP client.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qp::test {

struct HttpAnswer {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
    nlohmann::json json() const { return nlohmann::json::parse(body); }
    // The body without the send's "id", which must name the send the
    // X-Quillpost-Send-Id header names (a body whose id does not gets
    // {"id mismatch": ...}, which equals nothing a test expects).
    nlohmann::json json_without_send_id() const {
        nlohmann::json j = json();
        if (!j.is_object() || !j.contains("id")) return j;
        const auto h = headers.find("x-quillpost-send-id");
        if (h == headers.end() || j["id"] != h->second) return {{"id mismatch", j}};
        j.erase("id");
        return j;
    }
};

// One request on a fresh connection to 127.0.0.1:port.
HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& content_type = "",
                        const std::map<std::string, std::string>& headers = {});

unsigned short free_port();

// Polls `done` every 20 ms until it holds; false when `within` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(30));

struct ServiceOptions {
    std::map<std::string, std::string> env;  // added to the defaults
    std::vector<std::string> unset_env;      // defaults left out (so the settings file decides)
    std::vector<std::string> args;
    bool fast_sleep = true;
    bool with_templates = true;
    std::string binary = QUILLPOST_BIN;
    // When set, written as the settings file beside the test's copy of the binary.
    std::string settings_file;
    // False: return as soon as the process runs, without waiting for /health
    // (for tests that act while the service is still setting up).
    bool wait_until_serving = true;
    // Runs on the test's folder after the binary is copied in, before it starts.
    std::function<void(const std::filesystem::path& dir)> before_start;
    // Where app.log is expected, relative to the test's folder.
    std::filesystem::path log_folder = "logs";
};

class ServiceProcess {
public:
    explicit ServiceProcess(ServiceOptions opts = {});
    ~ServiceProcess();

    unsigned short port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path log_path() const { return dir_ / log_folder_ / "app.log"; }
    std::string log_text() const;
    std::vector<std::string> log_lines() const;
    // How many times `needle` occurs in the log.
    std::size_t log_count(const std::string& needle) const;
    // Waits until a log line contains `needle`; false on timeout.
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    HttpAnswer get(const std::string& target) const;
    HttpAnswer post_json(const std::string& target, const std::string& body) const;

    // Sends a signal and waits for the exit; returns the exit code.
    int signal_and_wait(int signo);
    // Sends a signal and returns at once.
    void send_signal(int signo);
    // Waits for the process to end by itself; -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout);
    bool running() const;
    // The service's own process id: the process whose executable is the copy
    // in dir() (not the forked child when a wrapper such as a profiler runs
    // the service); -1 when there is none.
    long service_pid() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path log_folder_;
    unsigned short port_ = 0;
    int pid_ = -1;
    int exit_code_ = -1;
};

// The texts of the messages in the simulated chat, in order (GET /sim/chat).
nlohmann::json sim_chat_texts(const ServiceProcess& service);

}  // namespace qp::test
