// A web page of another origin (another loopback port) in the real headless
// Chromium calls the service the way any page can: a JSON POST to /press,
// preflight included. It cannot make the simulated chat receive anything
// until the consent box is answered through /sim/question; allowed, its send
// arrives; a denied origin gets 403, which the page reads and reports back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "platform/browserProcess.h"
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

json chat_texts(const ServiceProcess& s) {
    json out = json::array();
    const json chat = s.get("/sim/chat").json();
    for (const auto& m : chat["messages"])
        for (const auto& p : m)
            if (p["type"] == "text") out.push_back(p["text"]);
    return out;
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
        EXPECT_EQ(chat_texts(s), json::array());
        EXPECT_FALSE(allowed.report(0ms).has_value());  // the page is still waiting for its answer
        EXPECT_EQ(s.post_json("/sim/question", json{{"id", q["id"]}, {"answer", true}}.dump()).status, 200);
        const auto r = allowed.report();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rfind("/report?status=200&", 0), 0u) << *r;
        EXPECT_EQ(chat_texts(s), json::array({"网页发来的消息"}));
    }

    // Denied page of another origin: 403, readable by the page, and no message.
    PageSite denied(s.port(), "不该出现的消息");
    {
        Chromium browser(profiles / "b", denied.page_url());
        const json q = wait_for_question(s, 2);
        ASSERT_FALSE(q.is_null());
        EXPECT_EQ(q["text"], "允许 " + denied.origin() + " 通过鹊邮发送消息吗？");
        s.post_json("/sim/question", json{{"id", q["id"]}, {"answer", false}}.dump());
        const auto r = denied.report();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rfind("/report?status=403&", 0), 0u) << *r;
        EXPECT_NE(r->find("%E6%9D%A5%E6%BA%90%E6%9C%AA%E8%8E%B7%E6%8E%88%E6%9D%83"), std::string::npos)  // 来源未获授权
            << *r;
    }
    EXPECT_EQ(chat_texts(s), json::array({"网页发来的消息"}));
}

}  // namespace
}  // namespace qp::test
