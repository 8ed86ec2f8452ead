// A web page of another origin (another loopback port) in the real headless
// Chromium calls the service the way any page can: a JSON POST to /press,
// preflight included. It cannot make the simulated chat receive anything
// until the consent box is answered through /sim/question; allowed, its send
// arrives; a denied origin gets 403, which the page reads and reports back.
// The ways round the box a page has without an Origin of its own (an image
// tag, a sandboxed frame, framing the service's pages) reach nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "platform/browserProcess.h"
#include "support/captureLoop.h"
#include "support/drivenPage.h"
#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// A page that sends `text` to the service once it has loaded and reports the
// answer's status and body to its own server's /report.
std::string sending_page(unsigned short service_port, const std::string& text) {
    return "<!doctype html><meta charset=utf-8><body><script>\n"
           "fetch('http://127.0.0.1:" + std::to_string(service_port) + "/press', {method: 'POST',\n"
           "  headers: {'Content-Type': 'application/json'},\n"
           "  body: JSON.stringify({key: 'sendText', text: " + json(text).dump() + "})})\n"
           ".then(r => r.text().then(b => fetch('/report?status=' + r.status + '&body=' + encodeURIComponent(b))))\n"
           ".catch(e => fetch('/report?status=0&body=' + encodeURIComponent(String(e))));\n"
           "</script></body>";
}

// One page server: the page and what it reported.
class PageSite {
public:
    PageSite(unsigned short service_port, const std::string& text) {
        const std::string html = sending_page(service_port, text);
        server_.on("/page.html", [html](const SeenRequest&) { return Reply::text(html, "text/html; charset=utf-8"); });
        server_.on("/report", [this](const SeenRequest& r) {
            std::lock_guard lk(m_);
            reports_.push_back(r.target);
            return Reply::text("ok");
        });
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    std::string page_url() const { return server_.url("/page.html"); }
    // The first report, once it came.
    std::optional<std::string> report(std::chrono::milliseconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lk(m_);
                if (!reports_.empty()) return reports_.front();
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
    }

private:
    LocalHttpServer server_;
    mutable std::mutex m_;
    std::vector<std::string> reports_;
};

// Headless Chromium showing one page, in a profile of its own.
class Chromium {
public:
    Chromium(const fs::path& profile, const std::string& url) {
        const auto where = platform::browser_locations(platform::BrowserFamily::Chromium);
        if (where.empty()) throw std::runtime_error("Chromium is not installed");
        platform::BrowserLaunchOptions o;
        o.executable = where.front();
        o.arguments = {"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                       "--user-data-dir=" + profile.string(), url};
        if (geteuid() == 0) o.arguments.insert(o.arguments.begin(), "--no-sandbox");  // root cannot use the sandbox
        process_ = platform::launch_browser(io_.get_executor(), o);
    }
    ~Chromium() {
        if (process_) process_->kill();
    }

private:
    boost::asio::io_context io_;
    std::unique_ptr<platform::BrowserProcess> process_;
};

json wait_for_question(const ServiceProcess& s, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const json q = s.get("/sim/presence").json()["questions"];
        if (q.size() >= n) return q.back();
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(OriginConsentInChromium, APageSendsOnlyAfterConsentAndADeniedPageGets403) {
    ServiceProcess s;
    const fs::path profiles = s.dir() / "profiles";

    // Allowed page: nothing arrives while the box is open; after "允许" it does.
    PageSite allowed(s.port(), "网页发来的消息");
    {
        Chromium browser(profiles / "a", allowed.page_url());
        const json q = wait_for_question(s, 1);
        ASSERT_FALSE(q.is_null()) << "the page's request never asked for consent";
        EXPECT_EQ(q["text"], "允许 " + allowed.origin() + " 通过鹊邮发送消息吗？");
        EXPECT_EQ(sim_chat_texts(s), json::array());
        EXPECT_FALSE(allowed.report(0ms).has_value());  // the page is still waiting for its answer
        EXPECT_EQ(s.post_json("/sim/question", json{{"id", q["id"]}, {"answer", true}}.dump()).status, 200);
        const auto r = allowed.report();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rfind("/report?status=200&", 0), 0u) << *r;
        EXPECT_EQ(sim_chat_texts(s), json::array({"网页发来的消息"}));
    }

    // Denied page of another origin: 403, readable by the page, and no message.
    PageSite denied(s.port(), "不该出现的消息");
    {
        Chromium browser(profiles / "b", denied.page_url());
        const json q = wait_for_question(s, 2);
        ASSERT_FALSE(q.is_null());
        EXPECT_EQ(q["text"], "允许 " + denied.origin() + " 通过鹊邮发送消息吗？");
        // A person clicks well after the first page's send typed its keys: an
        // answer within a second of a key the service typed is not taken.
        std::this_thread::sleep_for(1200ms);
        s.post_json("/sim/question", json{{"id", q["id"]}, {"answer", false}}.dump());
        const auto r = denied.report();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rfind("/report?status=403&", 0), 0u) << *r;
        EXPECT_NE(r->find("%E6%9D%A5%E6%BA%90%E6%9C%AA%E8%8E%B7%E6%8E%88%E6%9D%83"), std::string::npos)  // 来源未获授权
            << *r;
    }
    EXPECT_EQ(sim_chat_texts(s), json::array({"网页发来的消息"}));
    EXPECT_EQ(s.get("/sim/presence").json()["questions"].size(), 2u) << "a box was asked again";
}

// An ordinary browser (web security on), driven through the project's own
// DevTools client so the test can read what a page saw.
capture::awaitable<DrivenPage> open_driven(std::string url) {
    std::vector<std::string> args = {"--disable-gpu", "--disable-dev-shm-usage"};
    if (!platform::browser_sandbox_usable()) args.push_back("--no-sandbox");
    co_return co_await open_driven_page(std::move(url), std::move(args), {1024, 768}, "");
}

capture::awaitable<json> evaluate_on(capture::PagePtr page, std::string function, json arg) {
    co_return co_await page->evaluate(std::move(function), std::move(arg));
}

std::size_t log_count(const ServiceProcess& s, const std::string& needle) {
    const std::string text = s.log_text();
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
    return n;
}

// Another site's page: an image and a script pointing at /callQyWx (requests
// without Origin), and a sandboxed frame (opaque origin "null") posting a send.
std::string attack_page(unsigned short port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string frame_script =
        "<script>fetch('" + base + "/press', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
        "body: JSON.stringify({key: 'sendText', text: 'sandboxed'})})"
        ".then(r => r.text().then(b => parent.postMessage({status: r.status, body: b}, '*')))"
        ".catch(e => parent.postMessage({status: 0, body: String(e)}, '*'));</script>";
    return "<!doctype html><meta charset=utf-8><body><script>\n"
           "window.results = {};\n"
           "addEventListener('message', e => { window.results.sandboxed = e.data; });\n"
           "</script>\n"
           "<img src='" + base + "/callQyWx?img' onload='results.img = \"load\"' onerror='results.img = \"error\"'>\n"
           "<script src='" + base + "/callQyWx?script' onload='results.script = \"load\"' onerror='results.script = \"error\"'></script>\n"
           "<iframe sandbox='allow-scripts' srcdoc=\"" + frame_script + "\"></iframe>\n"
           "</body>";
}

const char* const kAllResults = R"(() => new Promise(resolve => {
  const t = setInterval(() => {
    const r = window.results;
    if (r.img && r.script && r.sandboxed) { clearInterval(t); resolve(r); }
  }, 50);
}))";

TEST(AttackPagesInChromium, ImagesScriptsAndSandboxedFramesReachNothing) {
    if (platform::browser_locations(platform::BrowserFamily::Chromium).empty())
        GTEST_SKIP() << "Chromium is not installed";
    ServiceProcess s;
    LocalHttpServer site;
    const std::string html = attack_page(s.port());
    site.on("/attack.html", [html](const SeenRequest&) { return Reply::text(html, "text/html; charset=utf-8"); });

    const DrivenPage open = on_capture_loop(open_driven(site.url("/attack.html")));
    const json results = on_capture_loop(evaluate_on(open.page, kAllResults, nullptr));
    on_capture_loop(close_driven_page(open.browser));

    EXPECT_EQ(results["sandboxed"]["status"], 403) << results.dump();
    EXPECT_NE(results["sandboxed"]["body"].get<std::string>().find("来源未获授权"), std::string::npos)
        << results.dump();
    EXPECT_EQ(log_count(s, "WARNING - ⚠️ 来自网页的请求没有来源头"), 2u) << s.log_text();
    EXPECT_EQ(log_count(s, "窗口操作成功"), 0u);
    EXPECT_EQ(log_count(s, "尝试通过窗口标题前置失败"), 0u);
    EXPECT_EQ(s.get("/sim/presence").json()["questions"], json::array());
    EXPECT_EQ(sim_chat_texts(s), json::array());
}

// The service's pages refuse to be shown in a frame, its own included: a
// frame of them stays without a document the parent could reach, so no
// click can land on their buttons.
TEST(AttackPagesInChromium, TheServicesPagesStayEmptyInAFrame) {
    if (platform::browser_locations(platform::BrowserFamily::Chromium).empty())
        GTEST_SKIP() << "Chromium is not installed";
    ServiceProcess s;
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
    // A page of the service's own origin frames its pages: were they shown,
    // the parent could read them.
    const DrivenPage open = on_capture_loop(open_driven(base + "/health"));
    const char* const frame_text = R"(path => new Promise(resolve => {
      const f = document.createElement('iframe');
      f.onload = () => {
        let text = null;
        try { text = f.contentDocument && f.contentDocument.body ? f.contentDocument.body.innerText : null; } catch (e) {}
        resolve(text);
      };
      f.src = path;
      document.body.appendChild(f);
    }))";
    for (const char* path : {"/", "/test.html"}) {
        const json text = on_capture_loop(evaluate_on(open.page, frame_text, path));
        EXPECT_TRUE(text.is_null() || text == "") << path << ": " << text.dump();
    }
    on_capture_loop(close_driven_page(open.browser));
}

}  // namespace
}  // namespace qp::test
