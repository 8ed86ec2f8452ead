// The sends at both paces side by side: quillpost.exe under Wine against the
// fake WeCom client, each pace in a Wine session of its own, the same
// requests in the same order. Prints the median time of each answer (an
// answer comes after the send's last Enter) and the machine's load.
//
//   sends_pace_bench [ROUNDS]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>

#include "support/localHttpServer.h"
#include "testPictures.h"
#include "wine/support/wineHarness.h"

using namespace qp;
using namespace qp::wine;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Result {
    double text = 0, eight = 0, composite = 0;
};

void expect(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

Result measure(const std::string& pace, int rounds, const std::string& file_url, const std::string& picture) {
    WineSession session;
    FakeWeCom fake(session);
    WineService service(session, {.settings = {{"pace", pace}}});
    expect(wait_for_service_tray(session), "no tray window");
    expect(service.get("/callQyWx").json()["status"] == "success", "the client did not come forward");

    std::size_t messages = 0;
    const auto press = [&](const json& request, std::size_t arriving) {
        const auto t0 = Clock::now();
        const auto a = service.post_json("/press", request.dump());
        const double took = seconds_since(t0);
        expect(a.status == 200, request.value("key", "") + ": " + a.body);
        messages += arriving;
        expect(fake.wait_for_messages(messages, 60s), "a message did not arrive");
        return took;
    };
    press({{"key", "sendText"}, {"text", "预热"}}, 1);  // first paste of the session

    Result r;
    std::vector<double> text, eight, composite;
    for (int i = 0; i < rounds; ++i) {
        text.push_back(press({{"key", "sendText"}, {"text", "一条文本 " + std::to_string(i)}}, 1));

        const auto t0 = Clock::now();
        std::vector<std::future<int>> queued;
        for (int k = 0; k < 8; ++k)
            queued.push_back(std::async(std::launch::async, [&service, k] {
                return service.post_json("/press", json({{"key", "sendText"}, {"text", "排队 " + std::to_string(k)}}).dump())
                    .status;
            }));
        for (auto& f : queued) expect(f.get() == 200, "a queued text failed");
        eight.push_back(seconds_since(t0));
        messages += 8;
        expect(fake.wait_for_messages(messages, 60s), "a queued text did not arrive");

        composite.push_back(press({{"key", "sendMessage"},
                                   {"text", "图文 " + std::to_string(i)},
                                   {"imgList", {test::ALPHA_PNG_BASE64, picture}},
                                   {"urlList", {file_url}}},
                                  1));
    }
    r.text = median(text);
    r.eight = median(eight);
    r.composite = median(composite);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    test::LocalHttpServer server;
    const std::string report = "周报\r\n" + std::string(3000, 'x');
    server.on("/files/report.pdf", [&](const test::SeenRequest&) { return test::Reply::text(report, "application/pdf"); });
    const std::string picture = test::base64_encode(test::rgba_png(40, 30, nullptr));

    const std::string load_before = load_average();
    std::map<std::string, Result> results;
    try {
        for (const char* pace : {"fixed", "events"}) results[pace] = measure(pace, rounds, server.url("/files/report.pdf"), picture);
    } catch (const std::exception& e) {
        std::cerr << "bench failed: " << e.what() << "\n";
        return 1;
    }
    const Result& f = results["fixed"];
    const Result& e = results["events"];
    std::printf("sends under Wine, fake client, %d rounds a pace, medians in seconds\n", rounds);
    std::printf("load average before %s, after %s\n\n", load_before.c_str(), load_average().c_str());
    std::printf("| send | pace = fixed | pace = events | events / fixed | aim (events) |\n|---|---|---|---|---|\n");
    std::printf("| sendText | %.3f | %.3f | %.2f | <= 0.25 |\n", f.text, e.text, e.text / f.text);
    std::printf("| 8 queued sendText | %.3f | %.3f | %.2f | <= 2 |\n", f.eight, e.eight, e.eight / f.eight);
    std::printf("| sendMessage text + 2 pictures + file | %.3f | %.3f | %.2f | <= 0.8 |\n", f.composite, e.composite,
                e.composite / f.composite);
    return 0;
}
