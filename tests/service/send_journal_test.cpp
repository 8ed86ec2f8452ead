// The send journal and the locked-screen rule, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include "platform/desktop.h"
#include "journal/journalStore.h"
#include "service/sendJournal.h"
#include "wecom/lockedScreen.h"

namespace {
using nlohmann::json;
using qp::platform::InputDesktopFacts;

TEST(LockedScreenRule, OnlyTheUnlockedDefaultDesktopTakesKeys) {
    const std::string locked = qp::wecom::LOCKED_SCREEN_MESSAGE, secure = qp::wecom::SECURE_DESKTOP_MESSAGE;
    struct Case {
        const char* name;
        InputDesktopFacts facts;
        std::string refusal;  // "" = keys may go out
    } cases[] = {
        {"unlocked, own desktop", {false, "Default"}, ""},
        {"lock state unknown (Wine), own desktop", {std::nullopt, "Default"}, ""},
        {"desktop name in another case", {false, "default"}, ""},
        {"session locked although Default is reported", {true, "Default"}, locked},
        {"input desktop cannot be opened", {false, std::nullopt}, locked},
        {"nothing known at all", {std::nullopt, std::nullopt}, locked},
        {"Winlogon on a locked session", {true, "Winlogon"}, locked},
        {"Winlogon, lock state unknown", {std::nullopt, "Winlogon"}, locked},
        {"Winlogon on an unlocked session: elevation prompt", {false, "Winlogon"}, secure},
        {"screen saver", {false, "Screen-saver"}, secure},
        {"a desktop of some other program", {false, "Sandbox"}, secure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = qp::wecom::locked_screen_refusal(c.facts);
        EXPECT_EQ(r.value_or(""), c.refusal);
    }
}

// The session's raw lock flags mean the opposite on Windows 7 / Server 2008
// R2; the elevation prompt's own process tells its secure desktop from the
// lock screen when the lock state is not known.
TEST(LockedScreenRule, RawSessionFlagsAndTheElevationPrompt) {
    using qp::wecom::session_locked_from_flags;
    struct Flags {
        long flags;
        unsigned major, minor;
        std::optional<bool> locked;
    } flag_cases[] = {
        {0, 10, 0, true},  {1, 10, 0, false}, {0, 6, 2, true},   {1, 6, 3, false},
        {0, 6, 1, false},  {1, 6, 1, true},   {-1, 10, 0, std::nullopt}, {-1, 6, 1, std::nullopt},
        {7, 10, 0, std::nullopt},
    };
    for (const auto& c : flag_cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " on " + std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(session_locked_from_flags(c.flags, c.major, c.minor), c.locked);
    }

    const std::string locked = qp::wecom::LOCKED_SCREEN_MESSAGE, secure = qp::wecom::SECURE_DESKTOP_MESSAGE;
    const auto facts = [](long flags, unsigned major, unsigned minor, const char* desktop, bool prompt) {
        InputDesktopFacts f;
        f.session_flags = flags;
        f.os_major = major;
        f.os_minor = minor;
        f.desktop_name = desktop;
        f.elevation_prompt = prompt;
        return f;
    };
    struct Case {
        const char* name;
        InputDesktopFacts facts;
        std::string refusal;
    } cases[] = {
        {"Windows 7 reports 0 for an unlocked session", facts(0, 6, 1, "Default", false), ""},
        {"Windows 7 reports 1 for a locked one", facts(1, 6, 1, "Default", false), locked},
        {"Windows 10, unlocked", facts(1, 10, 0, "Default", false), ""},
        {"Windows 7 elevation prompt", facts(0, 6, 1, "Winlogon", false), secure},
        {"Windows 10 elevation prompt", facts(1, 10, 0, "Winlogon", true), secure},
        {"lock state unknown, prompt process running", facts(-1, 10, 0, "Winlogon", true), secure},
        {"lock state unknown, no prompt", facts(-1, 10, 0, "Winlogon", false), locked},
        {"locked with a prompt pending", facts(0, 10, 0, "Winlogon", true), locked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qp::wecom::locked_screen_refusal(c.facts).value_or(""), c.refusal);
    }
}

TEST(SendJournal, SummaryKeepsOnlyAShortPreviewAndCounts) {
    const std::string long_text = "一二三四五六七八九十abcdefghijklmnopqrst👋XYZ-the-rest-is-secret";
    const json composite = {{"key", "sendMessage"}, {"text", long_text},
                            {"imgList", {"a", "b", "c"}}, {"urlList", {"http://x/1"}}};
    const auto s = qp::service::summarize_request("sendMessage", composite);
    EXPECT_EQ(s["text_length"], 53);
    EXPECT_EQ(s["text_preview"], "一二三四五六七八九十abcdefghijklmnopqrst");
    EXPECT_EQ(s["pictures"], 3);
    EXPECT_EQ(s["files"], 1);
    EXPECT_EQ(s.dump().find("secret"), std::string::npos);

    const json custom = {{"customizeMessageList",
                          {{{"key", "text"}, {"value", "hi"}}, {{"key", "img"}, {"value", "x"}},
                           {{"key", "url"}, {"value", "u"}}, {{"key", "img"}, {"value", "y"}}, "junk"}}};
    const auto c = qp::service::summarize_request("sendCustomizeMessage", custom);
    EXPECT_EQ(c["text_preview"], "hi");
    EXPECT_EQ(c["pictures"], 2);
    EXPECT_EQ(c["files"], 1);

    const auto odd = qp::service::summarize_request("sendText", json{{"text", 42}});
    EXPECT_EQ(odd["text_length"], 0);
}

TEST(SendJournal, KeepsTheNewestTwoHundredNewestFirst) {
    qp::service::SendJournal journal;
    std::vector<std::string> ids;
    for (int i = 0; i < 205; ++i) {
        auto r = journal.begin("sendText", json{{"text", "n" + std::to_string(i)}}, "local");
        qp::net::HttpResponse ok;
        ok.status = 200;
        ids.push_back(r->answer(ok).headers.back().second);
    }
    const auto sends = journal.to_json()["sends"];
    ASSERT_EQ(sends.size(), qp::service::SEND_LIST_SIZE);
    EXPECT_EQ(sends[0]["id"], ids.back());
    EXPECT_EQ(sends[0]["asked"]["text_preview"], "n204");
    EXPECT_EQ(sends[199]["asked"]["text_preview"], "n5");
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "ids are unique";

    // The next run's journal starts over, but not at the same ids.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    qp::service::SendJournal next_run;
    qp::net::HttpResponse ok;
    const std::string first = next_run.begin("sendText", json{{"text", "x"}}, "local")->answer(ok).headers.back().second;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), first), 0) << first;
}

TEST(SendJournal, CallerIsTheOriginOrLocal) {
    struct Case {
        std::map<std::string, std::string> headers;
        std::string caller;
    } cases[] = {
        {{}, "local"},
        // A page in a sandbox or a file sends "null": it went through consent as such.
        {{{"origin", "null"}}, "null"},
        {{{"origin", "HTTP://Intranet.Example:8080/"}}, "http://intranet.example:8080"},
        {{{"origin", ""}}, "(无效的来源)"},
        {{{"origin", "http://bad\xff"}}, "(无效的来源)"},
        {{{"origin", "http://" + std::string(5000, 'a')}}, "(无效的来源)"},
    };
    for (const auto& c : cases) {
        qp::net::HttpRequest req;
        req.headers = c.headers;
        EXPECT_EQ(qp::service::caller_of(req), c.caller);
    }
}

}  // namespace

namespace {
namespace fs = std::filesystem;
using qp::journal::JournalStore;
using qp::journal::StoredSend;

// A folder of the test's own, removed at the end.
struct TempFolder {
    fs::path path = fs::temp_directory_path() / ("qp_journal_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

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

TEST(SendJournal, IdempotencyKeysAreBoundedPrintableText) {
    using qp::service::valid_idempotency_key;
    EXPECT_TRUE(valid_idempotency_key("a"));
    EXPECT_TRUE(valid_idempotency_key(std::string(200, '~')));
    EXPECT_TRUE(valid_idempotency_key("order-2027-01-04 #17"));
    EXPECT_FALSE(valid_idempotency_key(""));
    EXPECT_FALSE(valid_idempotency_key(std::string(201, 'a')));
    EXPECT_FALSE(valid_idempotency_key("line\nbreak"));
    EXPECT_FALSE(valid_idempotency_key("键"));
    EXPECT_EQ(qp::service::body_hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace

namespace {

// Long polls of a send that stays queued come and go; the record keeps only
// the waiters someone still waits on, and those get the answer.
TEST(SendJournal, WaitersNobodyWantsAreDroppedAndTheRestGetTheAnswer) {
    qp::service::SendJournal journal;
    const auto record = journal.begin("sendText", nlohmann::json{{"text", "x"}}, "local");
    int answered_gone = 0;
    for (int i = 0; i < 50; ++i) {
        auto poll = std::make_shared<int>(i);
        const std::weak_ptr<int> weak = poll;
        record->when_ended([&answered_gone](const qp::net::HttpResponse&) { ++answered_gone; },
                           [weak] { return !weak.expired(); });
        // the poll's time runs out: its caller was answered otherwise
    }
    auto waiting = std::make_shared<int>(0);
    const std::weak_ptr<int> weak = waiting;
    int status = 0;
    record->when_ended([&status](const qp::net::HttpResponse& r) { status = r.status; },
                       [weak] { return !weak.expired(); });
    EXPECT_EQ(record->waiters(), 1u);
    qp::net::HttpResponse ok;
    record->answer(ok);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answered_gone, 0);
}

}  // namespace
