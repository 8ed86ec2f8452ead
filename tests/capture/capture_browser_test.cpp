// Section capture end to end: the real service binary, a real headless
// browser (Debian's chromium; firefox-esr for the fallback) and pages served
// by the test on loopback.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <tuple>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "capture/sendDrawImage.h"
#include "support/captureLoop.h"
#include "support/rawConnection.h"
#include "support/localHttpServer.h"
#include "support/serviceProcess.h"
#include "testPictures.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string div(int w, int h, const std::string& color, const std::string& extra = "") {
    return "<div style=\"width:" + std::to_string(w) + "px;height:" + std::to_string(h) + "px;background:" + color +
           ";" + extra + "\"></div>";
}

std::string page_with(const std::string& container_inner, const std::string& head = "") {
    return "<!doctype html><html><head><meta charset=utf-8>" + head +
           "<style>body{margin:8px}</style></head><body><h1>title</h1><div id=\"box\">" + container_inner +
           "</div></body></html>";
}

// The answer of a request that should succeed (its status checked).
json press(const ServiceProcess& svc, const json& body, int expected_status = 200) {
    const auto answer = svc.post_json("/press", body.dump());
    if (answer.status != expected_status) ADD_FAILURE() << "status " << answer.status << ": " << answer.body;
    return json::parse(answer.body);
}

// The URLs of an answer's "failed" records, in order.
std::vector<std::string> failed_urls(const json& answer) {
    std::vector<std::string> urls;
    for (const auto& f : answer.value("failed", json::array())) urls.push_back(f.value("url", "?"));
    return urls;
}

std::vector<PngSize> sizes_of(const json& inner) {
    std::vector<PngSize> out;
    for (const auto& b64 : inner) out.push_back(png_size(base64_decode_reference(b64.get<std::string>())));
    return out;
}

// The colour at the middle of a screenshot, as "r,g,b".
std::string center_rgb(const json& b64) {
    const auto png = base64_decode_reference(b64.get<std::string>());
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<int>(png.size()), &w, &h, &n, 3);
    if (!px) return "undecodable";
    const unsigned char* c = px + (static_cast<std::size_t>(h / 2) * w + w / 2) * 3;
    std::string out = std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
    stbi_image_free(px);
    return out;
}

int count_lines(const ServiceProcess& svc, const std::string& needle) {
    int n = 0;
    for (const auto& l : svc.log_lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// An empty folder as PATH hides every browser found through PATH.
fs::path empty_bin_dir() {
    fs::path d = fs::temp_directory_path() / ("qp-capture-nobin-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
}

// One service with Chromium for the whole suite: it launches the browser on
// the first capture, as in production, and keeps it.
class ChromiumCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new LocalHttpServer();
        svc_ = new ServiceProcess();
    }
    static void TearDownTestSuite() {
        delete svc_;
        delete server_;
        svc_ = nullptr;
        server_ = nullptr;
    }
    static LocalHttpServer* server_;
    static ServiceProcess* svc_;
};
LocalHttpServer* ChromiumCapture::server_ = nullptr;
ServiceProcess* ChromiumCapture::svc_ = nullptr;

TEST_F(ChromiumCapture, OneUrlGivesOnePngPerChildDivOfTheElementsSize) {
    // The dialog on load must not hang the capture.
    server_->page("/three.html",
                  page_with(div(300, 100, "red") + div(200, 150, "green") + "<span>not a div</span>" +
                                div(640, 80, "blue") + "<p>no</p>",
                            "<script>alert('hello')</script>"));
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"url", "  " + server_->url("/three.html") + " "},
                                      {"screenId", " box "}});
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["key"], "sendDrawIamge");
    ASSERT_TRUE(answer["result"].is_array());
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 400);
    const auto sizes = sizes_of(answer["result"][0]);
    ASSERT_EQ(sizes.size(), 3u);
    const std::vector<std::pair<int, int>> want = {{300, 100}, {200, 150}, {640, 80}};
    const std::vector<std::string> colours = {"255,0,0", "0,128,0", "0,0,255"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sizes[i].width, want[i].first) << i;
        EXPECT_EQ(sizes[i].height, want[i].second) << i;
        EXPECT_EQ(center_rgb(answer["result"][0][i]), colours[i]) << "the picture shows that div";
    }
    EXPECT_TRUE(svc_->wait_for_log("使用 Chromium 启动成功"));
    EXPECT_EQ(count_lines(*svc_, "无法启动 msedge"), 1);
}

TEST_F(ChromiumCapture, DivsBelowTheFoldShowTheirOwnContent) {
    const std::vector<std::string> palette = {"rgb(200,0,0)", "rgb(0,200,0)", "rgb(0,0,200)", "rgb(200,200,0)"};
    const std::vector<std::string> expect = {"200,0,0", "0,200,0", "0,0,200", "200,200,0"};
    std::string inner;
    for (int i = 0; i < 12; ++i) inner += div(400, 300, palette[i % 4]);
    server_->page("/long.html", page_with(inner));
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"url", server_->url("/long.html")}, {"screenId", "box"}});
    ASSERT_EQ(answer["result"].size(), 1u);
    ASSERT_EQ(answer["result"][0].size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(center_rgb(answer["result"][0][i]), expect[i % 4]) << "div " << i + 1;
}

TEST_F(ChromiumCapture, ListSkipsBlanksAndLeavesNoGapForAFailedUrl) {
    server_->page("/a.html", page_with(div(120, 40, "red")));
    server_->page("/c.html", page_with(div(50, 60, "blue") + div(70, 80, "green")));
    // Nothing listens on port 1: every navigation attempt fails at once.
    const json answer = press(*svc_, {{"key", "sendDrawIamge"},
                                      {"urlList", {server_->url("/a.html"), "   ", "http://127.0.0.1:1/dead", nullptr,
                                                   server_->url("/c.html"), ""}},
                                      {"screenId", "box"}});
    const json& result = answer["result"];
    ASSERT_EQ(result.size(), 2u) << answer.dump().substr(0, 400);
    EXPECT_EQ(result[0].size(), 1u);
    EXPECT_EQ(result[1].size(), 2u);
    EXPECT_EQ(sizes_of(result[1])[1].width, 70);
    EXPECT_EQ(failed_urls(answer), std::vector<std::string>{"http://127.0.0.1:1/dead"});
    EXPECT_FALSE(answer["failed"][0]["error"].get<std::string>().empty());
    EXPECT_EQ(count_lines(*svc_, "⚠️ 跳过空的 url: '   '"), 1);
    EXPECT_EQ(count_lines(*svc_, "⚠️ 跳过空的 url: null"), 1);
    EXPECT_EQ(count_lines(*svc_, "页面加载出错，正在重试... (3/3)"), 1);
    EXPECT_EQ(count_lines(*svc_, "页面加载失败，已达到最大重试次数: http://127.0.0.1:1/dead"), 1);
    EXPECT_TRUE(svc_->wait_for_log("✅ 所有URL处理完成，成功: 2/3"));
}

TEST_F(ChromiumCapture, ElevenUrlsRunAsABatchOfTenThenOne) {
    json list = json::array();
    for (int i = 1; i <= 11; ++i) {
        const std::string path = "/eleven-" + std::to_string(i) + ".html";
        server_->page(path, page_with(div(100 + i, 30, "teal")));
        list.push_back(server_->url(path));
    }
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "box"}});
    const json& result = answer["result"];
    ASSERT_EQ(result.size(), 11u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(sizes_of(result[i])[0].width, 101 + i) << "in URL order";

    // The eleventh capture starts only after all ten of the first batch have
    // finished their screenshots.
    const auto lines = svc_->log_lines();
    int last_first_batch_done = -1, eleventh_start = -1, done_seen = 0;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        if (lines[i].find("🚀 开始并发处理 11 个URL") != std::string::npos) done_seen = 0, last_first_batch_done = -1;
        if (lines[i].find("✅ 截图完成，共成功 1 个") != std::string::npos && ++done_seen <= 10)
            last_first_batch_done = i;
        if (lines[i].find("🌐 开始处理: " + server_->url("/eleven-11.html")) != std::string::npos) eleventh_start = i;
    }
    ASSERT_GE(eleventh_start, 0);
    EXPECT_GT(eleventh_start, last_first_batch_done);
    EXPECT_EQ(done_seen, 11);
}

// A caller that leaves gets no further page loaded for it: the batch in
// hand finishes, the URLs after it are never requested, and the pages go
// back to the pool for the next caller.
TEST_F(ChromiumCapture, ACaptureStopsAtTheNextUrlOnceItsCallerHasGone) {
    json list = json::array();
    for (int i = 1; i <= 12; ++i) {
        const std::string path = "/left-" + std::to_string(i) + ".html";
        // Each page says it is ready a second after it loaded.
        server_->page(path, page_with(div(40, 20, "olive")) +
                                "<script>setTimeout(() => document.body.insertAdjacentHTML('beforeend', "
                                "'<i id=ready></i>'), 1000)</script>");
        list.push_back(server_->url(path));
    }
    const std::string body = json({{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "box"},
                                   {"completeId", "ready"}}).dump();
    const int finished_before = count_lines(*svc_, "✅ 所有URL处理完成");
    {
        RawConn caller(svc_->port());
        ASSERT_TRUE(caller.send("POST /press HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc_->port()) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
        ASSERT_TRUE(wait_until([&] {
            int loaded = 0;
            for (int i = 1; i <= 10; ++i) loaded += server_->hits("/left-" + std::to_string(i) + ".html");
            return loaded == 10;
        })) << "the first batch is being loaded";
    }  // the caller hangs up while the first ten wait for their pages to be ready
    ASSERT_TRUE(wait_until([&] { return count_lines(*svc_, "✅ 所有URL处理完成") > finished_before; }));
    EXPECT_EQ(server_->hits("/left-11.html"), 0);
    EXPECT_EQ(server_->hits("/left-12.html"), 0);
    EXPECT_EQ(count_lines(*svc_, "⏹️ 调用方已断开，不再加载: " + server_->url("/left-11.html")), 1);
    // The pool serves the next caller at once.
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"url", server_->url("/left-12.html")},
                                      {"screenId", "box"}, {"completeId", "ready"}});
    EXPECT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 300);
}

// Eight 10-URL requests at once share the pool's pages: every answer is
// whole and in order, the pool never grows past its 20 pages, and a 1-URL
// request sent in the middle of the burst gets the next page that comes back
// instead of waiting behind the burst's URLs.
TEST_F(ChromiumCapture, EightConcurrentRequestsShareThePoolAndASmallOneIsServedBetween) {
    using namespace std::chrono_literals;
    constexpr int kRequests = 8, kUrls = 10;
    std::vector<json> lists(kRequests, json::array());
    for (int r = 0; r < kRequests; ++r)
        for (int u = 0; u < kUrls; ++u) {
            const std::string path = "/burst-" + std::to_string(r) + "-" + std::to_string(u) + ".html";
            server_->page(path, page_with(div(20 + r * kUrls + u, 12, "navy")));
            lists[r].push_back(server_->url(path));
        }
    const std::string small_url = server_->url("/burst-small.html");
    server_->page("/burst-small.html", page_with(div(7, 7, "maroon")));
    const std::size_t lines_before = svc_->log_lines().size();

    std::vector<std::future<HttpAnswer>> burst;
    for (int r = 0; r < kRequests; ++r)
        burst.push_back(std::async(std::launch::async, [&, r] {
            return svc_->post_json("/press", json{{"key", "sendDrawIamge"}, {"urlList", lists[r]}, {"screenId", "box"}}.dump());
        }));
    // Once the burst holds every page, the small request comes.
    const auto started_in_burst = [&] { return count_lines(*svc_, "🌐 开始处理: " + server_->url("/burst-")); };
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         started_in_burst() < 20 && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(started_in_burst(), 20);
    const auto small = svc_->post_json("/press", json{{"key", "sendDrawIamge"}, {"url", small_url}, {"screenId", "box"}}.dump());
    ASSERT_EQ(small.status, 200) << small.body;
    EXPECT_EQ(sizes_of(json::parse(small.body)["result"][0])[0].width, 7);
    int burst_answers_before_small = 0;
    for (auto& f : burst) burst_answers_before_small += f.wait_for(0s) == std::future_status::ready;
    for (int r = 0; r < kRequests; ++r) {
        const auto answer = burst[r].get();
        ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
        const json body = json::parse(answer.body);
        EXPECT_FALSE(body.contains("failed")) << body["failed"].dump();
        ASSERT_EQ(body["result"].size(), static_cast<std::size_t>(kUrls));
        for (int u = 0; u < kUrls; ++u)
            EXPECT_EQ(sizes_of(body["result"][u])[0].width, 20 + r * kUrls + u) << "request " << r << " URL " << u;
    }
    EXPECT_LT(burst_answers_before_small, kRequests) << "the small request did not wait for the whole burst";

    // Between the small request's arrival and its own start, few of the
    // burst's URLs started (a first-come line would start the 60 waiting
    // before it): one of the next pages that came back was its own. A few
    // start while its job reaches the capture loop and the pool's browser is
    // asked whether it still answers.
    const auto lines = svc_->log_lines();
    std::size_t arrived = 0, started = 0;
    long max_active = 0;
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
        if (!arrived && lines[i].find("press 入参") != std::string::npos && lines[i].find(small_url) != std::string::npos)
            arrived = i;
        if (!started && lines[i].find("🌐 开始处理: " + small_url) != std::string::npos) started = i;
        const auto at = lines[i].find("📊 页面池统计: ");
        if (at != std::string::npos)
            max_active = std::max(max_active, json::parse(lines[i].substr(at + std::strlen("📊 页面池统计: ")))["max_active"].get<long>());
    }
    ASSERT_GT(arrived, 0u);
    ASSERT_GT(started, arrived);
    int others = 0;
    for (std::size_t i = arrived; i < started; ++i) others += lines[i].find("🌐 开始处理: ") != std::string::npos;
    EXPECT_LE(others, 10) << "URLs of the burst that started while the small request waited";
    EXPECT_GT(max_active, 5) << "the burst used more than the first five pages";
    EXPECT_LE(max_active, 20) << "the pool stays within max_pages";
}

// The page is ready when its requests have settled: a request that a script
// chains 350 ms after the first one's answer (less than the quiet time the
// wait asks for) still adds its section before the shot.
TEST_F(ChromiumCapture, ASectionAddedByAChainedRequestIsCaptured) {
    server_->page("/chain-a.txt", "a");
    server_->page("/chain-b.txt", "b");
    const std::string script =
        "<script>fetch('/chain-a.txt').then(r => r.text()).then(() => setTimeout(() =>"
        " fetch('/chain-b.txt').then(r => r.text()).then(() => {"
        " document.getElementById('box').insertAdjacentHTML('beforeend', '" + div(30, 10, "blue") + "'); }), 350));"
        "</script>";
    server_->page("/chain.html", page_with(div(10, 10, "red")) + script);
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"url", server_->url("/chain.html")}, {"screenId", "box"}});
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 300);
    const auto sizes = sizes_of(answer["result"][0]);
    ASSERT_EQ(sizes.size(), 2u) << "the chained section is missing";
    EXPECT_EQ(sizes[1].width, 30);
    EXPECT_EQ(center_rgb(answer["result"][0][1]), "0,0,255");
    EXPECT_EQ(server_->hits("/chain-b.txt"), 1);
}

TEST_F(ChromiumCapture, AListOfMoreThanTwentyUrlsIsRefusedBeforeAnyLoad) {
    server_->page("/many.html", page_with(div(10, 10, "red")));
    json list = json::array();
    for (int i = 0; i < 20; ++i) list.push_back(server_->url("/many.html"));
    list.push_back("");  // blanks count: the bound is on what the caller sent
    const int hits_before = server_->hits("/many.html");
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "box"}}, 400);
    EXPECT_EQ(answer, json({{"error", "内容过多: 最多 20 项"}, {"code", "too_many_items"}}));
    EXPECT_EQ(server_->hits("/many.html"), hits_before);
    EXPECT_EQ(count_lines(*svc_, "🚀 开始并发处理 20 个URL"), 0);
}

TEST_F(ChromiumCapture, TallChildEnlargesTheViewportAndItStaysSo) {
    // The second child reports the viewport it sees: a tenth of its width and
    // height, so its PNG size tells the viewport after the first child. It is
    // sized in viewport units, resolved by the layout the capture itself
    // forces, not by a resize handler that may run after the capture.
    const std::string probe = "<div id=probe style=\"background:black;width:10vw;height:10vh\"></div>";
    struct Case {
        int w, h, viewport_w, viewport_h;
    };
    for (const Case c : {Case{1920, 2500, 2120, 2700}, Case{800, 2500, 1920, 2700}}) {
        const std::string path = "/tall-" + std::to_string(c.w) + ".html";
        server_->page(path, "<!doctype html><html><body style=\"margin:0\"><div id=box>" + div(c.w, c.h, "orange") +
                                probe + div(10, 10, "gray") + "</div></body></html>");
        const json answer =
            press(*svc_, {{"key", "sendDrawIamge"}, {"url", server_->url(path)}, {"screenId", "box"}});
        ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 300);
        const auto sizes = sizes_of(answer["result"][0]);
        ASSERT_EQ(sizes.size(), 3u);
        EXPECT_EQ(sizes[0].width, c.w);
        EXPECT_EQ(sizes[0].height, c.h);
        EXPECT_EQ(center_rgb(answer["result"][0][0]), "255,165,0");
        EXPECT_EQ(sizes[1].width, c.viewport_w / 10) << "viewport width for a " << c.w << " px child";
        EXPECT_EQ(sizes[1].height, c.viewport_h / 10) << "viewport height for a " << c.w << " px child";
    }
}

// The shapes of a capture answer: every requested URL is either in "result"
// (its screenshots) or in "failed" (its reason), in request order, and
// "failed" is there only when something failed; when none
// succeeded the answer is 400 "截图全部失败" with the same records; a request
// that cannot be read is a 400 of its own.
TEST_F(ChromiumCapture, AnswersAccountForEveryUrl) {
    server_->page("/nochild.html", page_with("<span>only a span</span>"));
    server_->page("/ok.html", page_with(div(10, 10, "red")));
    const std::string ok = server_->url("/ok.html"), nochild = server_->url("/nochild.html");
    struct Case {
        const char* name;
        json request;
        int status;
        std::size_t results;                  // screenshot lists in "result"
        std::vector<std::string> failed;      // URLs in "failed", in order
        std::string error;                    // part of the 400's error (or of the first failure)
        std::string log;                      // a line that must appear
        std::vector<std::string> codes = {};  // the codes in "failed", then the 400's own
    };
    const std::vector<Case> cases = {
        {"one good URL", {{"url", ok}, {"screenId", "box"}}, 200, 1, {}, "", ""},
        {"container without child divs", {{"url", nochild}, {"screenId", "box"}}, 400, 0, {nochild},
         "截图全部失败", "⚠️ id=box 下未找到任何子 div 元素", {"element_not_found", "all_captures_failed"}},
        {"element missing beside a good URL", {{"urlList", {nochild, ok}}, {"screenId", "box"}}, 200, 1, {nochild},
         "子 div", "", {"element_not_found"}},
        {"refused scheme beside a good URL", {{"urlList", {"file:///etc/passwd", ok, "ftp://x/y"}}, {"screenId", "box"}},
         200, 1, {"file:///etc/passwd", "ftp://x/y"}, "只支持 http 和 https 网址", "", {"invalid_field", "invalid_field"}},
        {"empty screenId", {{"url", ok}, {"screenId", "  "}}, 400, 0, {ok}, "截图全部失败", "",
         {"missing_field", "all_captures_failed"}},
        {"only blank list entries", {{"urlList", {"", " ", nullptr, 0, false}}, {"screenId", "box"}}, 400, 0, {},
         "没有有效的URL", "⚠️ 跳过空的 url: 0", {"missing_field"}},
        // Fields of the wrong type: refused before any page is loaded.
        {"screenId not text (single mode)", {{"url", ok}, {"screenId", 7}}, 400, 0, {}, "screenId 应为字符串类型",
         "❌ 错误：screenId", {"invalid_field"}},
        {"list entry not text", {{"urlList", {ok, 42}}, {"screenId", "box"}}, 400, 0, {}, "urlList[1] 应为字符串类型",
         "❌ 错误：urlList[1]", {"invalid_field"}},
        {"screenId not text (list mode)", {{"urlList", {ok}}, {"screenId", json::array()}}, 400, 0, {},
         "screenId 应为字符串类型", "", {"invalid_field"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json req = c.request;
        req["key"] = "sendDrawIamge";
        const json answer = press(*svc_, req, c.status);
        if (c.status == 200) {
            EXPECT_EQ(answer["status"], "success");
            EXPECT_EQ(answer["result"].size(), c.results) << answer.dump().substr(0, 400);
            // A clean capture answers exactly as it always did: no "failed" member.
            if (c.failed.empty())
                EXPECT_EQ(answer.size(), 3u) << answer.dump().substr(0, 400);
            else
                ASSERT_TRUE(answer["failed"].is_array());
        } else {
            EXPECT_FALSE(answer.contains("result"));
            EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << answer.dump();
        }
        EXPECT_EQ(failed_urls(answer), c.failed) << answer.dump().substr(0, 400);
        if (!c.failed.empty() && c.status == 200) {
            EXPECT_NE(answer["failed"][0]["error"].get<std::string>().find(c.error), std::string::npos)
                << answer.dump().substr(0, 400);
        }
        std::vector<std::string> codes;
        for (const auto& f : answer.value("failed", json::array())) {
            EXPECT_EQ(f.size(), 3u) << "each record is {url, error, code}: " << f.dump();
            codes.push_back(f.value("code", ""));
        }
        if (c.status != 200) codes.push_back(answer.value("code", ""));
        EXPECT_EQ(codes, c.codes) << answer.dump().substr(0, 400);
        if (!c.log.empty()) {
            EXPECT_GE(count_lines(*svc_, c.log), 1) << c.log;
        }
    }
}

// A page whose server answers 4xx or 5xx fails at once with the status,
// even when the error page holds the element: no retries, no element wait.
TEST_F(ChromiumCapture, APageThatAnswersAnHttpErrorFailsAtOnceWithItsStatus) {
    server_->page("/broken.html", page_with(div(10, 10, "red")), 500);
    server_->page("/fine.html", page_with(div(10, 10, "blue")));
    const std::string missing = server_->url("/missing.html"), broken = server_->url("/broken.html");
    // First beside a good page (the browser is up afterwards), then alone, timed.
    const json listed = press(*svc_, {{"key", "sendDrawIamge"},
                                      {"urlList", {server_->url("/fine.html"), broken}},
                                      {"screenId", "box"}});
    EXPECT_EQ(listed["result"].size(), 1u);
    ASSERT_EQ(listed["failed"].size(), 1u) << listed.dump().substr(0, 400);
    EXPECT_EQ(listed["failed"][0]["code"], "page_http_error");
    EXPECT_EQ(listed["failed"][0]["status"], 500);
    EXPECT_EQ(server_->hits("/broken.html"), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const json alone = press(*svc_, {{"key", "sendDrawIamge"}, {"url", missing}, {"screenId", "box"}}, 400);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(alone["code"], "all_captures_failed");
    ASSERT_EQ(alone["failed"].size(), 1u) << alone.dump();
    EXPECT_EQ(alone["failed"][0]["code"], "page_http_error");
    EXPECT_EQ(alone["failed"][0]["status"], 404);
    EXPECT_EQ(alone["failed"][0]["url"], missing);
    EXPECT_NE(alone["failed"][0]["error"].get<std::string>().find("404"), std::string::npos);
    EXPECT_EQ(server_->hits("/missing.html"), 1) << "not tried again";
}

TEST_F(ChromiumCapture, MissingCompleteIdCostsAboutElevenSecondsThenCaptures) {
    server_->page("/ready.html", page_with(div(90, 20, "red")));
    const auto before = count_lines(*svc_, "⚠️ 页面准备元素未找到，继续执行: #never");
    const auto t0 = std::chrono::steady_clock::now();
    const json answer = press(*svc_, {{"key", "sendDrawIamge"},
                                      {"url", server_->url("/ready.html")},
                                      {"screenId", "box"},
                                      {"completeId", "never"}});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(answer["result"].size(), 1u);
    EXPECT_EQ(sizes_of(answer["result"][0])[0].width, 90);
    EXPECT_GE(took, 10.5);
    EXPECT_EQ(count_lines(*svc_, "⚠️ 页面准备元素未找到，继续执行: #never") - before, 1);
    EXPECT_GE(count_lines(*svc_, "⚠️ 元素不存在: #never"), 1);

    // A completeId that is there is confirmed and costs nothing extra.
    server_->page("/ready2.html", page_with(div(90, 20, "red")) + "<i id=done></i>");
    const json ok = press(*svc_, {{"key", "sendDrawIamge"}, {"url", server_->url("/ready2.html")},
                                  {"screenId", "box"}, {"completeId", "done"}});
    EXPECT_EQ(ok["result"].size(), 1u);
    EXPECT_TRUE(svc_->wait_for_log("✅ 页面准备完成元素已确认存在: #done"));
}

std::vector<long> descendants(long root);

// The browser processes the service launched.
std::vector<long> children_of_service(const ServiceProcess& svc) {
    long service = -1;
    std::vector<std::pair<long, long>> parent_of;  // pid, ppid
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.parent_path() == svc.dir()) service = std::stol(name);
        std::ifstream st(e.path() / "status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("PPid:", 0) == 0) parent_of.emplace_back(std::stol(name), std::stol(line.substr(5)));
    }
    // Helpers the browser starts may show up here too; the browser itself is
    // the one without a --type= switch.
    std::vector<long> out;
    for (const auto& [pid, ppid] : parent_of) {
        if (ppid != service) continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (cmdline.find("--type=") == std::string::npos) out.push_back(pid);
    }
    return out;
}

// The inode of the socket listening on 127.0.0.1:port, as /proc names it.
std::string listening_socket(unsigned short port) {
    std::ifstream tcp("/proc/net/tcp");
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    for (std::string line; std::getline(tcp, line);) {
        std::istringstream f(line);
        std::string slot, addr, rem, st, queues, tr, retr, uid, timeout, inode;
        f >> slot >> addr >> rem >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (addr == local && st == "0A") return "socket:[" + inode + "]";
    }
    return "";
}

// The browser and its helpers inherit nothing of the service's but their
// pipes: not the listening socket, not the log.
void expect_nothing_inherited(const ServiceProcess& svc) {
    const std::string listener = listening_socket(svc.port());
    ASSERT_FALSE(listener.empty());
    const fs::path log = fs::canonical(svc.log_path());
    const auto browsers = children_of_service(svc);
    ASSERT_FALSE(browsers.empty());
    int looked = 0;
    for (long browser : browsers) {
        std::vector<long> all = descendants(browser);
        all.push_back(browser);
        for (long pid : all) {
            std::error_code ec;
            for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
                 it.increment(ec)) {
                std::error_code rl;
                const std::string target = fs::read_symlink(it->path(), rl).string();
                ++looked;
                EXPECT_NE(target, listener) << "process " << pid << " holds the listening socket";
                EXPECT_NE(target, log.string()) << "process " << pid << " holds the log";
            }
        }
    }
    EXPECT_GT(looked, 3);
}

TEST_F(ChromiumCapture, TheBrowserHoldsNeitherTheListeningSocketNorTheLog) {
    server_->page("/fd.html", page_with(div(10, 10, "red")));
    ASSERT_EQ(press(*svc_, {{"key", "sendDrawIamge"}, {"url", server_->url("/fd.html")}, {"screenId", "box"}})["result"]
                  .size(),
              1u);
    expect_nothing_inherited(*svc_);
}

TEST_F(ChromiumCapture, ABrowserThatDiedIsLaunchedAgainByTheNextRequest) {
    server_->page("/again.html", page_with(div(33, 44, "red")));
    const json req = {{"key", "sendDrawIamge"}, {"url", server_->url("/again.html")}, {"screenId", "box"}};
    ASSERT_EQ(press(*svc_, req)["result"].size(), 1u);
    const auto browsers = children_of_service(*svc_);
    ASSERT_FALSE(browsers.empty());
    for (long pid : browsers) ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Wait until the kernel has ended them: a zombie whose threads are all
    // gone (only then does the parent learn of it), or gone altogether.
    auto ended = [](long pid) {
        const fs::path dir = "/proc/" + std::to_string(pid);
        std::ifstream st(dir / "stat");
        std::string stat;
        std::getline(st, stat);
        const auto close = stat.rfind(')');
        if (stat.empty()) return true;
        if (close == std::string::npos || stat.size() <= close + 2 || stat[close + 2] != 'Z') return false;
        std::error_code ec;
        int threads = 0;
        for (fs::directory_iterator it(dir / "task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
        return threads <= 1;
    };
    for (long pid : browsers)
        for (int i = 0; i < 200 && !ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const json answer = press(*svc_, req);
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 300);
    EXPECT_EQ(sizes_of(answer["result"][0])[0].width, 33);
    EXPECT_TRUE(svc_->wait_for_log("⚠️ 浏览器已断开，重新启动浏览器"));
}

// A Chinese page photographed with the machine's fonts: each character has
// its own picture. Without a CJK font every one of them is the same
// missing-glyph box — the picture of a code point no font has.
TEST_F(ChromiumCapture, ChineseCharactersAreDrawnNotMissingGlyphBoxes) {
    const std::vector<std::string> chars = {"中", "文", "鹊", "邮", "\xcd\xb8" /* U+0378, unassigned */};
    std::string cells;
    for (const auto& c : chars)
        cells += "<div style=\"width:80px;height:80px;font:64px/80px sans-serif;color:#000;background:#fff\">" + c +
                 "</div>";
    server_->page("/chinese.html", page_with(cells));
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"url", server_->url("/chinese.html")}, {"screenId", "box"}});
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 400);
    const json& shots = answer["result"][0];
    ASSERT_EQ(shots.size(), chars.size());
    // The pixels of each picture, and how many of them are ink.
    std::vector<std::vector<unsigned char>> pixels;
    for (const auto& b64 : shots) {
        const auto png = base64_decode_reference(b64.get<std::string>());
        int w = 0, h = 0, n = 0;
        unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                  static_cast<int>(png.size()), &w, &h, &n, 1);
        ASSERT_NE(px, nullptr);
        pixels.emplace_back(px, px + static_cast<std::size_t>(w) * h);
        stbi_image_free(px);
    }
    const auto ink = [](const std::vector<unsigned char>& p) {
        return std::count_if(p.begin(), p.end(), [](unsigned char v) { return v < 128; });
    };
    const std::size_t missing = chars.size() - 1;
    for (std::size_t i = 0; i < missing; ++i) {
        SCOPED_TRACE(chars[i]);
        EXPECT_GT(ink(pixels[i]), 100) << "the character is drawn";
        EXPECT_NE(pixels[i], pixels[missing]) << "drawn as the missing-glyph box: no CJK font";
        for (std::size_t j = i + 1; j < missing; ++j)
            EXPECT_NE(pixels[i], pixels[j]) << chars[i] << " and " << chars[j] << " look alike";
    }
}

TEST_F(ChromiumCapture, PagesThatReplaceThemselvesAreCapturedAtTheirLatestDocument) {
    server_->page("/landing.html", page_with(div(77, 22, "red") + div(55, 11, "blue")));
    const std::string landing = server_->url("/landing.html");
    struct Case {
        const char* path;
        std::string html;
    };
    const std::vector<Case> cases = {
        {"/meta-refresh.html", "<!doctype html><html><head><meta http-equiv=\"refresh\" content=\"0; url=" + landing +
                                   "\"></head><body>moving</body></html>"},
        {"/location-replace.html",
         "<!doctype html><html><body><script>location.replace('" + landing + "')</script></body></html>"},
        {"/after-load.html", "<!doctype html><html><body onload=\"setTimeout(() => location.replace('" + landing +
                                 "'), 50)\">loading</body></html>"},
    };
    json list = json::array();
    for (const auto& c : cases) {
        server_->page(c.path, c.html);
        list.push_back(server_->url(c.path));
    }
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "box"}});
    const json& result = answer["result"];
    ASSERT_EQ(result.size(), cases.size()) << answer.dump().substr(0, 400);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        const auto sizes = sizes_of(result[i]);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_EQ(sizes[0].width, 77);
        EXPECT_EQ(sizes[1].width, 55);
        EXPECT_EQ(count_lines(*svc_, "页面加载超时，正在重试") , 0);
    }
}

TEST_F(ChromiumCapture, OnlyHttpAndHttpsAddressesAreLoaded) {
    server_->page("/scheme-ok.html", page_with(div(12, 34, "red")));
    const std::string ok = server_->url("/scheme-ok.html");
    const fs::path local = fs::temp_directory_path() / ("qp-capture-local-" + std::to_string(::getpid()) + ".html");
    std::ofstream(local) << page_with(div(40, 40, "red"));
    const std::vector<std::string> refused = {"file://" + local.string(), "FILE://" + local.string(),
                                              "data:text/html,<div id=box><div>x</div></div>", "chrome://version",
                                              "javascript:alert(1)", "about:blank", "ftp://127.0.0.1/x"};
    json list = json::array();
    for (const auto& u : refused) list.push_back(u);
    list.push_back("HTTP" + ok.substr(4));  // the scheme's case does not matter
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "box"}});
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 400);
    EXPECT_EQ(sizes_of(answer["result"][0])[0].width, 12);
    EXPECT_EQ(failed_urls(answer), refused);
    for (const auto& u : refused) EXPECT_EQ(count_lines(*svc_, "❌ 处理URL " + u + " 失败: 只支持 http 和 https 网址"), 1) << u;
    EXPECT_EQ(count_lines(*svc_, "🌐 开始处理: file:"), 0) << "no page is borrowed for a refused address";
    // Single mode: the one URL failed, so the request did.
    const json single =
        press(*svc_, {{"key", "sendDrawIamge"}, {"url", "file://" + local.string()}, {"screenId", "box"}}, 400);
    EXPECT_EQ(single["error"], "截图全部失败");
    EXPECT_EQ(failed_urls(single), std::vector<std::string>{"file://" + local.string()});
    fs::remove(local);

    // A huge refused address leaves a short log line.
    const std::string huge = "file:///" + std::string(200000, 'a');
    EXPECT_EQ(press(*svc_, {{"key", "sendDrawIamge"}, {"urlList", {huge}}, {"screenId", "box"}}, 400)["error"],
              "截图全部失败");
    ASSERT_TRUE(svc_->wait_for_log("只支持 http 和 https 网址: file:///aaa"));
    for (const auto& line : svc_->log_lines())
        if (line.find("只支持") != std::string::npos) {
            EXPECT_LT(line.size(), 2000u);
        }
}

// A captured page runs in the capture browser, whose pages send no Origin:
// its requests to the service fail inside the browser, so it can neither
// send through the service nor read its journal or the chat. The same holds
// for what the page starts: its WebSockets, its dedicated and shared
// workers and their requests and sockets.
TEST_F(ChromiumCapture, ACapturedPageCannotReachTheService) {
    const std::string port = std::to_string(svc_->port());
    const std::string base = "127.0.0.1:" + port;
    // Each attempt reports "blocked" or what it got; a worker's attempts
    // report through the worker.
    const std::string attempts = R"(
      const socket = url => new Promise((ok, no) => {
        const ws = new WebSocket(url);
        ws.onopen = () => ok({status: 101});
        ws.onerror = () => no();
      });
      const outcome = attempt => attempt().then(r => 'status-' + r.status, () => 'blocked');
    )";
    server_->page("/attack-worker.js", attempts + R"(
      outcome(() => fetch('http://)" + base + R"(/press', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({key: 'sendText', text: 'captured worker'})})).then(o => postMessage(o));
    )");
    server_->page("/attack-shared.js", attempts + R"(
      onconnect = e => {
        const port = e.ports[0];
        Promise.all([outcome(() => fetch('http://)" + base + R"(/callQyWx', {mode: 'no-cors'})),
                     outcome(() => socket('ws://localhost:)" + port + R"(/callQyWx'))])
          .then(([f, s]) => port.postMessage(f === s ? f : f + '+' + s));
      };
    )");
    server_->page("/attack.html", page_with(div(30, 30, "red")) + "<script>" + attempts + R"(
      const fromWorker = start => () => new Promise((ok, no) => start(o => o === 'blocked' ? no() : ok({status: o})));
      const tries = {
        press: () => fetch('http://)" + base + R"(/press', {method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({key: 'sendText', text: 'captured page'})}),
        sends: () => fetch('http://)" + base + R"(/api/sends').then(r => r.text().then(() => r)),
        chat: () => fetch('http://localhost:)" + port + R"(/sim/chat').then(r => r.text().then(() => r)),
        qywx: () => fetch('http://)" + base + R"(/callQyWx', {mode: 'no-cors'}),
        socket: () => socket('ws://)" + base + R"(/callQyWx'),
        worker: fromWorker(tell => { new Worker('/attack-worker.js').onmessage = e => tell(e.data); }),
        shared: fromWorker(tell => {
          const w = new SharedWorker('/attack-shared.js');
          w.port.onmessage = e => tell(e.data);
        }),
      };
      Promise.all(Object.entries(tries).map(([name, attempt]) =>
        outcome(attempt).then(o => fetch('/report/' + name + '/' + o))))
      .then(() => document.body.insertAdjacentHTML('beforeend', '<i id=tried></i>'));
    </script>)");
    const int presses_before = count_lines(*svc_, "INFO - 进入请求");
    const json answer = press(*svc_, {{"key", "sendDrawIamge"}, {"url", server_->url("/attack.html")},
                                      {"screenId", "box"}, {"completeId", "tried"}});
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 400);
    for (const char* name : {"press", "sends", "chat", "qywx", "socket", "worker", "shared"})
        EXPECT_EQ(server_->hits(std::string("/report/") + name + "/blocked"), 1) << name;
    EXPECT_EQ(server_->hits("/attack-worker.js"), 1) << "the worker ran";
    EXPECT_EQ(server_->hits("/attack-shared.js"), 1) << "the shared worker ran";
    EXPECT_EQ(count_lines(*svc_, "INFO - 进入请求"), presses_before + 1) << "only the capture's own request";
    EXPECT_EQ(count_lines(*svc_, "WebSocket"), 0) << "no socket reached the service, not even to be refused";
    EXPECT_EQ(count_lines(*svc_, "窗口操作成功"), 0);
    EXPECT_EQ(svc_->get("/sim/chat").body.find("captured"), std::string::npos);
}

// Whether a process is still there and not merely a zombie.
bool alive(long pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(st, stat);
    const auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || stat.size() <= close + 2) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Every process below `root` (children, their children, ...).
std::vector<long> descendants(long root) {
    std::map<long, std::vector<long>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream st(e.path() / "status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("PPid:", 0) == 0) children[std::stol(line.substr(5))].push_back(std::stol(name));
    }
    std::vector<long> out, todo{root};
    while (!todo.empty()) {
        const long p = todo.back();
        todo.pop_back();
        for (long c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// Polls until none of the processes is left; returns the ones still there.
std::vector<long> wait_until_gone(const std::vector<long>& pids, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<long> left = pids;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(left, [](long p) { return !alive(p); });
        if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return left;
}

TEST(CapturePoolHealing, APageStuckInAnEndlessScriptIsReplacedNotLentAgain) {
    LocalHttpServer server;
    // Leaving this page never finishes: its handlers spin forever.
    server.page("/poison.html", page_with(div(20, 20, "red"),
                                          "<script>const spin = () => { for (;;) {} };"
                                          "addEventListener('beforeunload', spin); addEventListener('pagehide', spin);"
                                          "addEventListener('unload', spin);</script>"));
    json list = json::array();
    for (int i = 1; i <= 5; ++i) {
        const std::string path = "/fine-" + std::to_string(i) + ".html";
        server.page(path, page_with(div(30 + i, 10, "blue")));
        list.push_back(server.url(path));
    }
    ServiceProcess svc;
    const json first = press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/poison.html")}, {"screenId", "box"}});
    ASSERT_EQ(first["result"].size(), 1u) << first.dump().substr(0, 300);
    ASSERT_TRUE(svc.wait_for_log("⚠️ 重置页面 0 状态失败"));
    // Five captures at once borrow every page of the pool: none may get the
    // stuck one.
    const json answer = press(svc, {{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "box"}});
    const json& result = answer["result"];
    ASSERT_EQ(result.size(), 5u) << answer.dump().substr(0, 400);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sizes_of(result[i])[0].width, 31 + i);
    EXPECT_EQ(count_lines(svc, "页面加载超时，正在重试"), 0);
}

// A stopped browser is given 3 s to answer instead of the 10 s of a real run
// (same path, same checks, a shorter wait).
ServiceOptions quick_to_replace_a_browser() {
    ServiceOptions o;
    o.env["QUILLPOST_BROWSER_ANSWER_MS"] = "3000";
    return o;
}

TEST(CapturePoolHealing, AStoppedBrowserIsEndedAndTheNextRequestGetsANewOne) {
    LocalHttpServer server;
    server.page("/before.html", page_with(div(21, 12, "red")));
    server.page("/after.html", page_with(div(43, 12, "red")));
    ServiceProcess svc(quick_to_replace_a_browser());
    ASSERT_EQ(press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/before.html")}, {"screenId", "box"}})["result"]
                  .size(),
              1u);
    const auto browsers = children_of_service(svc);
    ASSERT_EQ(browsers.size(), 1u);
    ::kill(static_cast<pid_t>(browsers[0]), SIGSTOP);
    const json answer = press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/after.html")}, {"screenId", "box"}});
    ::kill(static_cast<pid_t>(browsers[0]), SIGCONT);  // in case it is still there
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 300);
    EXPECT_EQ(sizes_of(answer["result"][0])[0].width, 43);
    EXPECT_EQ(count_lines(svc, "⚠️ 浏览器 3 秒内无响应，结束并重新启动浏览器"), 1);
    EXPECT_TRUE(wait_until_gone({browsers[0]}, std::chrono::seconds(10)).empty()) << "the stopped browser was ended";
    const auto now = children_of_service(svc);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], browsers[0]);
}

// A capture under way when its browser stops: the next request replaces the
// browser, and the one under way answers its URL as failed (400, since it was
// the only one), not a success with nothing in it.
TEST(CapturePoolHealing, ACaptureWhoseBrowserStoppedAnswersItsFailure) {
    LocalHttpServer server;
    server.page("/ok.html", page_with(div(22, 12, "red")));
    server.hang("/hang.html");
    ServiceProcess svc(quick_to_replace_a_browser());
    ASSERT_EQ(press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/ok.html")}, {"screenId", "box"}})["result"]
                  .size(),
              1u);
    const auto browsers = children_of_service(svc);
    ASSERT_EQ(browsers.size(), 1u);
    auto stuck = std::async(std::launch::async, [&] {
        return svc.post_json("/press", json{{"key", "sendDrawIamge"}, {"url", server.url("/hang.html")},
                                            {"screenId", "box"}}.dump());
    });
    ASSERT_TRUE(svc.wait_for_log("🌐 开始处理: " + server.url("/hang.html")));
    ::kill(static_cast<pid_t>(browsers[0]), SIGSTOP);
    const json next = press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/ok.html")}, {"screenId", "box"}});
    ::kill(static_cast<pid_t>(browsers[0]), SIGCONT);
    EXPECT_EQ(next["result"].size(), 1u) << next.dump().substr(0, 300);
    const auto answer = stuck.get();
    EXPECT_EQ(answer.status, 400) << answer.body;
    const json body = json::parse(answer.body);
    EXPECT_EQ(body["error"], "截图全部失败");
    EXPECT_EQ(failed_urls(body), std::vector<std::string>{server.url("/hang.html")});
    EXPECT_FALSE(body["failed"][0]["error"].get<std::string>().empty());
}

TEST(CapturePoolHealing, NoBrowserProcessOutlivesTheService) {
    LocalHttpServer server;
    server.page("/p.html", page_with(div(10, 10, "red")));
    for (const std::string how : {"SIGINT", "tray quit"}) {
        SCOPED_TRACE(how);
        // A temporary folder with a short path, so the browser's own
        // folders go inside its profile (on a long one they cannot).
        const fs::path temp = fs::temp_directory_path() / ("qpb" + std::to_string(::getpid()) + how.substr(0, 1));
        fs::create_directories(temp);
        ServiceOptions o;
        o.env["TMPDIR"] = temp.string();
        ServiceProcess svc(o);
        ASSERT_EQ(press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/p.html")}, {"screenId", "box"}})["result"]
                      .size(),
                  1u);
        const long pid = svc.service_pid();
        ASSERT_GT(pid, 0);
        const auto browser_tree = descendants(pid);
        ASSERT_GE(browser_tree.size(), 2u) << "the browser and its helpers";
        if (how == "SIGINT") {
            EXPECT_EQ(svc.signal_and_wait(SIGINT), 0);
        } else {
            try {
                svc.post_json("/sim/tray", R"({"entry": "退出"})");
            } catch (const std::exception&) {
                // the process may end before it answers
            }
            EXPECT_EQ(svc.wait_exit(std::chrono::seconds(10)), 0);
        }
        const auto left = wait_until_gone(browser_tree, std::chrono::seconds(15));
        EXPECT_TRUE(left.empty()) << left.size() << " browser processes outlived the service, e.g. " << left.front();
        for (long p : left) ::kill(static_cast<pid_t>(p), SIGKILL);
        // No folder the browser made is left beside its profile (which the
        // next start removes).
        std::vector<std::string> leftovers;
        for (const auto& e : fs::directory_iterator(temp)) {
            const std::string name = e.path().filename().string();
            if (name.find("chromium") != std::string::npos || name.find("Chromium") != std::string::npos)
                leftovers.push_back(name);
        }
        EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " left, e.g. " << leftovers.front();
        fs::remove_all(temp);
    }
}

TEST(CaptureWithoutBrowser, EveryRequestFailsWithTheRecordAndShowsTheBox) {
    LocalHttpServer server;
    server.page("/p.html", page_with(div(10, 10, "red")));
    ServiceOptions o;
    o.env["PATH"] = empty_bin_dir().string();
    o.env["QUILLPOST_BROWSER"] = "/nonexistent/chromium";
    o.env["QUILLPOST_NO_BROWSER_NOTICE_MS"] = "1500";  // ten minutes in the service
    ServiceProcess svc(o);
    const auto boxes = [&] {
        const json state = json::parse(svc.get("/sim/state").body);
        int n = 0;
        for (const auto& b : state["boxes"])
            if (b.value("title", "") == "浏览器打开失败" && b.value("kind", "") == "error") ++n;
        return n;
    };
    // One box for the first request; the next, moments later, fails as
    // plainly without one; once the interval has passed the box comes again.
    const auto first_shown = std::chrono::steady_clock::now();
    const int expected_boxes[] = {1, 1, 2};
    for (int round = 0; round < 3; ++round) {
        if (round == 2)
            while (std::chrono::steady_clock::now() - first_shown < std::chrono::milliseconds(1600))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const json answer =
            press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/p.html")}, {"screenId", "box"}}, 400);
        EXPECT_EQ(answer["error"], "截图全部失败");
        EXPECT_EQ(failed_urls(answer), std::vector<std::string>{server.url("/p.html")});
        EXPECT_NE(answer["failed"][0]["error"].get<std::string>().find("找不到"), std::string::npos) << answer.dump();
        // The box has a thread of its own: the answer does not wait for it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (boxes() < expected_boxes[round] && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(boxes(), expected_boxes[round]) << "round " << round;
    }
    EXPECT_EQ(count_lines(svc, "未找到浏览器的提示在十分钟内已显示过，本次不再显示"), 1);
    EXPECT_EQ(count_lines(svc, " 无法启动任何浏览器: "), 3);
    EXPECT_EQ(count_lines(svc, "❌ 执行 sendDrawImage 出错: "), 3);
    EXPECT_EQ(count_lines(svc, "❌ 页面池初始化失败: "), 3);
}

// A service started with a soft limit of 64 descriptors starts its browser
// with the hard limit: a stand-in browser records the limit it was given.
TEST(CaptureWithFewDescriptors, TheBrowserStartsWithTheHardLimit) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64) GTEST_SKIP() << "the hard limit is 64 or less here";
    const fs::path dir = fs::temp_directory_path() / ("qp_fds_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path seen = dir / "limit.txt", browser = dir / "chromium";
    std::ofstream(browser) << "#!/bin/sh\nulimit -Sn > '" << seen.string() << "'\nexit 1\n";
    fs::permissions(browser, fs::perms::owner_all);
    LocalHttpServer server;
    server.page("/few.html", page_with(div(40, 30, "red")));
    ServiceOptions o;
    o.env["PATH"] = empty_bin_dir().string();
    o.env["QUILLPOST_BROWSER"] = browser.string();
    struct rlimit few = before;
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::unique_ptr<ServiceProcess> svc;
    try {
        svc = std::make_unique<ServiceProcess>(o);
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &before);
        throw;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);  // only the service started with 64
    press(*svc, {{"key", "sendDrawIamge"}, {"url", server.url("/few.html")}, {"screenId", "box"}}, 400);
    std::ifstream in(seen);
    std::string limit;
    std::getline(in, limit);
    const std::string hard = before.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_max);
    EXPECT_EQ(limit, hard) << "the stand-in browser was started with this soft limit";
    fs::remove_all(dir);
}

// A service whose only browser is Firefox: no Chromium where it looks, and a
// PATH folder `name` holding nothing but a link to `firefox`.
ServiceOptions firefox_only(const fs::path& firefox, const std::string& name) {
    const fs::path bin = empty_bin_dir() / name;
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_symlink(firefox, bin / "firefox-esr", ec);
    ServiceOptions o;
    o.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    o.env["QUILLPOST_BROWSER"] = "/nonexistent/chromium";
    return o;
}

TEST(CaptureWithFirefoxOnly, TheFallbackStillCaptures) {
    const fs::path firefox = "/usr/bin/firefox-esr";
    if (!fs::exists(firefox)) GTEST_SKIP() << "firefox-esr is not installed";
    LocalHttpServer server;
    server.page("/ff.html", page_with(div(300, 100, "red") + div(200, 150, "green")));
    ServiceProcess svc(firefox_only(firefox, "ff"));
    const json answer = press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/ff.html")}, {"screenId", "box"}});
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 400);
    const auto sizes = sizes_of(answer["result"][0]);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0].width, 300);
    EXPECT_EQ(sizes[0].height, 100);
    EXPECT_EQ(sizes[1].width, 200);
    EXPECT_EQ(sizes[1].height, 150);
    EXPECT_EQ(center_rgb(answer["result"][0][0]), "255,0,0");
    EXPECT_EQ(center_rgb(answer["result"][0][1]), "0,128,0");
    EXPECT_EQ(count_lines(svc, " 使用 Firefox 启动成功"), 1);
    EXPECT_EQ(count_lines(svc, " 无法启动 Chromium: "), 1);
    expect_nothing_inherited(svc);

    // A page answered with an HTTP error fails with its status, not tried again.
    server.page("/ff-broken.html", page_with(div(10, 10, "red")), 503);
    const json broken = press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/ff-broken.html")}, {"screenId", "box"}}, 400);
    ASSERT_EQ(broken["failed"].size(), 1u) << broken.dump();
    EXPECT_EQ(broken["failed"][0]["code"], "page_http_error");
    EXPECT_EQ(broken["failed"][0]["status"], 503);
    EXPECT_EQ(server.hits("/ff-broken.html"), 1);
}

// With Firefox the BiDi intercept on the service's addresses also fails a
// page's WebSocket handshakes (Firefox makes them as HTTP requests), so a
// captured page's socket reaches nothing of the service, while the page's
// own server (another port of the same address) is loaded as always.
TEST(CaptureWithFirefoxOnly, ACapturedPagesWebSocketReachesNothingOfTheService) {
    const fs::path firefox = "/usr/bin/firefox-esr";
    if (!fs::exists(firefox)) GTEST_SKIP() << "firefox-esr is not installed";
    LocalHttpServer server;
    ServiceProcess svc(firefox_only(firefox, "ff-socket"));
    const std::string port = std::to_string(svc.port());
    server.page("/ff-socket.html", page_with(div(30, 30, "red")) + R"(<script>
      const tries = ['ws://127.0.0.1:)" + port + R"(/callQyWx', 'ws://localhost:)" + port + R"(/press'];
      Promise.all(tries.map(url => new Promise(done => {
        const ws = new WebSocket(url);
        ws.onopen = () => done('open');
        ws.onerror = () => done('blocked');
      }))).then(outcomes => fetch('/report/' + outcomes.join('-')))
      .then(() => document.body.insertAdjacentHTML('beforeend', '<i id=tried></i>'));
    </script>)");
    const json answer = press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/ff-socket.html")},
                                    {"screenId", "box"}, {"completeId", "tried"}});
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump().substr(0, 400);
    EXPECT_EQ(server.hits("/report/blocked-blocked"), 1);
    EXPECT_EQ(count_lines(svc, "WebSocket"), 0) << "no socket reached the service, not even to be refused";
    EXPECT_EQ(count_lines(svc, " 使用 Firefox 启动成功"), 1);
}

// The request thread waits for its capture job a limited time (180 s in
// service); past it the caller gets the timeout record while the job runs on,
// and the capture loop keeps serving other requests. Run in this process
// with a short limit, on the same real browser.
TEST(CaptureWaitLimit, AJobPastTheLimitAnswersTheTimeoutRecordAndTheLoopServesOn) {
    LocalHttpServer server;
    server.page("/ok.html", page_with(div(90, 30, "red")));
    server.hang("/slow.html");
    const auto capture = [&](const std::string& path, std::chrono::milliseconds limit) {
        return capture::send_draw_image_within({{"url", server.url(path)}, {"screenId", "box"}}, limit);
    };
    // Warm: the browser and its pages exist before the limit is tried.
    ASSERT_EQ(capture("/ok.html", std::chrono::minutes(2))["result"].size(), 1u);

    const auto start = std::chrono::steady_clock::now();
    const auto late = capture("/slow.html", std::chrono::seconds(2));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(late.dump(), R"({"status":"error","message":"截图全部失败","code":"all_captures_failed","failed":[{"url":")" +
                               server.url("/slow.html") + R"(","error":"请求处理超时","code":"timeout"}]})");
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 8.0) << "the caller waited for the job instead of the limit";

    // The slow job is still navigating (three attempts of 10 s); another one is served meanwhile.
    const auto ok = capture("/ok.html", std::chrono::minutes(2))["result"];
    ASSERT_EQ(ok.size(), 1u) << ok.dump().substr(0, 300);
    ASSERT_EQ(ok[0].size(), 1u);
    EXPECT_EQ(png_size(base64_decode_reference(ok[0][0].get<std::string>())).width, 90);
    EXPECT_LT(server.hits("/slow.html"), 3) << "served only after the slow job's three attempts";
}

// Each child's own screenshot and one screenshot cut into the children must
// give the same pixels. Both ways run on one pooled page of the service's
// own capture loop, each on a freshly loaded page in the pool's 1920x1080
// viewport.
struct Decoded {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Decoded decode_rgb(const std::string& b64) {
    const auto png = base64_decode_reference(b64);
    Decoded d;
    int n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<int>(png.size()), &d.width, &d.height, &n, 3);
    if (!px) return d;
    d.rgb.assign(px, px + static_cast<std::size_t>(d.width) * d.height * 3);
    stbi_image_free(px);
    return d;
}

struct WayResult {
    capture::ChildShots shots;
    std::string error;  // the capture's failure, when it failed
};

capture::awaitable<WayResult> capture_one_way(capture::PagePtr page, std::string url, capture::ShotWay way) {
    WayResult r;
    try {
        co_await page->set_viewport_size({1920, 1080});
        co_await page->navigate(url, capture::WaitUntil::NetworkIdle, capture::Millis(10000));
        r.shots = co_await capture::take_child_screenshots(page, "box", way);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    co_return r;
}

std::pair<WayResult, WayResult> both_ways(const std::string& url) {
    return on_capture_loop([](std::string u) -> capture::awaitable<std::pair<WayResult, WayResult>> {
        auto pool = co_await capture::get_page_pool();
        auto [id, context, page] = co_await pool->get_page();
        std::pair<WayResult, WayResult> out;
        out.first = co_await capture_one_way(page, u, capture::ShotWay::EachChild);
        out.second = co_await capture_one_way(page, u, capture::ShotWay::Auto);
        co_await pool->return_page(id);
        co_return out;
    }(url));
}

// "" when the two lists show the same pixels, otherwise where they differ.
std::string pixel_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return std::to_string(a.size()) + " against " + std::to_string(b.size()) + " pictures";
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Decoded x = decode_rgb(a[i]), y = decode_rgb(b[i]);
        const std::string div = "div " + std::to_string(i + 1) + ": ";
        if (x.rgb.empty() || y.rgb.empty()) return div + "undecodable";
        if (x.width != y.width || x.height != y.height)
            return div + std::to_string(x.width) + "x" + std::to_string(x.height) + " against " +
                   std::to_string(y.width) + "x" + std::to_string(y.height);
        std::size_t differing = 0, first = 0;
        for (std::size_t p = 0; p < x.rgb.size(); p += 3)
            if (std::memcmp(&x.rgb[p], &y.rgb[p], 3) != 0 && differing++ == 0) first = p / 3;
        if (differing)
            return div + std::to_string(differing) + " pixels differ, the first at (" +
                   std::to_string(first % x.width) + ", " + std::to_string(first / x.width) + ")";
    }
    return "";
}

TEST(CaptureCutFromOneShot, GivesThePixelsOfEachChildsOwnScreenshot) {
    LocalHttpServer server;
    const std::string text = "<p style=\"margin:3px;font:15px sans-serif\">Section text, ÄÖ 123</p>";
    const std::string gradient = "background:linear-gradient(135deg, #f00, #0a0 40%, #00f)";
    std::string fractional;
    for (int i = 0; i < 6; ++i)
        fractional += "<div style=\"margin:0.3px 0 0.45px " + std::to_string(i) + ".5px;width:" +
                      std::to_string(180 + i) + ".4px;height:" + std::to_string(40 + 3 * i) + ".6px;" + gradient +
                      ";border:1.5px solid #333\">" + text + "</div>";
    std::string below;
    for (int i = 0; i < 12; ++i)
        below += "<div style=\"width:400px;height:300px;background:hsl(" + std::to_string(i * 30) + ",70%,60%)\">" +
                 text + "</div>";
    struct Case {
        const char* name;
        std::string html;
    };
    const std::vector<Case> cases = {
        {"fractional positions and sizes",
         "<!doctype html><html><body style=\"margin:7.3px\"><h1>t</h1><div id=box style=\"padding:2.25px\">" +
             fractional + "</div></body></html>"},
        {"a tall first child grows the viewport",
         "<!doctype html><html><body style=\"margin:0\"><div id=box><div style=\"width:1900px;height:2500px;" +
             gradient + "\">" + text + "</div><div style=\"height:10vh;width:50vw;background:teal\">" + text +
             "</div></div></body></html>"},
        {"children below the first screen",
         "<!doctype html><html><body><div id=box>" + below + "</div></body></html>"},
        {"a page that scrolls itself",
         "<!doctype html><html><body><div id=box>" + below +
             "</div><script>let n = 0; setInterval(() => scrollTo(0, (n += 97) % 2400), 7);</script></body></html>"},
        {"a child of no size",
         "<!doctype html><html><body><div id=box><div style=\"width:50px;height:20px;background:red\"></div>"
         "<div style=\"width:50px;height:0\"></div><div style=\"width:50px;height:20px\"></div></div></body></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/cut-" + std::to_string(&c - cases.data()) + ".html";
        server.page(path, c.html);
        const auto [each, cut] = both_ways(server.url(path));
        EXPECT_EQ(cut.error, each.error);
        if (!each.error.empty()) continue;
        EXPECT_FALSE(each.shots.cut);
        EXPECT_TRUE(cut.shots.cut) << "photographed one by one: " << cut.shots.why_each;
        EXPECT_EQ(pixel_difference(each.shots.texts, cut.shots.texts), "");
    }
}

// With `pace = events` a capture waits for what its pauses stand for (the
// network settled, fonts loaded, frames painted) instead of the pauses
// themselves, and photographs the same pixels.
TEST(CapturePace, EventsTakeTheSamePicturesWithoutTheFixedPauses) {
    LocalHttpServer server;
    const std::string text = "<p style=\"margin:3px;font:15px sans-serif\">Section text, ÄÖ 123</p>";
    json list = json::array();
    for (int i = 0; i < 2; ++i) {
        const std::string path = "/pace-" + std::to_string(i) + ".html";
        server.page(path, page_with(div(200, 40, "hsl(" + std::to_string(i * 90) + ",70%,60%)") +
                                    "<div style=\"width:300px;height:50px;background:linear-gradient(90deg,#f00,#00f)\">" +
                                    text + "</div>"));
        list.push_back(server.url(path));
    }
    const json request = {{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "box"}};
    struct Run {
        json result;
        long long paused_ms = 0;
    };
    const auto capture_at = [&](const char* pace) {
        ServiceProcess svc({.env = {{"QUILLPOST_PACE", pace}}});
        press(svc, {{"key", "sendDrawIamge"}, {"url", server.url("/pace-0.html")}, {"screenId", "box"}});  // the browser is up
        const long long before = svc.get("/sim/clock").json()["paused_ms"].get<long long>();
        Run run;
        run.result = press(svc, request)["result"];
        run.paused_ms = svc.get("/sim/clock").json()["paused_ms"].get<long long>() - before;
        return run;
    };
    const Run fixed = capture_at("fixed"), events = capture_at("events");
    ASSERT_EQ(fixed.result.size(), 2u);
    ASSERT_EQ(events.result.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        std::vector<std::string> a, b;
        for (const auto& t : fixed.result[i]) a.push_back(t.get<std::string>());
        for (const auto& t : events.result[i]) b.push_back(t.get<std::string>());
        EXPECT_EQ(pixel_difference(a, b), "") << "URL " << i;
    }
    EXPECT_GE(fixed.paused_ms, 2 * 1000) << "0.8 s after each load and 0.2 s before each page's shot";
    EXPECT_EQ(events.paused_ms, 0);
}

TEST(CaptureCutFromOneShot, PagesWhereOneShotWouldDifferArePhotographedChildByChild) {
    LocalHttpServer server;
    std::string below;
    for (int i = 0; i < 8; ++i)
        below += "<div style=\"width:400px;height:300px;background:hsl(" + std::to_string(i * 40) + ",70%,60%)\"></div>";
    struct Case {
        const char* name;
        std::string html;
        std::string why;  // part of the reason given
    };
    const std::vector<Case> cases = {
        {"a fixed header over the sections",
         "<!doctype html><html><body><div id=head style=\"position:fixed;top:0;left:0;width:100%;height:80px;"
         "background:rgba(0,0,0,.6)\"></div><div id=box>" + below + "</div></body></html>",
         "固定定位的元素 div#head"},
        {"a sticky bar inside the container",
         "<!doctype html><html><body><div id=box><div style=\"position:sticky;top:0;height:40px;background:#222\">"
         "</div>" + below + "</div></body></html>",
         "粘性定位的元素"},
        {"sections in a box that scrolls",
         "<!doctype html><html><body><main id=pane style=\"height:500px;overflow:auto\"><div id=box>" + below +
             "</div></main></body></html>",
         "main#pane"},
        {"a taller child after the first",
         "<!doctype html><html><body><div id=box><div style=\"width:100px;height:50px;background:red\"></div>"
         "<div style=\"width:100px;height:2000px;background:blue\"></div></div></body></html>",
         "第 2 个子元素需要更高的视口"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/each-" + std::to_string(&c - cases.data()) + ".html";
        server.page(path, c.html);
        const auto [each, auto_way] = both_ways(server.url(path));
        ASSERT_EQ(auto_way.error, "");
        EXPECT_FALSE(auto_way.shots.cut);
        EXPECT_NE(auto_way.shots.why_each.find(c.why), std::string::npos) << auto_way.shots.why_each;
        EXPECT_EQ(pixel_difference(each.shots.texts, auto_way.shots.texts), "") << "both took each child by itself";
    }
}

// A list capture has every page lent and a borrower waiting when the browser
// dies; the next request replaces the pool. The waiter must fail its own
// request cleanly instead of using the replaced pool's browser later (which
// brought the whole service down). Run in this process with the real
// browser, on the service's own capture loop.
TEST(CapturePoolHealing, BorrowersOfAReplacedPoolFailCleanlyAndTheServiceLivesOn) {
    using capture::PagePool;
    using Lent = std::tuple<int, capture::ContextPtr, capture::PagePtr>;
    LocalHttpServer server;
    server.page("/ok.html", page_with(div(64, 16, "red")));
    auto old_pool = on_capture_loop(capture::get_page_pool());
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::get<0>(on_capture_loop(old_pool->get_page())));

    struct Waiter {
        std::mutex m;
        bool done = false;
        std::string outcome;
    };
    auto waiter = std::make_shared<Waiter>();
    boost::asio::co_spawn(capture::capture_executor(), old_pool->get_page(),
                          [waiter](std::exception_ptr e, Lent lent) {
                              std::lock_guard lk(waiter->m);
                              waiter->done = true;
                              try {
                                  if (e) std::rethrow_exception(e);
                                  waiter->outcome = "got page " + std::to_string(std::get<0>(lent));
                              } catch (const std::exception& x) {
                                  waiter->outcome = std::string("failed: ") + x.what();
                              }
                          });

    // Kill the browser (the children of this process without --type=).
    std::vector<long> browsers;
    for (long pid : descendants(::getpid())) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (cmdline.find("chromium") != std::string::npos && cmdline.find("--type=") == std::string::npos)
            browsers.push_back(pid);
    }
    ASSERT_EQ(browsers.size(), 1u);
    ::kill(static_cast<pid_t>(browsers[0]), SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto browser_gone = [&] {
        return on_capture_loop([](std::shared_ptr<PagePool> p) -> capture::awaitable<bool> {
            co_return !p->browser_alive();
        }(old_pool));
    };
    while (!browser_gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(browser_gone());

    // Another request arrives: the pool is replaced by one with a new browser.
    auto new_pool = on_capture_loop(capture::get_page_pool());
    EXPECT_NE(new_pool, old_pool);

    // The waiter ends with a failure of its own, well before its 30 s wait.
    const auto wait_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard lk(waiter->m);
            if (waiter->done) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), wait_deadline) << "the waiter never ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard lk(waiter->m);
        EXPECT_EQ(waiter->outcome.rfind("failed: ", 0), 0u) << waiter->outcome;
    }
    // The holders give their pages back to the replaced pool; then the
    // service captures as before.
    for (int id : held)
        on_capture_loop([](std::shared_ptr<PagePool> p, int page_id) -> capture::awaitable<bool> {
            co_await p->return_page(page_id);
            co_return true;
        }(old_pool, id));
    const auto ok = capture::send_draw_image_within({{"url", server.url("/ok.html")}, {"screenId", "box"}},
                                                    std::chrono::minutes(2))["result"];
    ASSERT_EQ(ok.size(), 1u) << ok.dump().substr(0, 300);
    EXPECT_EQ(png_size(base64_decode_reference(ok[0][0].get<std::string>())).width, 64);
}

}  // namespace
}  // namespace qp::test
