// The temporary-file registry on a private temporary folder, with a fixed
// clock and file times set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "delivery/tempFileRegistry.h"
#include "platform/files.h"
#include "platform/host.h"
#include "support/files.h"
#include "support/localTime.h"
#include "support/logCapture.h"

namespace qp::delivery {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test::log_capture;
using test::logged;
using test::local_time;
using test::logged_prefix;

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

bool messages_at_level_empty(const std::string& level) { return test::messages_at(level).empty(); }
std::string_view platform_eol() { return platform::text_line_ending(); }

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("qp_registry_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
        now = local_time(2026, 12, 14, 9, 30, 15, 123456);
        reg = std::make_unique<TempFileRegistry>(dir, [this] { return now; });
        log_capture().clear();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file in its own "clip_" folder, last modified `age` before `now`.
    std::string download(const std::string& name, seconds age) {
        const fs::path d = dir / ("clip_" + std::to_string(++counter));
        fs::create_directory(d);
        const fs::path f = d / platform::path_from_utf8(name);
        write_text(f, "content of " + name);
        fs::last_write_time(f, time_point_cast<fs::file_time_type::duration>(file_clock::from_sys(now - age)));
        return platform::path_to_utf8(f);
    }

    nlohmann::json stored() { return nlohmann::json::parse(qp::test::read_file(reg->list_file())); }

    fs::path dir;
    system_clock::time_point now;
    std::unique_ptr<TempFileRegistry> reg;
    int counter = 0;
};

TEST_F(RegistryTest, PeriodicCleanupDeletesOnlyFilesOlderThanTwoMinutes) {
    const std::string young = download("young.pdf", 119s);
    const std::string old = download("old.pdf", 121s);
    reg->add_temp_file(young);
    reg->add_temp_file(old);
    log_capture().clear();

    reg->perform_cleanup();

    EXPECT_TRUE(fs::exists(platform::path_from_utf8(young)));
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(old)));
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(old).parent_path())) << "its emptied clip_ folder goes too";
    EXPECT_EQ(stored()["files"], nlohmann::json::array({young}));
    EXPECT_TRUE(logged("INFO", "🗑️ 清理开始 | 临时文件数：2 | 发现可清理文件数: 1"));
    EXPECT_TRUE(logged("INFO", "🗑️ 清理临时文件: " + old));
    EXPECT_TRUE(logged("DEBUG", "🗑️ 清理空目录: " + platform::path_to_utf8(platform::path_from_utf8(old).parent_path())));
    EXPECT_TRUE(logged("INFO", "🗑️ 清理完成 | 清理 1 个文件 | 剩余待清理文件数: 1"));

    // Two minutes later the young one has aged too.
    now += 2s;
    reg->perform_cleanup();
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(young)));
    EXPECT_EQ(stored()["files"], nlohmann::json::array());
}

TEST_F(RegistryTest, FirstCleanupWithoutRegistryWritesAnEmptyOne) {
    ASSERT_FALSE(fs::exists(reg->list_file()));
    reg->perform_cleanup();
    EXPECT_EQ(stored()["files"], nlohmann::json::array());
    EXPECT_TRUE(messages_at_level_empty("WARNING"));
    EXPECT_TRUE(logged("INFO", "🗑️ 清理开始 | 临时文件数：0 | 发现可清理文件数: 0"));
}

TEST_F(RegistryTest, FileIsLaidOutExactly) {
    const std::string chinese = platform::path_to_utf8(dir / "clip_a") + "\\报告 2024.pdf";
    reg->save_temp_files({chinese, "b\"q", "", chinese, "b\"q"});
    const std::string eol(platform_eol());
    const std::string expected = "{" + eol + "  \"last_updated\": \"2026-12-14T09:30:15.123456\"," + eol +
                                 "  \"files\": [" + eol + "    " + nlohmann::json(chinese).dump(-1, ' ', false) + "," +
                                 eol + "    \"b\\\"q\"" + eol + "  ]" + eol + "}";
    EXPECT_EQ(qp::test::read_file(reg->list_file()), expected);
    EXPECT_NE(qp::test::read_file(reg->list_file()).find("报告"), std::string::npos) << "Chinese written as itself";
    EXPECT_TRUE(logged("DEBUG", "📁 保存临时文件列表: 2 个文件"));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().extension(), ".tmp") << "the sibling was renamed over the registry: " << e.path();

    now = local_time(2026, 12, 14, 9, 30, 16, 0);
    reg->save_temp_files({});
    EXPECT_EQ(qp::test::read_file(reg->list_file()), "{" + eol + "  \"last_updated\": \"2026-12-14T09:30:16\"," + eol +
                                               "  \"files\": []" + eol + "}");
}

TEST_F(RegistryTest, UnreadableRegistryCountsAsEmptyAndIsReplaced) {
    const std::vector<std::string> broken = {"not json {", "[\"a\", \"b\"]", "{\"files\": \"abc\"}", "\"text\""};
    for (const auto& content : broken) {
        SCOPED_TRACE(content);
        write_text(reg->list_file(), content);
        log_capture().clear();
        EXPECT_TRUE(reg->load_temp_files().empty());
        EXPECT_TRUE(logged_prefix("WARNING", "⚠️ 读取临时文件列表失败: "));
        reg->add_temp_file("/x/new.bin");
        EXPECT_EQ(stored()["files"], nlohmann::json::array({"/x/new.bin"}));
        fs::remove(reg->list_file());
    }
}

TEST_F(RegistryTest, LoadKeepsOnlyNonEmptyStringsAndSaveWritesEachOnce) {
    write_text(reg->list_file(), R"({"files": ["a", "", 5, null, true, {"x": 1}, ["y"], "b", "a"], "other": 1})");
    EXPECT_EQ(reg->load_temp_files(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(logged("DEBUG", "📁 从文件加载临时文件列表: 3 个文件"));
    reg->add_temp_file("c");
    EXPECT_EQ(stored()["files"], nlohmann::json::array({"a", "b", "c"}));
    EXPECT_TRUE(logged("INFO", "📁 添加临时文件: c | 临时文件总数: 4"));
    write_text(reg->list_file(), R"({"last_updated": "x"})");
    EXPECT_TRUE(reg->load_temp_files().empty()) << "no files key: empty, no warning";
    EXPECT_TRUE(messages_at_level_empty("WARNING"));
}

TEST_F(RegistryTest, AddingAListedPathWritesNothingAndLogsNothing) {
    reg->add_temp_file("/p/one");
    const std::string before = qp::test::read_file(reg->list_file());
    log_capture().clear();
    now += 5s;  // a save would change last_updated
    reg->add_temp_file("/p/one");
    EXPECT_EQ(qp::test::read_file(reg->list_file()), before);
    for (const auto& r : log_capture().records()) EXPECT_NE(r.level, "INFO") << r.message;
}

TEST_F(RegistryTest, ConcurrentAdditionsAreAllKept) {
    // Download paths that do not exist (yet): a cleanup may take them off.
    const auto entry = [this](int t, int i) {
        return platform::path_to_utf8(dir / ("clip_t" + std::to_string(t)) / ("f" + std::to_string(i)));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t, &entry] {
            for (int i = 0; i < 25; ++i) reg->add_temp_file(entry(t, i));
        });
    // A cleanup running at the same time must not drop additions either.
    threads.emplace_back([this] {
        for (int i = 0; i < 10; ++i) reg->perform_cleanup();
    });
    for (auto& th : threads) th.join();
    // The listed paths do not exist, so cleanups may remove them; what is
    // left plus what a cleanup removed must account for every addition.
    std::set<std::string> listed;
    const nlohmann::json doc = stored();
    for (const auto& f : doc["files"]) listed.insert(f.get<std::string>());
    int accounted = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i) {
            const std::string p = entry(t, i);
            if (listed.count(p) || logged("DEBUG", "🗑️ 文件不存在，无需清理: " + p)) ++accounted;
        }
    EXPECT_EQ(accounted, 100);
}

TEST_F(RegistryTest, TwoAdditionsAtOnceAreBothListed) {
    std::thread a([this] { reg->add_temp_file("/same/moment/a"); });
    std::thread b([this] { reg->add_temp_file("/same/moment/b"); });
    a.join();
    b.join();
    std::set<std::string> listed;
    const nlohmann::json doc = stored();
    for (const auto& f : doc["files"]) listed.insert(f.get<std::string>());
    EXPECT_EQ(listed, (std::set<std::string>{"/same/moment/a", "/same/moment/b"}));
}

TEST_F(RegistryTest, SingleFileCleanupRules) {
    // The only file of its folder: both go.
    const std::string only = download("only.txt", 0s);
    EXPECT_TRUE(reg->cleanup_single_file(only));
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(only).parent_path()));

    // A folder that still holds something stays.
    const std::string shared = download("a.txt", 0s);
    write_text(platform::path_from_utf8(shared).parent_path() / "b.txt", "b");
    EXPECT_TRUE(reg->cleanup_single_file(shared));
    EXPECT_TRUE(fs::exists(platform::path_from_utf8(shared).parent_path()));

    // Gone already: counts as cleaned.
    log_capture().clear();
    EXPECT_TRUE(reg->cleanup_single_file(only));
    EXPECT_TRUE(logged("DEBUG", "🗑️ 文件不存在，无需清理: " + only));
}

// The registry lies in a folder any program of the user can write to: what
// it lists is deleted only when it is a regular file directly in a "clip_"
// folder of the temporary folder. Anything else leaves the list and stays.
TEST_F(RegistryTest, EntriesOutsideADownloadFolderStayOnDiskAndLeaveTheList) {
    const fs::path outside = fs::temp_directory_path() / ("qp_outside_" + std::to_string(std::random_device{}()));
    fs::create_directories(outside / "clip_x");
    write_text(outside / "victim.txt", "keep me");
    write_text(outside / "clip_x" / "f.bin", "keep me too");
    fs::create_directories(dir / "clip_real");
    write_text(dir / "clip_real" / "inner.bin", "keep");
    fs::create_directories(dir / "clip_real" / "sub");
    write_text(dir / "clip_real" / "sub" / "deep.bin", "keep");
    fs::create_directories(dir / "clip_linkdir");
    fs::create_directory_symlink(outside, dir / "clip_linkdir" / "folder");
    fs::create_directory_symlink(outside, dir / "clip_symlinked");
    fs::create_directories(dir / "clip_links");
    fs::create_symlink(outside / "victim.txt", dir / "clip_links" / "victim.txt");
    write_text(dir / "beside.txt", "keep");
    const auto old = time_point_cast<fs::file_time_type::duration>(file_clock::from_sys(now - 600s));
    for (const fs::path& p : {outside / "victim.txt", outside / "clip_x" / "f.bin", dir / "beside.txt",
                              dir / "clip_real" / "sub" / "deep.bin", dir / "clip_real" / "sub"})
        fs::last_write_time(p, old);

    struct Case {
        const char* why;
        fs::path path;
        fs::path must_stay;
    };
    const Case cases[] = {
        {"outside the temporary folder", outside / "victim.txt", outside / "victim.txt"},
        {"a clip_ folder of another folder", outside / "clip_x" / "f.bin", outside / "clip_x" / "f.bin"},
        {"directly in the temporary folder", dir / "beside.txt", dir / "beside.txt"},
        {"the registry itself", reg->list_file(), reg->list_file()},
        {"climbing out with ..", dir / "clip_real" / ".." / ".." / outside.filename() / "victim.txt",
         outside / "victim.txt"},
        {"one folder too deep", dir / "clip_real" / "sub" / "deep.bin", dir / "clip_real" / "sub" / "deep.bin"},
        {"a folder in a clip_ folder", dir / "clip_real" / "sub", dir / "clip_real" / "sub" / "deep.bin"},
        {"through a linked folder", dir / "clip_linkdir" / "folder" / "victim.txt", outside / "victim.txt"},
        {"a clip_ folder that is a link", dir / "clip_symlinked" / "victim.txt", outside / "victim.txt"},
        {"a link to a file", dir / "clip_links" / "victim.txt", outside / "victim.txt"},
        {"relative", fs::path("clip_real") / "inner.bin", dir / "clip_real" / "inner.bin"},
    };
    for (const bool at_exit : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (at_exit ? " (exit cleanup)" : " (periodic cleanup)"));
            const std::string entry = platform::path_to_utf8(c.path);
            fs::remove(reg->list_file());
            reg->add_temp_file(entry);
            log_capture().clear();
            if (at_exit) reg->cleanup_all_temp_files();
            else reg->perform_cleanup();
            EXPECT_TRUE(fs::exists(c.must_stay));
            if (c.path.is_absolute()) {
                EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << "the entry itself is left alone too";
            }
            EXPECT_EQ(stored()["files"], nlohmann::json::array()) << "dropped from the list";
            EXPECT_EQ(test::messages_at("WARNING").size(), 1u);
            EXPECT_TRUE(logged("INFO", at_exit ? "🗑️ 程序退出清理完成 | 成功清理 0 个文件 | 剩余文件: 0"
                                               : "🗑️ 清理完成 | 清理 0 个文件 | 剩余待清理文件数: 0"));
        }
    }
    EXPECT_EQ(qp::test::read_file(outside / "victim.txt"), "keep me");
    fs::remove_all(outside);
}

TEST_F(RegistryTest, AHugeRegistryFileIsNotReadIntoMemory) {
    {
        std::ofstream out(reg->list_file(), std::ios::binary);
        out << "{\"files\": [\"";
        const std::string block(1 << 20, 'a');
        for (int i = 0; i < 9; ++i) out << block;
        out << "\"]}";
    }
    EXPECT_TRUE(reg->load_temp_files().empty());
    EXPECT_TRUE(logged_prefix("WARNING", "⚠️ 读取临时文件列表失败: "));
}

// The exit cleanup deletes what is done with, but a file pasted in the last
// two minutes may still be read by WeCom: it stays, listed, for the next run.
TEST_F(RegistryTest, ExitCleanupKeepsFilesPastedInTheLastTwoMinutes) {
    const std::string old = download("old.bin", 121s);
    const std::string fresh = download("fresh.bin", 1s);
    const std::string edge = download("edge.bin", 119s);
    const std::string gone = platform::path_to_utf8(dir / "clip_gone" / "gone.bin");
    for (const auto& f : {old, fresh, edge, gone}) reg->add_temp_file(f);
    log_capture().clear();
    reg->cleanup_all_temp_files();
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(old)));
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(old).parent_path()));
    EXPECT_TRUE(fs::exists(platform::path_from_utf8(fresh)));
    EXPECT_TRUE(fs::exists(platform::path_from_utf8(edge)));
    std::vector<std::string> listed = stored()["files"];
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected{fresh, edge};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(logged("INFO", "🗑️ 程序退出 | 开始清理临时文件: 4 个"));
    EXPECT_TRUE(logged("INFO", "🗑️ 保留 2 个两分钟内粘贴的文件（企业微信可能仍在读取），下次启动后清理"));
    EXPECT_TRUE(logged("INFO", "🗑️ 程序退出清理完成 | 成功清理 2 个文件 | 剩余文件: 2"));
}

// Downloads are accounted for from their first byte: a folder listed as
// pending when it is made, unlisted "clip_" folders and list siblings a crash
// left all go once an hour old by the registry's clock, and only then; what
// a live download of this process owns, links and other names stay.
TEST_F(RegistryTest, LeftoversGoOnceAnHourOldByTheClock) {
    const auto at = [this](const fs::path& p, system_clock::time_point t) {
        fs::last_write_time(p, time_point_cast<fs::file_time_type::duration>(file_clock::from_sys(t)));
    };
    // A folder with one file, both last changed at `t`.
    const auto folder = [&](const std::string& name, system_clock::time_point t) {
        const fs::path d = dir / name;
        fs::create_directory(d);
        write_text(d / "part.bin", "partial");
        at(d / "part.bin", t);
        at(d, t);
        return d;
    };
    const fs::path killed = folder("clip_killed", now);        // pending, its run is gone
    const fs::path live = folder("clip_live", now);            // pending, a download of ours at work
    const fs::path unlisted = folder("clip_unlisted", now);    // in no list at all
    const fs::path other = folder("not_clip_other", now);      // not ours by name
    const fs::path outside = dir.parent_path() / ("qp_outside_" + std::to_string(std::random_device{}()));
    fs::create_directories(outside);
    write_text(outside / "victim.txt", "keep me");
    fs::create_directory_symlink(outside, dir / "clip_link");  // a link named like ours
    const fs::path sibling = dir / "sendfile_temp_files.0123456789abcdef.tmp";
    write_text(sibling, "{\"files\": []}");
    at(sibling, now);

    reg->add_pending_folder(killed);
    reg->add_pending_folder(live);
    // The run that made `killed` ended: a fresh registry of another run
    // shares the list file, and owns only what it made itself.
    TempFileRegistry next(dir, [this] { return now; });
    next.add_pending_folder(live);

    const auto pending = [&] {
        std::vector<std::string> p = next.load_pending_folders();
        std::sort(p.begin(), p.end());
        return p;
    };
    now += minutes(59);
    next.perform_cleanup();
    for (const auto& p : {killed, live, unlisted, other}) EXPECT_TRUE(fs::exists(p)) << p << " (59 minutes)";
    EXPECT_TRUE(fs::exists(sibling));
    EXPECT_EQ(pending(), (std::vector<std::string>{platform::path_to_utf8(killed), platform::path_to_utf8(live)}));

    now += minutes(2);
    log_capture().clear();
    next.perform_cleanup();
    EXPECT_FALSE(fs::exists(killed)) << "pending, no live download, an hour old";
    EXPECT_FALSE(fs::exists(unlisted)) << "in no list, an hour old";
    EXPECT_FALSE(fs::exists(sibling)) << "a list sibling a crash left";
    EXPECT_TRUE(fs::exists(live)) << "owned by a live download";
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "clip_link")));
    EXPECT_EQ(qp::test::read_file(outside / "victim.txt"), "keep me");
    EXPECT_TRUE(fs::exists(reg->list_file()));
    EXPECT_EQ(pending(), std::vector<std::string>{platform::path_to_utf8(live)});
    EXPECT_TRUE(logged("INFO", "🗑️ 清理未粘贴的下载文件夹: " + platform::path_to_utf8(killed)));
    EXPECT_TRUE(logged("INFO", "🗑️ 清理无记录的下载文件夹: " + platform::path_to_utf8(unlisted)));
    EXPECT_TRUE(logged("INFO", "🗑️ 清理残留的临时列表文件: " + platform::path_to_utf8(sibling)));

    // The download settles at its paste: its file is listed instead.
    next.settle_pending_folder(live, platform::path_to_utf8(live / "part.bin"));
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(stored()["files"], nlohmann::json::array({platform::path_to_utf8(live / "part.bin")}));
    // The exit removes what this run made and never pasted.
    const fs::path unpasted = folder("clip_unpasted", now);
    next.add_pending_folder(unpasted);
    next.cleanup_all_temp_files();
    EXPECT_FALSE(fs::exists(unpasted));
    EXPECT_TRUE(pending().empty());
    fs::remove_all(outside);
}

// Two copies of the service share one registry file: neither may lose the
// other's additions (each save replaces the whole file).
TEST_F(RegistryTest, TwoWritersInTwoProcessesKeepEveryEntry) {
    constexpr int kEach = 150;
    std::vector<pid_t> children;
    for (const char* tag : {"a", "b"}) {
        const std::string count = std::to_string(kEach);
        const std::string temp = dir.string();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(REGISTRY_WRITER_BIN, REGISTRY_WRITER_BIN, temp.c_str(), tag, count.c_str(), nullptr);
            _exit(127);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<std::string> listed;
    const nlohmann::json doc = stored();
    for (const auto& f : doc["files"]) listed.insert(f.get<std::string>());
    for (const char* tag : {"a", "b"})
        for (int i = 0; i < kEach; ++i) {
            const std::string p = platform::path_to_utf8(dir / (std::string("clip_") + tag) / std::to_string(i));
            EXPECT_TRUE(listed.count(p)) << p;
        }
    EXPECT_EQ(listed.size(), 2u * kEach);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().extension(), ".tmp") << "no sibling left behind: " << e.path();
}

TEST(IsoLocalTime, MicrosecondsOnlyWhenNotZero) {
    EXPECT_EQ(iso_local_time(local_time(2024, 5, 1, 9, 30, 15, 123456)), "2024-05-01T09:30:15.123456");
    EXPECT_EQ(iso_local_time(local_time(2024, 5, 1, 9, 30, 15, 7)), "2024-05-01T09:30:15.000007");
    EXPECT_EQ(iso_local_time(local_time(2024, 5, 1, 9, 30, 15, 0)), "2024-05-01T09:30:15");
}

}  // namespace
}  // namespace qp::delivery
