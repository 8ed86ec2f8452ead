// Every error answer carries a stable code: one request per code, through the
// real binary on the simulated desktop (the page-capture codes come from the
// real browser in tests/capture, service_busy and stopping from the shortage
// and stop tests, update_in_progress from the update tests).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "support/localHttpServer.h"
#include "support/rawConnection.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

std::string noise_base64(std::size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 g(7);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += a[g() % 64];
    return s;
}

TEST(ErrorCodes, EachCodeComesFromTheRequestThatCausesIt) {
    LocalHttpServer files;
    // More text than a download may hold in memory (10 MB).
    Reply big;
    big.headers.emplace_back("Content-Type", "text/plain");
    big.chunks.assign(11, std::string(1 << 20, 'x'));
    files.on("/big.txt", [big](const SeenRequest&) { return big; });

    ServiceOptions o;
    o.env["QUILLPOST_DESKTOP_WAIT_MS"] = "300";
    o.env["QUILLPOST_CONSENT_WAIT_MS"] = "1500";
    ServiceProcess s(o);
    const auto press = [&](const json& body, const std::map<std::string, std::string>& headers = {}) {
        return http_request(s.port(), "POST", "/press", body.dump(), "application/json", headers);
    };
    const auto scene = [&](const json& sc) { ASSERT_EQ(s.post_json("/sim/scene", sc.dump()).status, 200); };
    std::future<HttpAnswer> pending;  // a request a row leaves running for the next one

    struct Case {
        const char* code;
        int status;
        json scene;
        std::function<HttpAnswer()> request;
        bool retry_after = false;
    };
    const json text = {{"key", "sendText"}, {"text", "代码"}};
    const json composite = {{"key", "sendMessage"}, {"text", "代码"}};
    const std::vector<Case> cases = {
        {"not_json", 400, json::object(), [&] { return http_request(s.port(), "POST", "/press", text.dump(), "text/plain"); }},
        {"invalid_json", 400, json::object(), [&] { return s.post_json("/press", "{"); }},
        {"missing_field", 400, json::object(), [&] { return press(json::object()); }},
        {"invalid_field", 400, json::object(), [&] { return press({{"key", 5}}); }},
        {"unknown_action", 400, json::object(), [&] { return press({{"key", "sendDrawImage"}}); }},
        {"nothing_to_send", 400, json::object(), [&] { return press({{"key", "sendText"}}); }},
        {"too_many_items", 400, json::object(),
         [&] { return press({{"key", "sendMessage"}, {"imgList", json::array()}, {"urlList", std::vector<std::string>(21, "http://127.0.0.1:9/x")}}); }},
        {"body_too_large", 413, json::object(),
         [&] {
             RawConn c(s.port());
             c.send("POST /press HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string((64ull << 20) + 1) + "\r\n\r\n");
             const auto a = c.read_answer();
             HttpAnswer h;
             if (a) {
                 h.status = a->status;
                 h.body = a->body;
             }
             return h;
         }},
        {"not_found", 404, json::object(), [&] { return s.get("/api/sends/0-0"); }},
        {"client_not_running", 400, {{"wecom_running", false}}, [&] { return press(composite); }},
        {"client_hidden", 400, {{"main_window", false}}, [&] { return press(composite); }},
        {"client_hung", 400, {{"hung", true}}, [&] { return press(composite); }},
        {"not_foreground", 400, json::object(),
         [&] {
             const json w = s.post_json("/sim/windows", json({{"class", "Notepad"}, {"title", "记事本"}, {"process", "notepad.exe"}}).dump()).json();
             s.post_json("/sim/focus", json({{"handle", w["handles"][0]}}).dump());
             return press(text);
         }},
        {"menu_stuck", 400, {{"menu_mode", true}, {"menu_exit", "never"}}, [&] { return press(composite); }},
        {"session_locked", 400, {{"session_locked", true}}, [&] { return press(text); }},
        {"secure_desktop", 400, {{"input_desktop", "Screen-saver"}}, [&] { return press(text); }},
        {"user_typing", 400, {{"typing_user", {{"start_ms", 0}, {"interval_ms", 100}, {"duration_ms", 3600000}}}},
         [&] { return press(text); }},
        {"paste_not_read", 400, {{"hangs_after_pastes", 0}}, [&] { return press(text); }},
        {"download_failed", 400, json::object(), [&] { return press({{"key", "sendFile"}, {"url", "http://127.0.0.1:9/gone.pdf"}}); }},
        {"download_refused", 400, json::object(), [&] { return press({{"key", "sendFile"}, {"url", files.url("/big.txt")}}); }},
        {"picture_invalid", 400, json::object(), [&] { return press({{"key", "sendImage"}, {"img", noise_base64(400)}}); }},
        {"idempotency_conflict", 422, json::object(),
         [&] {
             EXPECT_EQ(press(text, {{"Idempotency-Key", "codes-1"}}).status, 200);
             return press({{"key", "sendText"}, {"text", "另一条"}}, {{"Idempotency-Key", "codes-1"}});
         }},
        // A slow client holds the desktop past the (shortened) wait.
        {"desktop_busy", 503, {{"key_lag_ms", 600}},
         [&] {
             const std::size_t started = s.log_count("📝 要发送的文本");
             auto slow = std::async(std::launch::async, [&] { return press(text); });
             // The slow send holds the desktop once it has begun.
             wait_until([&] { return s.log_count("📝 要发送的文本") > started; }, 10s);
             auto a = press(text);
             slow.get();
             return a;
         }},
        {"origin_denied", 403, json::object(), [&] { return press(text, {{"Origin", "null"}}); }},
        // The first request of a new origin waits for its box; the next one
        // is told to come back, and once nobody answered, the origin cools down.
        {"origin_pending", 403, json::object(),
         [&] {
             pending = std::async(std::launch::async, [&] { return press(text, {{"Origin", "http://codes.example"}}); });
             wait_until([&] { return !s.get("/sim/presence").json()["questions"].empty(); }, 10s);
             return press(text, {{"Origin", "http://codes.example"}});
         },
         true},
        {"origin_cooldown", 403, json::object(),
         [&] {
             EXPECT_EQ(pending.get().status, 403);
             return press(text, {{"Origin", "http://codes.example"}});
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        scene(c.scene);
        const HttpAnswer a = c.request();
        ASSERT_EQ(a.status, c.status) << a.body;
        const json body = a.json();
        EXPECT_EQ(body["code"], c.code) << a.body;
        EXPECT_TRUE(body["error"].is_string() && !body["error"].get<std::string>().empty()) << a.body;
        if (c.retry_after) {
            ASSERT_TRUE(a.headers.count("retry-after")) << a.body;
            EXPECT_GE(std::stoi(a.headers.at("retry-after")), 1);
        }
    }
}

}  // namespace
}  // namespace qp::test
