// GET /metrics of the real binary, read by a real Prometheus text parser
// (python3-prometheus-client's), and its counters moving with what the
// service did; and the registry's own rules (bounded label sets, escaping,
// cumulative buckets) on the same parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "metrics/metrics.h"
#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

struct Parsed {
    bool ok = false;
    std::string error;
    std::vector<json> samples;
    // The value of the sample `name` with exactly these labels; -1 when absent.
    double value(const std::string& name, const json& labels = json::object()) const {
        for (const auto& s : samples)
            if (s["name"] == name && s["labels"] == labels) return s["value"].is_number() ? s["value"].get<double>() : -2;
        return -1;
    }
    std::string type_of(const std::string& family) const {
        for (const auto& s : samples)
            if (s["family"] == family) return s["type"];
        return "";
    }
};

// Runs the parser on `text`.
Parsed parse(const std::string& text) {
    static int n = 0;
    const fs::path in = fs::temp_directory_path() / ("qp_metrics_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    std::ofstream(in, std::ios::binary) << text;
    const std::string cmd = "/usr/bin/python3 '" + std::string(QP_PARSE_METRICS) + "' < '" + in.string() + "' 2>&1";
    Parsed p;
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, got);
    p.ok = ::pclose(f) == 0;
    fs::remove(in);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!p.ok) {
            p.error += line + "\n";
            continue;
        }
        p.samples.push_back(json::parse(line));
    }
    return p;
}

TEST(MetricsRegistry, TextParsesAndKeepsItsBounds) {
    metrics::Registry r;
    r.counter("t_events_total", "Events by kind.", {"kind"});
    r.gauge("t_level", "A level with a \\ and a\nline break in its help.");
    r.histogram("t_seconds", "Durations.", {"action"}, {0.5, 1, 2});
    r.gauge_reading("t_read", "Read at scrape time.", {"mode"}, [] {
        return metrics::GaugeReading{{{"a"}, 3}, {{"b"}, 0.25}};
    });
    r.counter("t_plain_total", "No labels, nothing counted yet.");
    // A hostile label value: quotes, backslashes, a line break, too long.
    r.add("t_events_total", {"say \"hi\"\\\nbye"});
    r.add("t_events_total", {std::string(200, 'x')}, 2);
    // Past the bound, new label sets count under "other".
    for (std::size_t i = 0; i < metrics::MAX_SERIES + 20; ++i) r.add("t_events_total", {"k" + std::to_string(i)});
    r.add("t_events_total", {"k0"}, 5);   // an existing set still counts as itself
    r.add("t_events_total", {"k0"}, -3);  // counters never go down
    r.add("t_events_total", {"a", "b"});  // wrong label count: nothing
    r.add("t_nobody_total", {});          // undeclared: nothing
    r.set("t_level", {}, -1.5);
    for (const double v : {0.1, 0.5, 0.7, 1.5, 3.0}) r.observe("t_seconds", {"sendText"}, v);

    const Parsed p = parse(r.text());
    ASSERT_TRUE(p.ok) << p.error << r.text();
    EXPECT_EQ(p.value("t_events_total", {{"kind", "say \"hi\"\\\nbye"}}), 1);
    EXPECT_EQ(p.value("t_events_total", {{"kind", std::string(metrics::MAX_LABEL_CHARS, 'x')}}), 2);
    EXPECT_EQ(p.value("t_events_total", {{"kind", "k0"}}), 6);
    // 2 sets above, then k0..k97 fill the bound; the other 22 go to "other".
    EXPECT_EQ(p.value("t_events_total", {{"kind", "other"}}), 22);
    std::size_t series = 0;
    for (const auto& s : p.samples) series += s["family"] == "t_events";
    EXPECT_EQ(series, metrics::MAX_SERIES + 1);
    EXPECT_EQ(p.value("t_level"), -1.5);
    EXPECT_EQ(p.value("t_plain_total"), 0);
    EXPECT_EQ(p.type_of("t_seconds"), "histogram");
    const std::pair<const char*, double> buckets[] = {{"0.5", 2}, {"1", 3}, {"2", 4}, {"+Inf", 5}};
    for (const auto& [le, n] : buckets)
        EXPECT_EQ(p.value("t_seconds_bucket", {{"action", "sendText"}, {"le", le}}), n) << le;
    EXPECT_EQ(p.value("t_seconds_count", {{"action", "sendText"}}), 5);
    EXPECT_DOUBLE_EQ(p.value("t_seconds_sum", {{"action", "sendText"}}), 5.8);
    EXPECT_EQ(p.value("t_read", {{"mode", "b"}}), 0.25);

    // The parser is not lenient: a broken text is refused.
    EXPECT_FALSE(parse("# TYPE x counter\nx{a=\"1} 2\n").ok);
}

// Everything the service did between two scrapes, as the parser reads them.
class ServiceMetrics : public ::testing::Test {
protected:
    static Parsed scrape(const ServiceProcess& s) {
        const auto r = s.get("/metrics");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        Parsed p = parse(r.body);
        EXPECT_TRUE(p.ok) << p.error << r.body;
        return p;
    }
};

TEST_F(ServiceMetrics, CountersMoveWithSendsDownloadsCapturesAndConsentBoxes) {
    LocalHttpServer files;
    files.on("/notes.txt", [](const SeenRequest&) { return Reply::text("下载的文字"); });
    ServiceOptions opts;
    opts.env["QUILLPOST_CONSENT_WAIT_MS"] = "100";  // an unanswered box gives up at once
    ServiceProcess s(opts);
    const Parsed before = scrape(s);
    // Every action and outcome is there from the start, at zero.
    EXPECT_EQ(before.value("quillpost_sends_total", {{"action", "sendMessage"}, {"outcome", "partial"}}), 0);
    EXPECT_EQ(before.value("quillpost_last_successful_send_timestamp_seconds"), 0);
    EXPECT_EQ(before.value("quillpost_info", {{"version", QP_PROJECT_VERSION}}), 1);
    EXPECT_GT(before.value("quillpost_uptime_seconds"), 0);
    EXPECT_EQ(before.value("quillpost_queued_sends", {{"mode", "sync"}}), 0);

    const auto t0 = std::chrono::system_clock::now();
    struct Request {
        const char* body;
        int status;
    };
    const Request requests[] = {
        {R"({"key": "sendText", "text": "一"})", 200},
        {R"({"key": "sendText", "text": "二"})", 200},
        {R"({"key": "sendText", "text": ""})", 400},                 // nothing to send
        {R"({"key": "sendImage", "img": "bm90IGEgcGljdHVyZQ=="})", 400},  // not a picture
    };
    for (const auto& r : requests) EXPECT_EQ(s.post_json("/press", r.body).status, r.status) << r.body;
    const std::string file_ok = json{{"key", "sendFile"}, {"url", files.url("/notes.txt")}}.dump();
    const std::string file_missing = json{{"key", "sendFile"}, {"url", files.url("/missing.pdf")}}.dump();
    EXPECT_EQ(s.post_json("/press", file_ok).status, 200);
    EXPECT_EQ(s.post_json("/press", file_missing).status, 400);
    // A capture of a page that cannot be reached: one URL failed.
    const std::string capture = json{{"key", "sendDrawIamge"}, {"url", "http://127.0.0.1:9/dead"}, {"screenId", "x"}}.dump();
    EXPECT_EQ(s.post_json("/press", capture).status, 400);
    // A page of an unknown origin: a box nobody answers.
    EXPECT_EQ(http_request(s.port(), "POST", "/press", R"({"key": "sendText", "text": "网页"})", "application/json",
                           {{"Origin", "https://crm.example"}})
                  .status,
              403);

    const Parsed after = scrape(s);
    const auto delta = [&](const std::string& name, const json& labels = json::object()) {
        return after.value(name, labels) - std::max(0.0, before.value(name, labels));
    };
    EXPECT_EQ(delta("quillpost_sends_total", {{"action", "sendText"}, {"outcome", "sent"}}), 2);
    EXPECT_EQ(delta("quillpost_sends_total", {{"action", "sendText"}, {"outcome", "failed"}}), 1);
    EXPECT_EQ(delta("quillpost_sends_total", {{"action", "sendImage"}, {"outcome", "failed"}}), 1);
    EXPECT_EQ(delta("quillpost_sends_total", {{"action", "sendFile"}, {"outcome", "sent"}}), 1);
    EXPECT_EQ(delta("quillpost_sends_total", {{"action", "sendFile"}, {"outcome", "failed"}}), 1);
    // Each failed send is counted once by its code (the answer's, or its status).
    double errors = 0;
    for (const auto& smp : after.samples)
        if (smp["name"] == "quillpost_send_errors_total") errors += smp["value"].get<double>();
    EXPECT_EQ(errors, 3);
    // Every send that reached the desktop has its duration: the two sent, and
    // the empty text if it got that far.
    const double timed = delta("quillpost_send_duration_seconds_count", {{"action", "sendText"}});
    EXPECT_GE(timed, 2);
    EXPECT_LE(timed, 3);
    EXPECT_EQ(delta("quillpost_send_duration_seconds_bucket", {{"action", "sendText"}, {"le", "+Inf"}}), timed);
    const double last = after.value("quillpost_last_successful_send_timestamp_seconds");
    EXPECT_GE(last, std::chrono::duration<double>(t0.time_since_epoch()).count() - 1);
    EXPECT_LE(last, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 1);
    EXPECT_EQ(delta("quillpost_downloads_total", {{"outcome", "ok"}}), 1);
    EXPECT_EQ(delta("quillpost_downloads_total", {{"outcome", "failed"}}), 1);
    EXPECT_GE(delta("quillpost_download_bytes_total"), std::string("下载的文字").size());
    EXPECT_EQ(delta("quillpost_captures_total", {{"outcome", "failed"}}), 1);
    EXPECT_EQ(delta("quillpost_capture_duration_seconds_count"), 1);
    EXPECT_EQ(delta("quillpost_consent_questions_total", {{"answer", "unanswered"}}), 1);
    EXPECT_EQ(after.value("quillpost_queued_sends", {{"mode", "sync"}}), 0);
}

TEST_F(ServiceMetrics, TheClientsStateIsTheProbesOneSeriesPerState) {
    ServiceProcess s;
    const char* const states[] = {"ready", "not_running", "hidden", "hung", "locked", "secure_desktop", "busy"};
    const auto shows = [&](const std::string& state, double can_send) {
        return wait_until([&] {
            const Parsed p = scrape(s);
            double ones = 0;
            for (const char* st : states) ones += p.value("quillpost_client_state", {{"state", st}});
            return ones == 1 && p.value("quillpost_client_state", {{"state", state}}) == 1 &&
                   p.value("quillpost_client_can_send") == can_send;
        }, std::chrono::seconds(10));
    };
    EXPECT_TRUE(shows("ready", 1));
    ASSERT_EQ(s.post_json("/sim/scene", R"({"wecom_running": false})").status, 200);
    EXPECT_TRUE(shows("not_running", 0));
    ASSERT_EQ(s.post_json("/sim/scene", R"({"hung": true})").status, 200);
    EXPECT_TRUE(shows("hung", 0));
}

TEST_F(ServiceMetrics, OnlyLocalProgramsAndTheServicesOwnPagesReadThem) {
    ServiceProcess s;
    const std::string own = "http://127.0.0.1:" + std::to_string(s.port());
    struct Caller {
        const char* name;
        std::map<std::string, std::string> headers;
        int status;
    };
    const Caller callers[] = {
        {"a local program", {}, 200},
        {"the status page", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"another site's page", {{"Origin", "https://crm.example"}}, 403},
        {"another site's no-cors request", {{"Sec-Fetch-Site", "cross-site"}}, 403},
    };
    for (const auto& c : callers)
        EXPECT_EQ(http_request(s.port(), "GET", "/metrics", "", "", c.headers).status, c.status) << c.name;
}

}  // namespace
}  // namespace qp::test
