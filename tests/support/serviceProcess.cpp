#include "support/serviceProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/files.h"
#include "support/eventually.h"

namespace qp::test {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& content_type,
                        const std::map<std::string, std::string>& headers) {
    // A service that never answers fails the test here instead of holding
    // it until the test runner's own limit.
    constexpr auto kAnswerWithin = std::chrono::seconds(300);
    asio::io_context io;
    boost::beast::tcp_stream stream(io);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(512u * 1024 * 1024);
    boost::system::error_code failed;
    stream.expires_after(kAnswerWithin);
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](auto ec) {
        if (ec) return void(failed = ec);
        http::async_write(stream, req, [&](auto ec, std::size_t) {
            if (ec) return void(failed = ec);
            http::async_read(stream, buf, parser, [&](auto ec, std::size_t) { failed = ec; });
        });
    });
    io.run();
    if (failed == boost::beast::error::timeout)
        throw std::runtime_error(method + " " + target + ": no answer within " +
                                 std::to_string(kAnswerWithin.count()) + " s");
    if (failed) throw boost::system::system_error(failed, method + " " + target);
    HttpAnswer a;
    a.status = parser.get().result_int();
    a.body = parser.get().body();
    for (const auto& f : parser.get()) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a.headers[name] = std::string(f.value());
    }
    return a;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
    return eventually(done, within, std::chrono::milliseconds(20));
}

std::size_t ServiceProcess::log_count(const std::string& needle) const {
    const std::string text = log_text();
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
    return n;
}

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

ServiceProcess::ServiceProcess(ServiceOptions opts) {
    static std::mt19937_64 rng{std::random_device{}()};
    dir_ = fs::temp_directory_path() / ("qp_test_" + std::to_string(getpid()) + "_" + std::to_string(rng()));
    fs::create_directories(dir_);
    const fs::path bin(opts.binary);
    const fs::path exe = dir_ / bin.filename();
    fs::copy_file(bin, exe);
    if (opts.with_templates && fs::exists(bin.parent_path() / "templates"))
        fs::copy(bin.parent_path() / "templates", dir_ / "templates", fs::copy_options::recursive);
    if (fs::exists(bin.parent_path() / "static"))
        fs::copy(bin.parent_path() / "static", dir_ / "static", fs::copy_options::recursive);
    if (!opts.settings_file.empty()) std::ofstream(dir_ / "quillpost.ini", std::ios::binary) << opts.settings_file;
    port_ = free_port();
    log_folder_ = opts.log_folder;
    if (opts.before_start) opts.before_start(dir_);

    std::map<std::string, std::string> env = {
        {"QUILLPOST_PORT", std::to_string(port_)},
        {"QUILLPOST_DESKTOP", "sim"},
        {"QUILLPOST_FAST_SLEEP", opts.fast_sleep ? "1" : "0"},
        {"QUILLPOST_SLS_ENDPOINT", "http://127.0.0.1:9"},
        {"QUILLPOST_UPDATE_URL", "http://127.0.0.1:9/api/checkUpdate"},
        {"TMPDIR", dir_.string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
    };
    for (const auto& [k, v] : opts.env) env[k] = v;
    for (const auto& k : opts.unset_env) env.erase(k);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        for (const auto& k : opts.unset_env) unsetenv(k.c_str());
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::vector<std::string> argv_s = {exe.string()};
        argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    if (!opts.wait_until_serving) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return;  // the test looks at the exit itself
        try {
            if (get("/health").status == 200) return;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("service did not answer /health in time");
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0 && exit_code_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!getenv("QP_KEEP_TEST_DIRS")) fs::remove_all(dir_, ec);
}

bool ServiceProcess::running() const {
    if (exit_code_ >= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        const_cast<ServiceProcess*>(this)->exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
}

void ServiceProcess::send_signal(int signo) {
    if (running()) kill(pid_, signo);
}

int ServiceProcess::signal_and_wait(int signo) {
    if (running()) kill(pid_, signo);
    return wait_exit(std::chrono::seconds(20));
}

std::string ServiceProcess::log_text() const { return read_file(log_path()); }

std::vector<std::string> ServiceProcess::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool ServiceProcess::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (log_text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

HttpAnswer ServiceProcess::get(const std::string& target) const { return http_request(port_, "GET", target); }

HttpAnswer ServiceProcess::post_json(const std::string& target, const std::string& body) const {
    return http_request(port_, "POST", target, body, "application/json");
}

long ServiceProcess::service_pid() const {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.parent_path() == dir_) return std::stol(name);
    }
    return -1;
}

nlohmann::json sim_chat_texts(const ServiceProcess& service) {
    nlohmann::json out = nlohmann::json::array();
    const nlohmann::json chat = service.get("/sim/chat").json();
    for (const auto& m : chat["messages"])
        for (const auto& p : m)
            if (p["type"] == "text") out.push_back(p["text"]);
    return out;
}

}  // namespace qp::test
