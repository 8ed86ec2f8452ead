// "app.log" rotated at local midnight to "app.log.YYYY-MM-DD" (the day whose
// records the file holds), 30 dated files kept. The first record written on a
// new day rotates; so does the first record of a run when the file was last
// written on an earlier day.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace qp::logging {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    DailyFileSink(std::filesystem::path file, std::size_t keep = 30, Clock clock = {});
    ~DailyFileSink() override;

    // Local calendar day of a time point, as "YYYY-MM-DD".
    static std::string day_of(std::chrono::system_clock::time_point t);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    void rotate(const std::string& finished_day);
    void prune();

    std::filesystem::path file_;
    std::size_t keep_;
    Clock clock_;
    std::FILE* fp_ = nullptr;
    std::string current_day_;  // the day whose records app.log holds
};

}  // namespace qp::logging
