// Sends as callers see them, through the real binary on the simulated
// desktop: every send's id and record, retries with an idempotency key,
// bursts, asynchronous sends that wait for the client, and what a kill or a
// damaged database leaves.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Headers = std::map<std::string, std::string>;

const std::string kLocked = R"({"session_locked": true, "input_desktop": null})";

HttpAnswer press(const ServiceProcess& s, const json& body, const Headers& headers = {}) {
    return http_request(s.port(), "POST", "/press", body.dump(), "application/json", headers);
}

HttpAnswer lookup(const ServiceProcess& s, const std::string& id, const Headers& headers = {},
                  const std::string& query = "") {
    return http_request(s.port(), "GET", "/api/sends/" + id + query, "", "", headers);
}

std::string state_of(const ServiceProcess& s, const std::string& id) {
    const auto a = lookup(s, id);
    return a.status == 200 ? a.json()["state"].get<std::string>() : "HTTP " + std::to_string(a.status);
}

// The texts of the chat's messages, in the order they arrived.
std::vector<std::string> chat_texts(const ServiceProcess& s) {
    std::vector<std::string> out;
    const json chat = s.get("/sim/chat").json();  // held: a range-for keeps no temporary behind []
    for (const auto& m : chat["messages"])
        for (const auto& part : m)
            if (part.contains("text")) out.push_back(part["text"]);
    return out;
}

void set_scene(const ServiceProcess& s, const std::string& scene) {
    ASSERT_EQ(s.post_json("/sim/scene", scene).status, 200);
}

// A data folder that outlives one run of the service, for restarts.
struct DataFolder {
    fs::path path = fs::temp_directory_path() / ("qp_outbox_data_" + std::to_string(std::random_device{}()));
    DataFolder() { fs::create_directories(path); }
    ~DataFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path db() const { return path / "Quillpost" / "quillpost.db"; }
};

ServiceOptions with_data(const DataFolder& d, const std::string& scene = "", const std::string& settings = "") {
    ServiceOptions o;
    o.env["XDG_DATA_HOME"] = d.path.string();
    if (!scene.empty()) o.env["QUILLPOST_SIM_SCENE"] = scene;
    o.env["QUILLPOST_OUTBOX_POLL_MS"] = "50";
    o.settings_file = settings;
    return o;
}

// The answer carries the id in its body and its header; the record tells the
// send's story; a page can read the headers that name it.
TEST(SendRecords, EverySendHasAnIdItsRecordAnswersAndUnknownIdsAre404) {
    ServiceProcess s;
    const auto a = press(s, {{"key", "sendText"}, {"text", "记录里的消息"}});
    ASSERT_EQ(a.status, 200) << a.body;
    const json body = a.json();
    const std::string id = body["id"];
    EXPECT_EQ(a.headers.at("x-quillpost-send-id"), id);
    EXPECT_EQ(a.body, R"({"status":"success","key":"sendText","id":")" + id + R"(","result":null})");
    const std::string exposed = a.headers.at("access-control-expose-headers");
    for (const char* h : {"X-Quillpost-Send-Id", "Location", "Retry-After", "Idempotent-Replayed"})
        EXPECT_NE(exposed.find(h), std::string::npos) << h;

    const auto r = lookup(s, id);
    ASSERT_EQ(r.status, 200) << r.body;
    const json rec = r.json();
    EXPECT_EQ(rec["state"], "sent");
    EXPECT_EQ(rec["status"], "success");
    EXPECT_EQ(rec["action"], "sendText");
    EXPECT_EQ(rec["mode"], "sync");
    EXPECT_EQ(rec["caller"], "local");
    EXPECT_EQ(rec["asked"]["text_preview"], "记录里的消息");
    EXPECT_TRUE(rec["times"]["accepted"].is_string());
    EXPECT_TRUE(rec["times"]["started"].is_string());
    EXPECT_TRUE(rec["times"]["ended"].is_string());
    EXPECT_EQ(rec["answer"]["status"], 200);
    EXPECT_EQ(rec["answer"]["body"], body);
    EXPECT_FALSE(rec["steps"].empty());

    // A refused send has its record too, with the error it was answered.
    const auto refused = press(s, {{"key", "sendText"}});
    ASSERT_EQ(refused.status, 400);
    const json failed = lookup(s, refused.headers.at("x-quillpost-send-id")).json();
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error"], refused.json()["error"]);

    for (const std::string& unknown : std::vector<std::string>{"nope", "1-1", id + "0", "%2e%2e"}) {
        const auto missing = lookup(s, unknown);
        EXPECT_EQ(missing.status, 404) << unknown;
        EXPECT_EQ(missing.json(), json({{"error", "发送记录不存在"}, {"code", "not_found"}}));
    }
}

// A web page reads the records of its own origin's sends and no other's;
// the service's own pages and local programs read every record.
TEST(SendRecords, APageReadsOnlyItsOwnOriginsRecords) {
    ServiceOptions o;
    o.settings_file = "allowed_origins = http://crm.example, http://other.example\n";
    ServiceProcess s(o);
    const auto sent = press(s, {{"key", "sendText"}, {"text", "来自CRM"}}, {{"Origin", "http://crm.example"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string id = sent.json()["id"];
    const std::string own_page = "http://127.0.0.1:" + std::to_string(s.port());
    struct Case {
        const char* name;
        Headers headers;
        int status;
    } cases[] = {
        {"the origin that sent it", {{"Origin", "http://crm.example"}}, 200},
        {"the same origin written otherwise", {{"Origin", "HTTP://CRM.example:80"}}, 200},
        {"another allowed origin", {{"Origin", "http://other.example"}}, 403},
        {"an unknown origin", {{"Origin", "https://evil.example"}}, 403},
        {"a cross-site request without Origin", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"the service's own page", {{"Origin", own_page}}, 200},
        {"a local program", {}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = lookup(s, id, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) EXPECT_EQ(r.body.find("来自CRM"), std::string::npos);
        if (c.status == 200) EXPECT_EQ(r.json()["caller"], "http://crm.example");
    }
}

// A retry with the same key sends once: after the first has ended, and
// while it is still sending; the same key with another body is refused.
TEST(Idempotency, ARetryWithTheSameKeySendsOnceAndAnotherBodyIs422) {
    ServiceProcess s;
    const json text = {{"key", "sendText"}, {"text", "只发一次"}};
    const auto first = press(s, text, {{"Idempotency-Key", "order-17"}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.headers.count("idempotent-replayed"), 0u);
    const auto again = press(s, text, {{"Idempotency-Key", "order-17"}});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.headers.at("idempotent-replayed"), "true");
    EXPECT_EQ(again.headers.at("x-quillpost-send-id"), first.headers.at("x-quillpost-send-id"));

    const auto other_body = press(s, {{"key", "sendText"}, {"text", "另一条"}}, {{"Idempotency-Key", "order-17"}});
    EXPECT_EQ(other_body.status, 422);
    EXPECT_EQ(other_body.json(), json({{"error", "同一幂等键已用于不同的请求"}, {"code", "idempotency_conflict"}}));

    // The key may come as the body's requestId; keys belong to their caller.
    const json with_field = {{"key", "sendText"}, {"text", "字段里的键"}, {"requestId", "r-1"}};
    EXPECT_EQ(press(s, with_field).status, 200);
    EXPECT_EQ(press(s, with_field).headers.at("idempotent-replayed"), "true");

    struct Bad {
        const char* name;
        json body;
        Headers headers;
    } bad[] = {
        {"empty header", text, {{"Idempotency-Key", ""}}},
        {"too long", text, {{"Idempotency-Key", std::string(201, 'k')}}},
        {"not printable", text, {{"Idempotency-Key", "键"}}},
        {"requestId not a text", {{"key", "sendText"}, {"text", "x"}, {"requestId", 5}}, {}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        const auto r = press(s, b.body, b.headers);
        EXPECT_EQ(r.status, 400) << r.body;
    }
    EXPECT_EQ(chat_texts(s), (std::vector<std::string>{"只发一次", "字段里的键"}));
}

TEST(Idempotency, ARepeatWhileTheFirstIsSendingWaitsForItsAnswer) {
    ServiceOptions o;
    o.env["QUILLPOST_SIM_SCENE"] = R"({"op_latency_ms": 300})";
    ServiceProcess s(o);
    const json text = {{"key", "sendText"}, {"text", "慢慢发"}};
    auto first = std::async(std::launch::async, [&] { return press(s, text, {{"Idempotency-Key", "slow-1"}}); });
    std::string id;
    ASSERT_TRUE(wait_until([&] {
        const json sends = s.get("/api/sends").json()["sends"];
        if (sends.empty() || sends[0]["state"] != "sending") return false;
        id = sends[0]["id"];
        return true;
    }));
    const auto repeat = press(s, text, {{"Idempotency-Key", "slow-1"}});
    const auto original = first.get();
    ASSERT_EQ(original.status, 200) << original.body;
    EXPECT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(repeat.body, original.body);
    EXPECT_EQ(repeat.headers.at("idempotent-replayed"), "true");
    EXPECT_EQ(original.headers.at("x-quillpost-send-id"), id);
    EXPECT_EQ(chat_texts(s), (std::vector<std::string>{"慢慢发"}));
}

// A burst is answered in the order it was accepted, none refused, each
// message delivered once.
TEST(Outbox, TwoHundredSendsAtOnceAreAllAnsweredInOrder) {
    ServiceProcess s;
    constexpr int n = 200;
    std::vector<std::future<HttpAnswer>> answers;
    for (int i = 0; i < n; ++i)
        answers.push_back(std::async(std::launch::async, [&s, i] {
            return press(s, {{"key", "sendText"}, {"text", "批量 " + std::to_string(i)}});
        }));
    std::vector<std::pair<std::uint64_t, std::string>> accepted;  // id's number, text
    for (int i = 0; i < n; ++i) {
        const auto a = answers[i].get();
        ASSERT_EQ(a.status, 200) << i << ": " << a.body;
        const std::string id = a.headers.at("x-quillpost-send-id");
        accepted.push_back({std::stoull(id.substr(id.find('-') + 1)), "批量 " + std::to_string(i)});
    }
    std::sort(accepted.begin(), accepted.end());
    std::vector<std::string> in_acceptance_order;
    for (const auto& [number, text] : accepted) in_acceptance_order.push_back(text);
    EXPECT_EQ(chat_texts(s), in_acceptance_order);
    EXPECT_EQ(s.log_count("服务繁忙"), 0u);
}

// Beyond a bound the caller is told when to come back.
TEST(Outbox, BeyondItsBoundsASendIs503WithRetryAfter) {
    DataFolder d;
    ServiceProcess s(with_data(d, kLocked, "max_waiting_sends = 1\nmax_queued_sends = 1\n"));
    const json async_text = {{"key", "sendText"}, {"text", "排队"}, {"async", true}};
    ASSERT_EQ(press(s, async_text).status, 202);
    const auto full = press(s, async_text);
    EXPECT_EQ(full.status, 503) << full.body;
    EXPECT_EQ(full.headers.at("retry-after"), "10");

    set_scene(s, R"({"op_latency_ms": 400})");
    auto slow = std::async(std::launch::async, [&] { return press(s, {{"key", "sendText"}, {"text", "等"}}); });
    // The refused one left no record: the async send and this one.
    ASSERT_TRUE(wait_until([&] { return s.get("/api/sends").json()["sends"].size() == 2; }));
    // The sync one waits (or sends) behind the async one: a second one is beyond the bound.
    const auto over = press(s, {{"key", "sendText"}, {"text", "太多"}});
    EXPECT_EQ(over.status, 503) << over.body;
    EXPECT_TRUE(over.headers.count("retry-after"));
    EXPECT_EQ(slow.get().status, 200);
}

// An asynchronous send is answered 202 at once and waits for the client:
// while the session is locked it stays queued, once unlocked it is sent;
// one whose deadline passes first ends expired with nothing typed.
TEST(AsyncSends, AQueuedSendGoesOnceTheSessionIsUnlockedAndALateOneExpires) {
    DataFolder d;
    ServiceProcess s(with_data(d, kLocked));
    const auto a = press(s, {{"key", "sendText"}, {"text", "解锁后发送"}}, {{"Prefer", "respond-async"}});
    ASSERT_EQ(a.status, 202) << a.body;
    const std::string id = a.json()["id"];
    EXPECT_EQ(a.json(), json({{"status", "accepted"}, {"key", "sendText"}, {"id", id}}));
    EXPECT_EQ(a.headers.at("location"), "/api/sends/" + id);
    const auto late = press(s, {{"key", "sendText"}, {"text", "过期"}, {"async", true}, {"expiresIn", 1}});
    ASSERT_EQ(late.status, 202);
    const std::string late_id = late.json()["id"];

    // The long poll comes back with the record when its time is up.
    const auto polled = lookup(s, id, {}, "?wait=0.3");
    ASSERT_EQ(polled.status, 200);
    EXPECT_EQ(polled.json()["state"], "queued");
    ASSERT_TRUE(wait_until([&] { return state_of(s, late_id) == "expired"; }, std::chrono::seconds(10)));

    auto waiting = std::async(std::launch::async, [&] { return lookup(s, id, {}, "?wait=30"); });
    ASSERT_TRUE(wait_until([&] { return s.log_count("GET") >= 0; }));
    set_scene(s, "{}");
    const auto ended = waiting.get();
    ASSERT_EQ(ended.status, 200);
    EXPECT_EQ(ended.json()["state"], "sent") << ended.body;
    EXPECT_EQ(ended.json()["mode"], "async");
    EXPECT_EQ(chat_texts(s), (std::vector<std::string>{"解锁后发送"}));
    EXPECT_EQ(lookup(s, late_id).json()["error"], "发送已过期，未执行");

    // A repeat of an asynchronous send with its key: the 202 while queued,
    // the stored answer once sent; either way sent once.
    set_scene(s, kLocked);
    const json keyed = {{"key", "sendText"}, {"text", "带键的异步"}, {"async", true}};
    const auto k1 = press(s, keyed, {{"Idempotency-Key", "async-1"}});
    const auto k2 = press(s, keyed, {{"Idempotency-Key", "async-1"}});
    ASSERT_EQ(k2.status, 202);
    EXPECT_EQ(k2.json()["id"], k1.json()["id"]);
    EXPECT_EQ(k2.headers.at("idempotent-replayed"), "true");
    set_scene(s, "{}");
    ASSERT_TRUE(wait_until([&] { return state_of(s, k1.json()["id"]) == "sent"; }));
    const auto k3 = press(s, keyed, {{"Idempotency-Key", "async-1"}});
    EXPECT_EQ(k3.status, 200);
    EXPECT_EQ(k3.json()["id"], k1.json()["id"]);
    EXPECT_EQ(chat_texts(s), (std::vector<std::string>{"带键的异步"}));

    const auto bad = press(s, {{"key", "sendText"}, {"text", "x"}, {"async", true}, {"expiresIn", 86401}});
    EXPECT_EQ(bad.status, 400) << bad.body;
}

// The outbox survives the process: a send accepted before a kill is sent at
// the next start; one that was sending is interrupted and never sent again;
// a synchronous one whose caller went with the process has failed.
TEST(AsyncSends, AKilledServiceSendsWhatItAcceptedAndNeverRepeatsAnInterruptedOne) {
    DataFolder d;
    std::string queued_id, sending_id, waiting_id, sent_id;
    {
        ServiceProcess s(with_data(d));
        sent_id = press(s, {{"key", "sendText"}, {"text", "上一轮"}}).json()["id"];
        set_scene(s, R"({"op_latency_ms": 2000})");
        const auto slow = press(s, {{"key", "sendText"}, {"text", "发送中被杀"}, {"async", true}});
        sending_id = slow.json()["id"];
        ASSERT_TRUE(wait_until([&] { return state_of(s, sending_id) == "sending"; }));
        std::thread([port = s.port()] {
            try {
                http_request(port, "POST", "/press", json({{"key", "sendText"}, {"text", "同步等待"}}).dump(),
                             "application/json");
            } catch (const std::exception&) {
                // the service is killed while this caller waits
            }
        }).detach();
        ASSERT_TRUE(wait_until([&] { return s.get("/api/sends").json()["sends"].size() == 3; }));
        waiting_id = s.get("/api/sends").json()["sends"][0]["id"];
        const auto later = press(s, {{"key", "sendText"}, {"text", "杀掉之后"}, {"async", true}});
        ASSERT_EQ(later.status, 202);
        queued_id = later.json()["id"];
        EXPECT_EQ(s.signal_and_wait(SIGKILL), 128 + SIGKILL);
    }
    ServiceProcess s(with_data(d));
    ASSERT_TRUE(wait_until([&] { return state_of(s, queued_id) == "sent"; }));
    EXPECT_EQ(chat_texts(s), (std::vector<std::string>{"杀掉之后"}));
    EXPECT_EQ(state_of(s, sending_id), "interrupted");
    EXPECT_EQ(s.log_count("ERROR - ❌ 发送 " + sending_id), 1u);
    // Its end is counted where this run can see it.
    EXPECT_NE(s.get("/metrics").body.find("quillpost_sends_total{action=\"sendText\",outcome=\"interrupted\"} 1\n"),
              std::string::npos);
    const json waiting = lookup(s, waiting_id).json();
    EXPECT_EQ(waiting["state"], "failed");
    EXPECT_EQ(waiting["error"], "服务已重启");
    EXPECT_EQ(state_of(s, sent_id), "sent") << "the journal survives";
    // This run's ids never repeat the last run's.
    const std::string next = press(s, {{"key", "sendText"}, {"text", "新的一轮"}}).json()["id"];
    for (const auto& old : std::vector<std::string>{queued_id, sending_id, waiting_id, sent_id}) EXPECT_NE(next, old);
}

// An asynchronous send's downloads run beside the queue once its turn has
// come: a slow file server holds up only that send, not the ones behind it.
TEST(AsyncSends, ASlowDownloadHoldsUpOnlyItsOwnSend) {
    LocalHttpServer files;
    files.on("/slow.pdf", [](const SeenRequest&) {
        Reply r = Reply::text("%PDF slow", "application/pdf");
        r.delay = std::chrono::milliseconds(1500);
        return r;
    });
    DataFolder d;
    ServiceProcess s(with_data(d));
    const auto file = press(s, {{"key", "sendFile"}, {"url", files.url("/slow.pdf")}, {"async", true}});
    ASSERT_EQ(file.status, 202) << file.body;
    const std::string file_id = file.json()["id"];
    ASSERT_TRUE(wait_until([&] { return files.hits("/slow.pdf") == 1; }));
    const auto text = press(s, {{"key", "sendText"}, {"text", "不必等下载"}});
    ASSERT_EQ(text.status, 200) << text.body;
    EXPECT_EQ(state_of(s, file_id), "queued") << "still downloading when the text was sent";
    ASSERT_TRUE(wait_until([&] { return state_of(s, file_id) == "sent"; }));
    const json chat = s.get("/sim/chat").json();
    ASSERT_EQ(chat["messages"].size(), 2u) << chat;
    EXPECT_EQ(chat["messages"][0][0]["text"], "不必等下载");
    EXPECT_EQ(chat["messages"][1][0]["name"], "slow.pdf") << chat;
}

// A stop leaves the queued asynchronous sends for the next start.
TEST(AsyncSends, AStopKeepsTheQueuedSendsForTheNextStart) {
    DataFolder d;
    std::string id;
    {
        ServiceProcess s(with_data(d, kLocked));
        const auto a = press(s, {{"key", "sendText"}, {"text", "下次启动再发"}, {"async", true}});
        ASSERT_EQ(a.status, 202);
        id = a.json()["id"];
        EXPECT_EQ(s.signal_and_wait(SIGTERM), 0);
        EXPECT_EQ(s.log_count("已过期"), 0u);
    }
    ServiceProcess s(with_data(d));
    ASSERT_TRUE(wait_until([&] { return state_of(s, id) == "sent"; }));
    EXPECT_EQ(chat_texts(s), (std::vector<std::string>{"下次启动再发"}));
}

TEST(Journal, ADamagedDatabaseIsMovedAsideAndTheServiceServes) {
    DataFolder d;
    fs::create_directories(d.db().parent_path());
    std::ofstream(d.db(), std::ios::binary) << std::string(4096, 'x');
    ServiceProcess s(with_data(d));
    EXPECT_TRUE(s.wait_for_log("ERROR - ❌ 发送记录数据库已损坏"));
    std::size_t broken = 0;
    for (const auto& e : fs::directory_iterator(d.db().parent_path()))
        broken += e.path().filename().string().rfind("quillpost.db.broken-", 0) == 0;
    EXPECT_EQ(broken, 1u);
    const auto a = press(s, {{"key", "sendText"}, {"text", "新库"}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(state_of(s, a.json()["id"]), "sent");
}

}  // namespace
}  // namespace qp::test
