// The send journal, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include "service/sendJournal.h"

namespace {
using nlohmann::json;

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

    // The next run's journal starts over, but not at the same ids. A run is
    // numbered by the millisecond it began: the next one begins in a later one.
    const auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    };
    for (const auto began = ms(); ms() == began;) std::this_thread::yield();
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
