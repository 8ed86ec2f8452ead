// The journal's file: records that outlive the process, a damaged file, retention.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal/journalStore.h"
#include "support/files.h"

namespace {
namespace fs = std::filesystem;
using qp::journal::JournalStore;
using qp::journal::StoredSend;
using qp::test::TempFolder;

StoredSend queued_send(const std::string& id, bool async, std::int64_t accepted_ms = 1000) {
    StoredSend s;
    s.id = id;
    s.action = "sendText";
    s.caller = "local";
    s.async = async;
    s.state = "queued";
    s.accepted_ms = accepted_ms;
    return s;
}

// The records, the run numbers and the payloads outlive the process; what
// the last run left half-done is put right at the next start.
TEST(JournalStore, RecordsSurviveReopeningAndAnUnfinishedRunIsPutRight) {
    TempFolder dir;
    const fs::path file = dir.path / qp::journal::JOURNAL_FILE_NAME;
    std::int64_t first_run;
    {
        JournalStore store(file);
        first_run = store.run_number();
        auto sending = queued_send("a-1", false);
        auto waiting_sync = queued_send("a-2", false);
        auto waiting_async = queued_send("a-3", true);
        auto done = queued_send("a-4", true);
        const std::string payload = R"({"key":"sendText","text":"整段内容-queued-payload-"})";
        const std::string ended_payload = R"({"key":"sendText","text":"-only-in-the-payload-"})";
        store.insert(sending, nullptr, nullptr);
        store.insert(waiting_sync, nullptr, nullptr);
        store.insert(waiting_async, &payload, nullptr);
        store.insert(done, &ended_payload, nullptr);
        store.mark_sending("a-1", 1100);
        done.state = "sent";
        done.ended_ms = 1200;
        done.answer_status = 200;
        done.answer_body = R"({"status":"success"})";
        store.finish(done);
        EXPECT_EQ(store.queued_payload_bytes(), payload.size());
        EXPECT_FALSE(store.payload("a-4")) << "a payload goes when its send ends";
    }
    // Nothing of the ended send's request is left in the file (closing the
    // store wrote the log back into it).
    std::ifstream raw(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(raw)), {});
    EXPECT_EQ(bytes.find("-only-in-the-payload-"), std::string::npos);
    EXPECT_NE(bytes.find("-queued-payload-"), std::string::npos) << "the queued one is kept";
    JournalStore again(file);
    EXPECT_GT(again.run_number(), first_run) << "ids of this run never repeat the last run's";
    const auto interrupted = again.recover(5000, "服务已重启");
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_EQ(interrupted[0].id, "a-1");
    EXPECT_EQ(again.find("a-1")->state, "interrupted");
    EXPECT_EQ(again.find("a-2")->state, "failed");
    EXPECT_EQ(again.find("a-2")->error, "服务已重启");
    const auto queued = again.queued_async();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, "a-3");
    EXPECT_EQ(again.payload("a-3"), R"({"key":"sendText","text":"整段内容-queued-payload-"})");
    EXPECT_EQ(again.find("a-4")->answer_body, R"({"status":"success"})");
    // Queued first, then the rest newest first.
    std::vector<std::string> order;
    for (const auto& s : again.newest(10)) order.push_back(s.id);
    EXPECT_EQ(order, (std::vector<std::string>{"a-3", "a-4", "a-2", "a-1"}));
}

TEST(JournalStore, ADamagedFileIsMovedAsideAndANewOneServes) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"not a database at all", std::string(8192, 'x')},
        {"a database header over garbage", std::string("SQLite format 3\0", 16) + std::string(8176, '\xff')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const fs::path file = dir.path / qp::journal::JOURNAL_FILE_NAME;
        std::ofstream(file, std::ios::binary) << c.content;
        JournalStore store(file);
        ASSERT_TRUE(store.moved_aside());
        EXPECT_EQ(store.moved_aside()->to.parent_path(), dir.path);
        EXPECT_EQ(store.moved_aside()->to.filename().string().rfind("quillpost.db.broken-", 0), 0u);
        std::ifstream aside(store.moved_aside()->to, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.content) << "kept as it was";
        auto s = queued_send("b-1", false);
        store.insert(s, nullptr, nullptr);
        EXPECT_EQ(store.count(), 1u);
    }
}

// Retention: the newest records and the recent ones stay, queued sends
// always; keys older than the window go.
TEST(JournalStore, PruningKeepsTheNewestRecentRecordsAndEveryQueuedOne) {
    JournalStore store(":memory:");
    constexpr std::int64_t day = 24LL * 3600 * 1000;
    const std::int64_t now = 100 * day;
    auto old_queued = queued_send("q", true, now - 40 * day);
    store.insert(old_queued, nullptr, nullptr);
    for (int i = 0; i < 10; ++i) {
        auto s = queued_send("e" + std::to_string(i), false, now - (i < 3 ? 40 : 1) * day);
        store.insert(s, nullptr, nullptr);
        s.state = "sent";
        store.finish(s);
    }
    qp::journal::IdempotencyEntry old_key{"local", "k-old", "h", "e0", now - 2 * day};
    qp::journal::IdempotencyEntry new_key{"local", "k-new", "h", "e9", now};
    auto k1 = queued_send("k1", false), k2 = queued_send("k2", false);
    store.insert(k1, nullptr, &old_key);
    store.insert(k2, nullptr, &new_key);
    store.prune({30, 5}, now, now - day);
    std::vector<std::string> left;
    for (const auto& s : store.newest(100)) left.push_back(s.id);
    // The 30-day rule took e0..e2; the newest five records are k2, k1, e9,
    // e8 and e7, so the older ended ones went; q, 40 days old, is queued.
    EXPECT_EQ(left, (std::vector<std::string>{"k2", "k1", "q", "e9", "e8", "e7"}));
    EXPECT_FALSE(store.idempotency("local", "k-old", 0));
    EXPECT_TRUE(store.idempotency("local", "k-new", now - day));
    EXPECT_FALSE(store.idempotency("crm", "k-new", 0)) << "keys are per caller";
}

}  // namespace
