// A log service that takes connections and never answers must hold up no
// capture: the same failing captures (each of which logs ERROR records)
// take no longer than with a log service that answers at once, the local log
// keeps every record, and the service still ends promptly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kTrack = "/logstores/varnel-insured-rpa/track";

int count_lines(const ServiceProcess& svc, const std::string& needle) {
    int n = 0;
    for (const auto& l : svc.log_lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// Seconds one capture request took, its answer checked.
double timed_capture(const ServiceProcess& svc, const json& body, int want_status) {
    const auto start = Clock::now();
    const auto answer = svc.post_json("/press", body.dump());
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(answer.status, want_status) << answer.body.substr(0, 400);
    return took;
}

TEST(UnreachableLogService, FailingCapturesTakeNoLongerThanWithAnAnsweringOne) {
    LocalHttpServer pages;
    pages.page("/ok.html",
               "<!doctype html><html><body><div id=box><div style='width:80px;height:30px;background:red'></div>"
               "</div></body></html>");
    // The container is there, its child divs are not: a fast failure after a
    // real page load.
    pages.page("/no-children.html", "<!doctype html><html><body><div id=box><p>nothing to cut</p></div></body></html>");

    LocalHttpServer answering;
    answering.on(kTrack, [](const SeenRequest&) { return Reply::text("", "", 200); });
    LocalHttpServer silent;  // takes the connection and the request, never answers
    silent.on(kTrack, [](const SeenRequest&) {
        Reply r;
        r.hang = true;
        return r;
    });

    ServiceOptions quick_opts, stalled_opts;
    quick_opts.env["QUILLPOST_SLS_ENDPOINT"] = answering.url("");
    stalled_opts.env["QUILLPOST_SLS_ENDPOINT"] = silent.url("");
    ServiceProcess quick(quick_opts);
    ServiceProcess stalled(stalled_opts);

    // One good capture each starts its browser, outside the measurement.
    for (const ServiceProcess* svc : {&quick, &stalled})
        timed_capture(*svc, {{"key", "sendDrawIamge"}, {"url", pages.url("/ok.html")}, {"screenId", "box"}}, 200);
    // The start-up's test record is already with the silent service: from
    // here on its one sender is held for 3 s per record.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (silent.hits(kTrack) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(silent.hits(kTrack), 1) << "the silent log service never got a request";

    // Ten failing captures, each run on both services back to back (which
    // one goes first alternates), so a busy machine slows both alike. A pair
    // more than 0.5 s apart is run again, up to three times, and the closest
    // run counts: a loaded machine seldom hits the same side three times,
    // while a record posted on the capture's own thread costs its 3 s in
    // every run.
    const auto failing_url = [&](int i, int attempt) {
        const std::string tag = std::to_string(i) + "-" + std::to_string(attempt);
        return i % 2 == 0 ? "http://127.0.0.1:1/refused-" + tag  // nothing listens there
                          : pages.url("/no-children.html?n=" + tag);
    };
    std::vector<std::string> urls;  // every capture run, on both services
    for (int i = 0; i < 10; ++i) {
        double closest = 1e9;
        std::string runs;
        for (int attempt = 0; attempt < 3 && closest >= 0.5; ++attempt) {
            const std::string url = failing_url(i, attempt);
            urls.push_back(url);
            const json body = {{"key", "sendDrawIamge"}, {"url", url}, {"screenId", "box"}};
            double quick_s = 0, stalled_s = 0;
            if ((i + attempt) % 2 == 0) {
                quick_s = timed_capture(quick, body, 400);
                stalled_s = timed_capture(stalled, body, 400);
            } else {
                stalled_s = timed_capture(stalled, body, 400);
                quick_s = timed_capture(quick, body, 400);
            }
            closest = std::min(closest, stalled_s - quick_s);
            runs += " " + std::to_string(quick_s) + " s vs " + std::to_string(stalled_s) + " s;";
        }
        std::cout << "capture " << i + 1 << " (" << failing_url(i, 0) << "), answering vs silent log service:" << runs
                  << "\n";
        // Slower by a 3 s post (or more) is the fault; faster is noise. The
        // first capture that waited ends the test.
        ASSERT_LT(closest, 0.5) << "capture " << i + 1 << " waited for the log service:" << runs;
    }

    // Each failure was logged at ERROR: the local file keeps all of them, and
    // the answering service received them (so ERRORs do leave the machine).
    for (const auto& url : urls) {
        const std::string line = "ERROR - ❌ 处理URL " + url + " 失败";
        EXPECT_EQ(count_lines(stalled, line), 1) << line;
        EXPECT_EQ(count_lines(quick, line), 1) << line;
    }
    const auto sent = [&](const std::string& url) {
        for (const auto& r : answering.requests())
            if (r.path == kTrack && r.body.find("处理URL " + url + " 失败") != std::string::npos) return true;
        return false;
    };
    const auto all_sent = [&] {
        return std::all_of(urls.begin(), urls.end(), sent);
    };
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!all_sent() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& url : urls) EXPECT_TRUE(sent(url)) << url << " never reached the answering log service";

    // Records are still queued for the silent service (3 s each): ending
    // waits for at most the post under way, not for the queue.
    EXPECT_EQ(stalled.signal_and_wait(SIGTERM), 0) << "the service did not end within 20 s";
    EXPECT_EQ(quick.signal_and_wait(SIGTERM), 0);
}

}  // namespace
}  // namespace qp::test
