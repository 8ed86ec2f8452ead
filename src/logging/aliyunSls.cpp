/*
 * Turns log records at or above the sink's level into JSON bodies and posts them from one
 * background thread. The logging thread formats the body under mutex_, then queues it under
 * queue_mutex_; the sender takes bodies from the front and posts them with no lock held.
 * queue_changed_ serves new work, shutdown and finished posts alike. Host facts are gathered once,
 * before the sender starts.
 */
#include "logging/aliyunSls.h"

#include "logging/logConfig.h"

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/pattern_formatter.h>

namespace qp::logging {
namespace {

using ojson = nlohmann::ordered_json;

// Set while this thread is inside a send: anything the HTTP client logs at
// ERROR on the way must not start a second send (or wait on itself).
thread_local bool t_sending = false;

// A variable that is set but empty counts as set: the fallback applies only when getenv finds
// none.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

std::unique_ptr<spdlog::formatter> message_only() {
    return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "");
}

// An endpoint without "://" gets https. Trailing slashes go first, so the joined path has no
// double slash.
std::string request_url_for(std::string endpoint, const std::string& logstore) {
    if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint + "/logstores/" + logstore + "/track?APIVersion=0.6.0";
}

}  // namespace

SlsHostFacts read_sls_host_facts(const SlsHostSources& sources) {
    SlsHostFacts f;
    // Outside the try on purpose: a failure here reaches the caller, while a failed address lookup
    // below only falls back to the loopback address.
    f.machine = sources.host_name ? sources.host_name() : boost::asio::ip::host_name();
    f.ip.clear();
    try {
        if (sources.ipv4_of) {
            f.ip = sources.ipv4_of(f.machine);
        } else {
            boost::asio::io_context ioc;
            boost::asio::ip::tcp::resolver resolver(ioc);
            for (const auto& entry : resolver.resolve(boost::asio::ip::tcp::v4(), f.machine, "")) {
                f.ip = entry.endpoint().address().to_string();
                break;
            }
        }
    } catch (const std::exception&) {
        f.ip.clear();
    }
    if (f.ip.empty()) f.ip = "127.0.0.1";
    std::function<std::string(const char*, const std::string&)> env = sources.env;
    if (!env) env = [](const char* name, const std::string& fallback) { return env_or(name, fallback.c_str()); };
    f.partner_id = env("VARNEL_PARTNER_ID", "00000");
    f.client_id = env("VARNEL_CLIENT_ID", "");
    return f;
}

AliyunSLSHandler::AliyunSLSHandler(std::string endpoint, std::string project, std::string logstore, SlsPost post)
    : AliyunSLSHandler(std::move(endpoint), std::move(project), std::move(logstore), std::move(post),
                       read_sls_host_facts()) {}

AliyunSLSHandler::AliyunSLSHandler(std::string endpoint, std::string project, std::string logstore, SlsPost post,
                                   SlsHostFacts facts)
    : url_(request_url_for(std::move(endpoint), logstore)),
      project_(std::move(project)),
      facts_(std::move(facts)),
      post_(std::move(post)),
      formatter_(message_only()) {
    set_level(spdlog::level::err);
    // Started last, since the loop uses the queue, post_ and url_ at once.
    sender_ = std::thread([this] { send_loop(); });
}

AliyunSLSHandler::~AliyunSLSHandler() {
    {
        std::lock_guard lk(queue_mutex_);
        // Set under the lock, so the sender cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
        queue_.clear();
    }
    queue_changed_.notify_all();
    if (sender_.joinable()) sender_.join();
}

void AliyunSLSHandler::send_loop() {
    // Whatever this thread logs at ERROR (the HTTP client's own failures)
    // is not sent again.
    t_sending = true;
    std::unique_lock lk(queue_mutex_);
    for (;;) {
        queue_changed_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        if (warning_due_) {
            warning_due_ = false;
            // Released while the local log writes, so threads queuing records do not wait for it.
            // The flag was cleared first, and the loop then tests stopping_ again.
            lk.unlock();
            try {
                global_logger().warn("阿里云日志上报队列已满（上限 " + std::to_string(SLS_QUEUE_LIMIT) +
                                     " 条），最早的记录不再上报；本地日志保留全部记录");
            } catch (...) {
            }
            lk.lock();
            continue;
        }
        // Moved out before unlocking, because log() may drop the front entry during the post.
        std::string body = std::move(queue_.front());
        queue_.pop_front();
        // Keeps wait_until_sent from taking an empty queue for finished work while the last body
        // is still being posted.
        posting_ = true;
        lk.unlock();
        try {
            if (post_) post_(url_, body, SLS_TIMEOUT);
        } catch (...) {
            // Dropped: the file and the console already hold the record.
        }
        lk.lock();
        posting_ = false;
        // Only a drained queue re-arms the warning, so one long overflow gives one WARNING.
        if (queue_.empty()) overflowing_ = false;
        queue_changed_.notify_all();
    }
}

bool AliyunSLSHandler::wait_until_sent(std::chrono::milliseconds limit) {
    std::unique_lock lk(queue_mutex_);
    return queue_changed_.wait_for(lk, limit, [&] { return queue_.empty() && !posting_ && !warning_due_; });
}

// Uses formatter_ without locking; log() holds mutex_ around the call.
std::string AliyunSLSHandler::build_body(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    ojson entry;
    entry["level"] = msg.level >= spdlog::level::critical ? "critical" : "error";
    entry["machine"] = facts_.machine;
    entry["operator"] = "Quillpost";
    entry["partnerId"] = facts_.partner_id;
    entry["reply"] = std::string(formatted.data(), formatted.size());
    // No unit attaches request, tracer or error attributes to its records.
    entry["req"] = "";
    entry["time"] = "0";
    entry["tracerId"] = "";
    entry["err"] = "";
    entry["ip"] = facts_.ip;
    entry["clientId"] = facts_.client_id;
    ojson body;
    body["__source__"] = "varnel-client-rpa";
    body["__topic__"] = "varnel-client-rpa";
    body["__logs__"] = ojson::array({entry});
    // Invalid UTF-8 in a message is replaced instead of making dump throw, which would lose the
    // record.
    return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void AliyunSLSHandler::log(const spdlog::details::log_msg& msg) {
    if (!should_log(msg.level) || t_sending) return;
    try {
        std::string body;
        {
            std::lock_guard lk(mutex_);
            body = build_body(msg);
        }
        {
            std::lock_guard lk(queue_mutex_);
            if (stopping_) return;
            // With 100 bodies waiting, the next record removes the oldest and the size stays 100.
            // The first such drop sets both flags; later drops find overflowing_ set and add no
            // warning.
            if (queue_.size() >= SLS_QUEUE_LIMIT) {
                queue_.pop_front();
                if (!overflowing_) overflowing_ = warning_due_ = true;
            }
            queue_.push_back(std::move(body));
        }
        // Wakes all, as the sender and wait_until_sent share this condition variable; a single
        // wake-up could reach the wrong one.
        queue_changed_.notify_all();
    } catch (...) {
        // Dropped: the file and the console already hold the record.
    }
}

void AliyunSLSHandler::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, ""));
}

void AliyunSLSHandler::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    // Keeps the formatter from being replaced while log() is formatting with it.
    std::lock_guard lk(mutex_);
    formatter_ = std::move(formatter);
}

}  // namespace qp::logging
