#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logging/dailyFileSink.h"
#include "logging/logConfig.h"
#include "support/localTime.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // Static, so the generator is seeded once and successive folders in one process take
        // successive numbers.
        static std::mt19937_64 rng{std::random_device{}()};
        path = fs::temp_directory_path() / ("qp_log_" + std::to_string(rng()));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A missing file reads as empty text, so tests that need a file to be absent ask fs::exists
// instead.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The line break that ends the file adds no empty entry, so back() is the last line written.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Collects what the remote slot receives.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> got;

protected:
    // base_sink calls this with its mutex held. The text goes through the formatter set on this
    // sink, so got shows the pattern that the setup chose for the remote slot.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        // The buffer has no closing null and ends with this call, so the bytes are copied by
        // length.
        got.emplace_back(buf.data(), buf.size());
    }
    // Nothing is buffered; each record is in got as soon as it is logged.
    void flush_() override {}
};

}  // namespace

TEST(LogSetup, LinesCarryTheFormatLevelNamesAndLoggerNames) {
    TempDir dir;
    auto remote = std::make_shared<MemorySink>();
    qp::logging::LogSetup setup;
    setup.exe_dir = dir.path;
    setup.console = false;
    // Hands out the object the test holds, so that its records can be looked at afterwards.
    setup.make_remote = [&] { return remote; };
    qp::logging::setup_logger(setup);

    qp::log::debug("调试信息");
    qp::log::info("普通信息");
    qp::log::warning("⚠️ 警告");
    qp::log::error("出错了");
    qp::log::error_with_trace("带堆栈的错误", "Traceback (most recent call last):\n  in test\nError: x");
    qp::log::flush();

    const fs::path file = dir.path / "logs" / "app.log";
    ASSERT_EQ(qp::logging::log_file(), fs::absolute(file));
    const auto lines = lines_of(file);
    // Five lines from the setup itself, four records from INFO up, and the three lines of the
    // trace. The DEBUG record adds none.
    ASSERT_EQ(lines.size(), 5u + 4u + 3u) << read(file);

    // Groups: time with milliseconds after a comma, logger name, level name, message.
    const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - (\S+) - (\S+) - (.*))");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"root", "INFO"},      {"root", "INFO"},      {"root", "INFO"},      {"root", "INFO"},
        {"root", "INFO"},      {"logConfig", "INFO"}, {"logConfig", "WARNING"}, {"logConfig", "ERROR"},
        {"logConfig", "ERROR"}};
    std::size_t k = 0;
    for (const auto& l : lines) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;  // trace lines
        // Stops before expected is read past its end if more records than planned match; the check
        // after the loop catches too few.
        ASSERT_LT(k, expected.size());
        EXPECT_EQ(m[2], expected[k].first) << l;
        EXPECT_EQ(m[3], expected[k].second) << l;
        ++k;
    }
    EXPECT_EQ(k, expected.size());
    // Compares only the end of the line, since a prefix with the time stands before the row of
    // equals signs.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 50), std::string(50, '='));
    EXPECT_NE(lines[1].find("日志系统初始化完成"), std::string::npos);
    EXPECT_NE(lines[2].find("日志文件: " + fs::absolute(file).string()), std::string::npos);
    EXPECT_NE(lines[3].find("阿里云 SLS 日志上报已启用（ERROR级别）"), std::string::npos);
    EXPECT_EQ(read(file).find("调试信息"), std::string::npos) << "DEBUG must be written nowhere";
    // The trace is written after its message, line by line and without a prefix.
    EXPECT_EQ(lines.back(), "Error: x");

    // The remote slot sees only ERROR records, as bare messages.
    ASSERT_EQ(remote->got.size(), 2u);
    // Equality, not a search: a time, a level name or a line break added by the formatter would
    // fail here.
    EXPECT_EQ(remote->got[0], "出错了");
}

TEST(LogSetup, ARemoteHandlerThatCannotBeBuiltLeavesFileLoggingWorking) {
    TempDir dir;
    qp::logging::LogSetup setup;
    setup.exe_dir = dir.path;
    setup.console = false;
    // The return type is spelled out because a lambda that only throws would otherwise return void
    // and not fit a factory of sinks.
    setup.make_remote = []() -> std::shared_ptr<spdlog::sinks::sink> { throw std::runtime_error("no host name"); };
    // The failure is reported on stdout even though the console is switched off, so it has to be
    // captured around the setup call.
    testing::internal::CaptureStdout();
    qp::logging::setup_logger(setup);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("阿里云日志初始化失败: no host name"), std::string::npos);
    qp::log::error("仍然写入文件");
    qp::log::flush();
    const std::string text = read(dir.path / "logs" / "app.log");
    // The line that announces the remote upload must not appear when the remote sink was not
    // built.
    EXPECT_EQ(text.find("阿里云 SLS 日志上报已启用"), std::string::npos);
    EXPECT_NE(text.find("logConfig - ERROR - 仍然写入文件"), std::string::npos);
}

TEST(LogFolder, FallsBackToTheTemporaryFolder) {
    TempDir dir;
    const fs::path temp = dir.path / "tmp";
    fs::create_directories(temp);
    // A folder whose path holds "system32" in any case is never used, even if creatable.
    const fs::path sys = dir.path / "Windows" / "SysTem32";
    fs::create_directories(sys);
    EXPECT_EQ(qp::logging::choose_log_folder(sys, temp), temp / "Quillpost_logs");
    EXPECT_FALSE(fs::exists(sys / "logs"));
    // A folder that cannot be created (its parent is a file).
    const fs::path file = dir.path / "plainfile";
    std::ofstream(file) << "x";
    EXPECT_EQ(qp::logging::choose_log_folder(file, temp), temp / "Quillpost_logs");
    // The normal case.
    EXPECT_EQ(qp::logging::choose_log_folder(dir.path / "app", temp), dir.path / "app" / "logs");
    EXPECT_TRUE(fs::is_directory(dir.path / "app" / "logs"));
}

class DailyRotation : public testing::Test {
protected:
    TempDir dir;
    fs::path file() const { return dir.path / "app.log"; }
    // Two seconds before midnight. The sink reads this member through a lambda, so assigning it
    // moves the sink's clock, and the logger must not outlive the fixture.
    system_clock::time_point now = qp::test::local_time(2026, 3, 10, 23, 59, 58);

    std::shared_ptr<spdlog::logger> logger() {
        auto sink = std::make_shared<qp::logging::DailyFileSink>(file(), 30, [this] { return now; });
        sink->set_pattern("%v");
        return std::make_shared<spdlog::logger>("logConfig", sink);
    }
};

TEST_F(DailyRotation, FirstRecordAfterMidnightMovesTheFileToYesterdaysName) {
    auto log = logger();
    log->info("before midnight");
    now = qp::test::local_time(2026, 3, 11, 0, 0, 1);
    // The rotation comes before the write: this record already belongs to the new file, and the
    // old one is named after the day of its records.
    log->info("after midnight");
    log->flush();
    EXPECT_EQ(read(dir.path / "app.log.2026-03-10"), "before midnight\n");
    EXPECT_EQ(read(file()), "after midnight\n");
}

TEST_F(DailyRotation, AFileLastWrittenOnAnEarlierDayRotatesOnTheFirstRecordOfARun) {
    std::ofstream(file()) << "old run\n";
    // The day of a file found at start comes from its modification time. That time is set relative
    // to the real clock, so this test uses real time for now as well, not the fixture's fixed
    // date.
    fs::last_write_time(file(), fs::file_time_type::clock::now() - hours(24 * 3));
    const std::string old_day = qp::logging::DailyFileSink::day_of(system_clock::now() - hours(24 * 3));
    now = system_clock::now();
    auto log = logger();
    log->info("new run");
    log->flush();
    EXPECT_EQ(read(dir.path / ("app.log." + old_day)), "old run\n");
    EXPECT_EQ(read(file()), "new run\n");
}

TEST_F(DailyRotation, KeepsThirtyDatedFiles) {
    // Thirty dated files plus the one this rotation adds for 2026-03-10 make 31, so exactly one
    // has to go.
    for (int d = 1; d <= 30; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "app.log.2026-01-%02d", d);
        std::ofstream(dir.path / name) << d;
    }
    std::ofstream(dir.path / "unrelated.txt") << "stays";
    auto log = logger();
    log->info("day one");
    now = qp::test::local_time(2026, 3, 11, 0, 0, 1);
    log->info("day two");
    int dated = 0;
    // The dot after app.log keeps the current file out of the count.
    for (const auto& e : fs::directory_iterator(dir.path))
        if (e.path().filename().string().rfind("app.log.", 0) == 0) ++dated;
    EXPECT_EQ(dated, 30);
    EXPECT_FALSE(fs::exists(dir.path / "app.log.2026-01-01")) << "the oldest goes first";
    EXPECT_TRUE(fs::exists(dir.path / "app.log.2026-01-02"));
    EXPECT_TRUE(fs::exists(dir.path / "app.log.2026-03-10"));
    EXPECT_TRUE(fs::exists(dir.path / "unrelated.txt"));
}

TEST_F(DailyRotation, AnExistingDatedFileIsExtendedNotOverwritten) {
    // After the clock went back a day, the dated name may already be taken.
    std::ofstream(dir.path / "app.log.2026-03-10") << "earlier\n";
    auto log = logger();
    log->info("later");
    now = qp::test::local_time(2026, 3, 11, 0, 0, 1);
    // Sets off the rotation, which finds its target name taken and has to add to that file.
    log->info("next day");
    log->flush();
    EXPECT_EQ(read(dir.path / "app.log.2026-03-10"), "earlier\nlater\n");
}
