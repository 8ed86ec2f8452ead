#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logging/dailyFileSink.h"
#include "logging/logConfig.h"
#include "support/files.h"
#include "support/localTime.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using qp::test::TempFolder;

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(qp::test::read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Collects what the remote slot receives.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> got;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        got.emplace_back(buf.data(), buf.size());
    }
    void flush_() override {}
};

}  // namespace

TEST(LogSetup, LinesCarryTheFormatLevelNamesAndLoggerNames) {
    TempFolder dir;
    auto remote = std::make_shared<MemorySink>();
    qp::logging::LogSetup setup;
    setup.exe_dir = dir.path;
    setup.console = false;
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
    ASSERT_EQ(lines.size(), 5u + 4u + 3u) << qp::test::read_file(file);

    const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - (\S+) - (\S+) - (.*))");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"root", "INFO"},      {"root", "INFO"},      {"root", "INFO"},      {"root", "INFO"},
        {"root", "INFO"},      {"logConfig", "INFO"}, {"logConfig", "WARNING"}, {"logConfig", "ERROR"},
        {"logConfig", "ERROR"}};
    std::size_t k = 0;
    for (const auto& l : lines) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;  // trace lines
        ASSERT_LT(k, expected.size());
        EXPECT_EQ(m[2], expected[k].first) << l;
        EXPECT_EQ(m[3], expected[k].second) << l;
        ++k;
    }
    EXPECT_EQ(k, expected.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - 50), std::string(50, '='));
    EXPECT_NE(lines[1].find("日志系统初始化完成"), std::string::npos);
    EXPECT_NE(lines[2].find("日志文件: " + fs::absolute(file).string()), std::string::npos);
    EXPECT_NE(lines[3].find("阿里云 SLS 日志上报已启用（ERROR级别）"), std::string::npos);
    EXPECT_EQ(qp::test::read_file(file).find("调试信息"), std::string::npos) << "DEBUG must be written nowhere";
    EXPECT_EQ(lines.back(), "Error: x");

    // The remote slot sees only ERROR records, as bare messages.
    ASSERT_EQ(remote->got.size(), 2u);
    EXPECT_EQ(remote->got[0], "出错了");
}

TEST(LogSetup, ARemoteHandlerThatCannotBeBuiltLeavesFileLoggingWorking) {
    TempFolder dir;
    qp::logging::LogSetup setup;
    setup.exe_dir = dir.path;
    setup.console = false;
    setup.make_remote = []() -> std::shared_ptr<spdlog::sinks::sink> { throw std::runtime_error("no host name"); };
    testing::internal::CaptureStdout();
    qp::logging::setup_logger(setup);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("阿里云日志初始化失败: no host name"), std::string::npos);
    qp::log::error("仍然写入文件");
    qp::log::flush();
    const std::string text = qp::test::read_file(dir.path / "logs" / "app.log");
    EXPECT_EQ(text.find("阿里云 SLS 日志上报已启用"), std::string::npos);
    EXPECT_NE(text.find("logConfig - ERROR - 仍然写入文件"), std::string::npos);
}

TEST(LogFolder, FallsBackInOrderAndTheFirstLineSaysWhere) {
    // How each folder is made unusable: a plain file where the folder should
    // be, or a folder where app.log should be (the folder exists, the file
    // cannot be opened).
    enum Block { none, file_in_place, log_is_folder };
    struct Case {
        const char* name;
        const char* exe_sub;  // the executable's folder inside the test folder
        Block logs, temp, app_data;
        const char* expected;  // folder of app.log inside the test folder; "" = console only
        bool warns;
    } cases[] = {
        {"normal", "app", none, none, none, "app/logs", false},
        {"system folder", "Windows/SysTem32", none, none, none, "tmp/Quillpost_logs", false},
        {"logs is a file", "app", file_in_place, none, none, "tmp/Quillpost_logs", true},
        {"app.log cannot be opened", "app", log_is_folder, none, none, "tmp/Quillpost_logs", true},
        {"temporary folder unusable too", "app", file_in_place, file_in_place, none, "data/Quillpost/logs", true},
        {"nothing usable", "app", file_in_place, log_is_folder, file_in_place, "", true},
    };
    const auto block = [](const fs::path& folder, Block how) {
        fs::create_directories(folder.parent_path());
        if (how == file_in_place) std::ofstream(folder) << "x";
        if (how == log_is_folder) fs::create_directories(folder / "app.log");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const fs::path exe = dir.path / c.exe_sub;
        fs::create_directories(exe);
        block(exe / "logs", c.logs);
        block(dir.path / "tmp" / "Quillpost_logs", c.temp);
        block(dir.path / "data" / "Quillpost" / "logs", c.app_data);
        fs::create_directories(dir.path / "tmp");

        std::string console;
        qp::logging::LogSetup setup;
        setup.exe_dir = exe;
        setup.temp_dir = dir.path / "tmp";
        setup.app_data_dir = dir.path / "data";
        setup.console = false;  // still used when there is no file
        setup.console_write = [&](std::string_view t) { console += t; };
        ASSERT_NO_THROW(qp::logging::setup_logger(setup));
        qp::log::info("第一条记录");
        qp::log::flush();

        if (*c.expected == 0) {
            EXPECT_TRUE(qp::logging::log_file().empty());
            const std::string first = console.substr(0, console.find('\n'));
            EXPECT_NE(first.find("root - WARNING - 日志文件夹均不可用"), std::string::npos) << first;
            EXPECT_NE(first.find("日志只输出到控制台"), std::string::npos) << first;
            EXPECT_NE(console.find("第一条记录"), std::string::npos);
            continue;
        }
        const fs::path file = dir.path / c.expected / "app.log";
        EXPECT_EQ(qp::logging::log_file(), fs::absolute(file));
        EXPECT_TRUE(console.empty()) << "the console stays off while the file works";
        const auto lines = lines_of(file);
        ASSERT_FALSE(lines.empty());
        if (c.warns) {
            EXPECT_NE(lines[0].find("root - WARNING - 日志文件夹不可用: " + (exe / "logs").string() +
                                    "，日志写入: " + fs::absolute(file).string()),
                      std::string::npos)
                << lines[0];
        } else {
            EXPECT_EQ(lines[0].substr(lines[0].size() - 50), std::string(50, '=')) << "no warning: " << lines[0];
        }
        EXPECT_NE(lines.back().find("第一条记录"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir.path / "Windows" / "SysTem32" / "logs"));
    }
}

class DailyRotation : public testing::Test {
protected:
    TempFolder dir;
    fs::path file() const { return dir.path / "app.log"; }
    system_clock::time_point now = qp::test::local_time(2026, 3, 10, 23, 59, 58);

    std::shared_ptr<spdlog::logger> logger(qp::logging::LogFileOps ops = {}) {
        auto sink = std::make_shared<qp::logging::DailyFileSink>(file(), 30, [this] { return now; }, ops);
        sink->set_pattern("%v");
        return std::make_shared<spdlog::logger>("logConfig", sink);
    }
};

TEST_F(DailyRotation, FirstRecordAfterMidnightMovesTheFileToYesterdaysName) {
    auto log = logger();
    log->info("before midnight");
    now = qp::test::local_time(2026, 3, 11, 0, 0, 1);
    log->info("after midnight");
    log->flush();
    EXPECT_EQ(qp::test::read_file(dir.path / "app.log.2026-03-10"), "before midnight\n");
    EXPECT_EQ(qp::test::read_file(file()), "after midnight\n");
}

TEST_F(DailyRotation, AFileLastWrittenOnAnEarlierDayRotatesOnTheFirstRecordOfARun) {
    std::ofstream(file()) << "old run\n";
    fs::last_write_time(file(), fs::file_time_type::clock::now() - hours(24 * 3));
    const std::string old_day = qp::logging::DailyFileSink::day_of(system_clock::now() - hours(24 * 3));
    now = system_clock::now();
    auto log = logger();
    log->info("new run");
    log->flush();
    EXPECT_EQ(qp::test::read_file(dir.path / ("app.log." + old_day)), "old run\n");
    EXPECT_EQ(qp::test::read_file(file()), "new run\n");
}

TEST_F(DailyRotation, KeepsThirtyDatedFiles) {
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
    log->info("next day");
    log->flush();
    EXPECT_EQ(qp::test::read_file(dir.path / "app.log.2026-03-10"), "earlier\nlater\n");
}

TEST_F(DailyRotation, ARotationThatCannotCompleteLosesNoRecordAndTriesAgain) {
    // Another program holding app.log makes the rename fail; an unwritable
    // dated file makes the append fail. Either way app.log keeps every
    // record until the rotation goes through.
    struct Case {
        const char* name;
        bool dated_exists;  // the dated name is taken, so the records are appended to it
    } cases[] = {{"rename refused", false}, {"dated file cannot be opened", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder fresh;
        dir.path.swap(fresh.path);  // a clean folder per case
        now = qp::test::local_time(2026, 3, 10, 23, 59, 58);
        if (c.dated_exists) std::ofstream(dir.path / "app.log.2026-03-10") << "earlier\n";
        int refusals = 2;
        qp::logging::LogFileOps ops;
        ops.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
            if (refusals > 0) {
                --refusals;
                ec = std::make_error_code(std::errc::permission_denied);
                return;
            }
            fs::rename(from, to, ec);
        };
        ops.open_append = [&](const fs::path& p) -> std::FILE* {
            if (p.filename() == "app.log.2026-03-10" && refusals > 0) {
                --refusals;
                return nullptr;
            }
            return qp::logging::default_open_append(p);
        };
        {
            auto log = logger(ops);
            log->info("day one");
            now = qp::test::local_time(2026, 3, 11, 0, 0, 1);
            log->info("after midnight, first try fails");
            EXPECT_EQ(qp::test::read_file(file()), "day one\nafter midnight, first try fails\n");
            log->info("second try fails");
            EXPECT_EQ(qp::test::read_file(file()), "day one\nafter midnight, first try fails\nsecond try fails\n");
            log->info("third try works");
            log->flush();
        }
        const std::string earlier = c.dated_exists ? "earlier\n" : "";
        EXPECT_EQ(qp::test::read_file(dir.path / "app.log.2026-03-10"),
                  earlier + "day one\nafter midnight, first try fails\nsecond try fails\n");
        EXPECT_EQ(qp::test::read_file(file()), "third try works\n");
        EXPECT_FALSE(fs::exists(dir.path / "app.log.2026-03-11")) << "nothing filed under the next day";
        dir.path.swap(fresh.path);
    }
}

// A rename that is refused day after day (a program holding app.log without
// letting it be renamed): after a day of failures the rotation copies and
// empties instead, and a WARNING in the file says so, once an hour at most
// while nothing works.
TEST_F(DailyRotation, ARenameRefusedForADayFallsBackToCopyThenEmptyAndWarnsHourly) {
    const std::string warning = "日志文件轮转已失败超过一天";
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(warning, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    struct Case {
        const char* name;
        bool copy_works;
    } cases[] = {{"copying works", true}, {"copying fails too", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder fresh;
        dir.path.swap(fresh.path);
        now = qp::test::local_time(2026, 3, 10, 23, 59, 58);
        qp::logging::LogFileOps ops;
        ops.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
            ec = std::make_error_code(std::errc::permission_denied);
        };
        ops.open_append = [&](const fs::path& p) -> std::FILE* {
            if (!c.copy_works && p.filename() != "app.log") return nullptr;
            return qp::logging::default_open_append(p);
        };
        auto log = logger(ops);
        log->info("day one");
        now = qp::test::local_time(2026, 3, 11, 0, 0, 1);
        log->info("refused");
        now = qp::test::local_time(2026, 3, 11, 23, 0, 0);
        log->info("refused for 23 hours");
        EXPECT_EQ(count(qp::test::read_file(file())), 0u);
        now = qp::test::local_time(2026, 3, 12, 0, 0, 2);
        log->info("a day later");
        now = qp::test::local_time(2026, 3, 12, 0, 30, 0);
        log->info("half an hour on");
        log->flush();
        if (c.copy_works) {
            EXPECT_EQ(qp::test::read_file(dir.path / "app.log.2026-03-10"), "day one\nrefused\nrefused for 23 hours\n");
            const std::string now_text = qp::test::read_file(file());
            EXPECT_EQ(count(now_text), 1u);
            EXPECT_NE(now_text.find("a day later\nhalf an hour on\n"), std::string::npos) << now_text;
            // The next midnight copies at once, without a day of waiting.
            now = qp::test::local_time(2026, 3, 13, 0, 0, 1);
            log->info("next day");
            log->flush();
            EXPECT_EQ(qp::test::read_file(file()), "next day\n");
            EXPECT_EQ(count(qp::test::read_file(dir.path / "app.log.2026-03-12")), 1u);
        } else {
            EXPECT_FALSE(fs::exists(dir.path / "app.log.2026-03-10"));
            EXPECT_EQ(count(qp::test::read_file(file())), 1u) << "once an hour, not at every record";
            now = qp::test::local_time(2026, 3, 12, 1, 0, 3);
            log->info("an hour on");
            log->flush();
            const std::string text = qp::test::read_file(file());
            EXPECT_EQ(count(text), 2u);
            EXPECT_EQ(text.rfind("day one\nrefused\nrefused for 23 hours\n", 0), 0u) << "every record kept";
        }
        log.reset();
        dir.path.swap(fresh.path);
    }
}

namespace {

// The file sink over three folders (the log folder and two fall-backs),
// records written as "level - text", a clock of its own, and a file layer
// that can fail for app.log in the first folder only.
class LogFallback : public testing::Test {
protected:
    TempFolder dir;
    fs::path first = dir.path / "logs", second = dir.path / "Quillpost_logs", third = dir.path / "appdata";
    system_clock::time_point now = qp::test::local_time(2026, 3, 10, 12, 0, 0);
    std::vector<std::string> reported;
    enum class Fault { none, nothing_written, half_written, will_not_open } fault = Fault::none;
    std::uintmax_t first_free = 1ull << 30;  // what the first folder's disk has free
    std::map<std::FILE*, fs::path> opened;

    fs::path log_in(const fs::path& folder) const { return folder / "app.log"; }
    bool failing(const fs::path& p) const { return fault != Fault::none && p.parent_path() == first; }

    std::shared_ptr<spdlog::logger> logger(std::vector<fs::path> folders = {}) {
        qp::logging::LogPlaces places;
        places.folders = folders.empty() ? std::vector<fs::path>{first, second, third} : folders;
        places.report = [this](std::string_view line) { reported.emplace_back(line); };
        qp::logging::LogFileOps ops;
        ops.open_append = [this](const fs::path& p) -> std::FILE* {
            if (fault == Fault::will_not_open && failing(p)) return nullptr;
            std::FILE* f = qp::logging::default_open_append(p);
            if (f) opened[f] = p;
            return f;
        };
        ops.write = [this](std::FILE* f, const char* data, std::size_t n) -> std::size_t {
            const std::size_t cut = fault == Fault::half_written ? n / 2 : fault == Fault::nothing_written ? 0 : n;
            const std::size_t written = std::fwrite(data, 1, failing(opened[f]) ? cut : n, f);
            std::fflush(f);
            return written;
        };
        ops.free_bytes = [this](const fs::path& folder) -> std::optional<std::uintmax_t> {
            return folder == first ? first_free : 1ull << 30;
        };
        auto sink = std::make_shared<qp::logging::DailyFileSink>(std::move(places), 30, [this] { return now; }, ops);
        sink->set_pattern("%l - %v");
        return std::make_shared<spdlog::logger>("logConfig", sink);
    }
};

TEST_F(LogFallback, AFailingWriteMovesToTheNextFolderLosesNoLineAndComesBack) {
    struct Case {
        const char* name;
        Fault fault;
    } cases[] = {{"the disk takes nothing", Fault::nothing_written},
                 {"a short write", Fault::half_written},
                 {"the file no longer opens (after a rotation)", Fault::will_not_open}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder fresh;
        first = fresh.path / "logs", second = fresh.path / "Quillpost_logs", third = fresh.path / "appdata";
        reported.clear();
        fault = Fault::none;
        // The files' times are the real ones: only the rotation case moves the clock to a midnight.
        now = c.fault == Fault::will_not_open ? qp::test::local_time(2026, 3, 10, 23, 59, 0) : system_clock::now();
        auto log = logger();
        log->info("one");
        fault = c.fault;
        if (c.fault == Fault::will_not_open) now = qp::test::local_time(2026, 3, 11, 0, 0, 1);  // rotates, reopens
        const std::string day_before = qp::logging::DailyFileSink::day_of(now - hours(1));
        log->info("two");
        log->info("three");
        ASSERT_EQ(reported.size(), 1u) << "one line on standard error";
        EXPECT_NE(reported[0].find("日志文件 " + log_in(first).string() + " 写入失败（"), std::string::npos) << reported[0];
        EXPECT_NE(reported[0].find("之后的日志写入: " + log_in(second).string()), std::string::npos) << reported[0];
        const std::string kept = c.fault == Fault::will_not_open ? qp::test::read_file(fs::path(log_in(first)) += "." + day_before)
                                                                 : qp::test::read_file(log_in(first));
        EXPECT_EQ(kept, "info - one\n") << "no cut line, nothing lost";
        EXPECT_EQ(qp::test::read_file(log_in(second)), "warning - " + reported[0] + "\ninfo - two\ninfo - three\n");

        // The folder works again: looked at no more than once a minute.
        fault = Fault::none;
        now += seconds(30);
        log->info("four");
        EXPECT_EQ(qp::test::read_file(log_in(second)), "warning - " + reported[0] + "\ninfo - two\ninfo - three\ninfo - four\n");
        now += seconds(31);
        log->info("five");
        const std::string back = qp::test::read_file(log_in(first));
        EXPECT_NE(back.find("warning - 日志文件夹已恢复，日志重新写入: " + log_in(first).string() + "（此前写入: " +
                            log_in(second).string() + "）\ninfo - five\n"),
                  std::string::npos)
            << back;
        EXPECT_EQ(qp::test::read_file(log_in(second)).find("five"), std::string::npos);
        EXPECT_FALSE(fs::exists(third));
        EXPECT_EQ(reported.size(), 1u);
    }
}

// A full disk opens its files and takes nothing: the sink does not go back
// to it (one failed record and one more line a minute) until it has room.
TEST_F(LogFallback, AFullDiskIsNotTakenBackUntilItHasRoom) {
    now = system_clock::now();
    auto log = logger();
    log->info("one");
    fault = Fault::nothing_written;
    first_free = 0;
    log->info("two");
    ASSERT_EQ(reported.size(), 1u);
    for (int minute = 1; minute <= 3; ++minute) {
        now += seconds(61);
        log->info("still full " + std::to_string(minute));
    }
    EXPECT_EQ(reported.size(), 1u) << "no going back and failing again each minute";
    EXPECT_EQ(qp::test::read_file(log_in(first)), "info - one\n");
    EXPECT_NE(qp::test::read_file(log_in(second)).find("info - still full 3\n"), std::string::npos);
    // Room again: back at the next look.
    fault = Fault::none;
    first_free = qp::logging::LOOK_BACK_FREE_BYTES;
    now += seconds(61);
    log->info("room again");
    EXPECT_NE(qp::test::read_file(log_in(first)).find("info - room again\n"), std::string::npos) << qp::test::read_file(log_in(first));
    EXPECT_EQ(reported.size(), 1u);
}

// The real file layer: the log folder is removed while the service writes.
// The next record notices, goes to the next folder whole, and the log returns
// once the folder is back.
TEST_F(LogFallback, TheLogFolderRemovedWhileWriting) {
    auto log = logger();
    log->info("one");
    fs::remove_all(first);
    log->info("two");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("文件或其文件夹已被移走或删除"), std::string::npos) << reported[0];
    EXPECT_EQ(qp::test::read_file(log_in(second)), "warning - " + reported[0] + "\ninfo - two\n");
    now += minutes(2);
    log->info("three (the folder is still gone)");
    EXPECT_FALSE(fs::exists(first)) << "not made again just to look";
    fs::create_directories(first);
    now += minutes(2);
    log->info("four");
    EXPECT_NE(qp::test::read_file(log_in(first)).find("info - four\n"), std::string::npos);
    EXPECT_EQ(reported.size(), 1u);
}

// No folder left: one line on standard error, then the file sink writes
// nothing (the console still has the records), and nothing throws.
TEST_F(LogFallback, WithEveryFolderFailingTheConsoleIsAllThatIsLeft) {
    fault = Fault::nothing_written;
    auto log = logger({first});
    fault = Fault::none;
    log->info("one");
    fault = Fault::half_written;
    log->info("two");
    log->info("three");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("日志只输出到控制台"), std::string::npos) << reported[0];
    EXPECT_EQ(qp::test::read_file(log_in(first)), "info - one\n");
}

}  // namespace
