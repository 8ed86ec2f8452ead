// Collects the shared logger's records in-process, DEBUG included.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logging/logConfig.h"
#include "support/files.h"

namespace qp::test {

struct Record {
    std::string level;  // "DEBUG", "INFO", "WARNING", "ERROR"
    std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> records() {
        std::lock_guard lk(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lk(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
        static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
        records_.push_back({names[m.level], std::string(m.payload.data(), m.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

// Attaches one capture sink to the shared logger for the test program's life.
inline CaptureSink& log_capture() {
    static const std::shared_ptr<CaptureSink> sink = [] {
        auto s = std::make_shared<CaptureSink>();
        auto& logger = logging::global_logger();
        logger.sinks().push_back(s);
        logger.set_level(spdlog::level::debug);
        return s;
    }();
    return *sink;
}

inline std::vector<std::string> messages_at(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& r : log_capture().records())
        if (r.level == level) out.push_back(r.message);
    return out;
}

inline bool logged(const std::string& level, const std::string& message) {
    for (const auto& r : log_capture().records())
        if (r.level == level && r.message == message) return true;
    return false;
}

inline bool logged_prefix(const std::string& level, const std::string& prefix) {
    for (const auto& r : log_capture().records())
        if (r.level == level && r.message.rfind(prefix, 0) == 0) return true;
    return false;
}

// The shared logger's file as written so far.
inline std::string log_file_text() {
    log::flush();
    return read_file(logging::log_file());
}

}  // namespace qp::test
