// The remote handler for ERROR records: each record at ERROR or above is sent
// as one web-tracking POST to the cloud log service, one at a time, with a
// 3-second limit. The thread that logged it only queues it: one sender thread
// posts, so an unreachable service delays nothing else. The queue holds at
// most 100 records; when full the oldest goes, and one WARNING in the local
// log (which keeps every record) says so. Failures are dropped silently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

namespace qp::logging {

inline constexpr const char* SLS_PROJECT = "varnel-saas-new";
inline constexpr const char* SLS_LOGSTORE = "varnel-insured-rpa";
// The log project's web-tracking host. A value with a scheme
// ("http://127.0.0.1:8123") is used as the base address as it is.
inline constexpr const char* DEFAULT_SLS_ENDPOINT = "varnel-saas-new.cn-shanghai.log.aliyuncs.com";
inline constexpr std::chrono::seconds SLS_TIMEOUT{3};
inline constexpr std::size_t SLS_QUEUE_LIMIT = 100;

// Sends one POST with a JSON body and returns when it completed, failed or
// timed out. May throw; the handler drops every failure.
using SlsPost = std::function<void(const std::string& url, const std::string& json_body,
                                   std::chrono::milliseconds timeout)>;

// Values read once when the handler is built.
struct SlsHostFacts {
    std::string machine;     // host name
    std::string ip;          // its IPv4 address, or "127.0.0.1"
    std::string partner_id;  // VARNEL_PARTNER_ID or "00000"
    std::string client_id;   // VARNEL_CLIENT_ID or ""
};
// Where the facts are read. Empty members use portable stand-ins (the C
// library's host name, environment and resolver); the service passes the
// platform's, which read Unicode names and values on Windows.
struct SlsHostSources {
    std::function<std::string()> host_name;                        // throws when unreadable
    std::function<std::string(const std::string& name)> ipv4_of;    // empty when it does not resolve
    std::function<std::string(const char* name, const std::string& fallback)> env;
};
// Throws when the host name cannot be read.
SlsHostFacts read_sls_host_facts(const SlsHostSources& sources = {});

class AliyunSLSHandler final : public spdlog::sinks::sink {
public:
    AliyunSLSHandler(std::string endpoint, std::string project, std::string logstore, SlsPost post);
    AliyunSLSHandler(std::string endpoint, std::string project, std::string logstore, SlsPost post,
                     SlsHostFacts facts);
    // Ends the sender after the post in progress; records still queued are
    // dropped.
    ~AliyunSLSHandler() override;
    AliyunSLSHandler(const AliyunSLSHandler&) = delete;
    AliyunSLSHandler& operator=(const AliyunSLSHandler&) = delete;

    const std::string& request_url() const { return url_; }
    const std::string& project() const { return project_; }
    const SlsHostFacts& facts() const { return facts_; }

    // The request body for one record, fields in their fixed order.
    std::string build_body(const spdlog::details::log_msg& msg);

    // Queues the record and returns at once.
    void log(const spdlog::details::log_msg& msg) override;
    // Never waits for the sender (the logger flushes after every record).
    void flush() override {}
    // Waits until the queue is empty and no post is under way; false when
    // `limit` passed first (tests).
    bool wait_until_sent(std::chrono::milliseconds limit);
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    std::string url_;
    std::string project_;
    SlsHostFacts facts_;
    SlsPost post_;
    std::mutex mutex_;  // the formatter
    std::unique_ptr<spdlog::formatter> formatter_;

    void send_loop();
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<std::string> queue_;  // request bodies, oldest first
    bool posting_ = false;
    bool stopping_ = false;
    bool overflowing_ = false;       // records dropped since the queue was last empty
    bool warning_due_ = false;       // the one WARNING about it is still to be written
    std::thread sender_;
};

}  // namespace qp::logging
