// A CRM page on a public origin calling the service from the real headless
// Chromium, as today's Chromium-family browsers treat it: a request from a
// public page to 127.0.0.1 is a Local Network Access request, refused unless
// the page is a secure context and the user (or a policy) granted the site
// the permission. The page is served from a loopback server under a host name
// of its own (--host-resolver-rules) and Chromium is told to count that
// server's address as public (--ip-address-space-overrides, its switch for
// such tests); the grant is the DevTools protocol's Browser.grantPermissions,
// which stands in for the user's "Allow" or an administrator's policy. The
// origin is in allowed_origins, so the service itself asks nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "capture/connection.h"
#include "capture/pipeTransport.h"
#include "platform/browserProcess.h"
#include "support/captureLoop.h"
#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kSiteHost = "crm.example";

// The CRM's page (/page.html?port=P&text=T): one send of T to the service on
// port P, then the status, the body, the send id header and whether the page
// was a secure context, reported to its own server.
class CrmSite {
public:
    CrmSite() {
        server_.on("/page.html", [](const SeenRequest& r) {
            const auto query = [&](const std::string& name) {
                const auto at = r.target.find(name + "=");
                const auto from = at + name.size() + 1;
                return r.target.substr(from, r.target.find('&', from) - from);
            };
            const std::string service_port = query("port"), text = query("text");
            return Reply::text(
                "<!doctype html><meta charset=utf-8><body><script>\n"
                "const report = o => fetch('/report', {method: 'POST', body: JSON.stringify(o)});\n"
                "fetch('http://127.0.0.1:" + service_port + "/press', {method: 'POST',\n"
                "  headers: {'Content-Type': 'application/json'},\n"
                "  body: JSON.stringify({key: 'sendText', text: '" + text + "'})})\n"
                ".then(r => r.text().then(b => report({status: r.status, body: b,\n"
                "  sendId: r.headers.get('X-Quillpost-Send-Id'), secure: isSecureContext})))\n"
                ".catch(e => report({status: 0, body: String(e), sendId: null, secure: isSecureContext}));\n"
                "</script></body>",
                "text/html; charset=utf-8");
        });
        server_.on("/report", [this](const SeenRequest& r) {
            std::lock_guard lk(m_);
            reports_.push_back(json::parse(r.body));
            return Reply::text("ok");
        });
    }
    unsigned short port() const { return server_.port(); }
    std::string origin() const { return std::string("http://") + kSiteHost + ":" + std::to_string(port()); }
    std::optional<json> take_report() {
        std::lock_guard lk(m_);
        if (reports_.empty()) return std::nullopt;
        json r = reports_.front();
        reports_.clear();
        return r;
    }

private:
    LocalHttpServer server_;
    std::mutex m_;
    std::vector<json> reports_;
};

struct BrowserCase {
    const char* name;
    bool public_page;  // the site's address counts as public
    bool secure;       // the site's http:// origin is treated as a secure context
    bool granted;      // the site holds the loopback permission
};

// Starts Chromium on the DevTools pipe, grants what the case says, opens the
// page and waits for its report (null when none came).
capture::awaitable<json> run_page(BrowserCase c, std::string url, std::string origin, unsigned short site_port,
                                  fs::path profile, CrmSite* site) {
    auto ex = co_await boost::asio::this_coro::executor;
    platform::BrowserLaunchOptions o;
    o.executable = platform::browser_locations(platform::BrowserFamily::Chromium).front();
    o.arguments = {"--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                   "--user-data-dir=" + profile.string(),
                   std::string("--host-resolver-rules=MAP ") + kSiteHost + " 127.0.0.1"};
    if (c.public_page)
        o.arguments.push_back("--ip-address-space-overrides=127.0.0.1:" + std::to_string(site_port) + "=public");
    if (c.secure) o.arguments.push_back("--unsafely-treat-insecure-origin-as-secure=" + origin);
    if (!platform::browser_sandbox_usable()) o.arguments.push_back("--no-sandbox");
    o.arguments.push_back("about:blank");
    o.devtools_pipe = true;
    auto process = platform::launch_browser(ex, o);
    auto conn = std::make_shared<capture::Connection>(
        std::make_unique<capture::PipeTransport>(process->devtools_reader(), process->devtools_writer()),
        capture::Dialect::Cdp);
    conn->start();
    json report;
    // Generous limits: a loaded machine starts a browser slowly.
    co_await conn->call("Browser.getVersion", json::object(), 60s);
    // Chromium names the permission for requests to the machine itself
    // "loopbackNetwork" (the one LoopbackNetworkAllowedForUrls pre-grants).
    // (Parameters are built outside the co_await: GCC 12 mishandles braced
    // initialisers inside one.)
    json grant = json::object();
    grant["permissions"] = json::array();
    grant["permissions"].push_back("loopbackNetwork");
    grant["origin"] = origin;
    json target = json::object();
    target["url"] = url;
    // Chromium refuses to grant it to a page that is not a secure context;
    // the page is loaded all the same.
    std::string grant_refused;
    if (c.granted) {
        try {
            co_await conn->call("Browser.grantPermissions", std::move(grant), 30s);
        } catch (const capture::DriverError& e) {
            grant_refused = e.what();
        }
    }
    co_await conn->call("Target.createTarget", std::move(target), 30s);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto r = site->take_report()) {
            report = std::move(*r);
            break;
        }
        co_await capture::sleep_for(50ms);
    }
    conn->close();
    process->kill();
    if (!report.is_null()) report["grantRefused"] = grant_refused;
    co_return report;
}

TEST(LocalNetworkAccessInChromium, APublicPageSendsOnlyFromASecureContextWithThePermission) {
    if (platform::browser_locations(platform::BrowserFamily::Chromium).empty()) GTEST_SKIP() << "no Chromium";
    // The site's origin is in allowed_origins, so the site comes first; its
    // page learns the service's port from its query.
    auto site = std::make_unique<CrmSite>();
    ServiceOptions opts;
    opts.env["QUILLPOST_ALLOWED_ORIGINS"] = site->origin();
    ServiceProcess s(opts);

    const std::vector<BrowserCase> cases = {
        // A page on the machine itself calling 127.0.0.1 is no local network
        // request: no permission is needed.
        {"a loopback page", false, true, false},
        // Headless Chromium shows no prompt: an unanswered prompt is a refusal.
        {"a public page without the permission", true, true, false},
        // The permission cannot even be asked for from http:// pages.
        {"a public http:// page with the permission", true, false, true},
        {"a public https-like page with the permission", true, true, true},
    };
    json expected_chat = json::array();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "LNA-" + std::to_string(++n);
        const std::string url = site->origin() + "/page.html?port=" + std::to_string(s.port()) + "&text=" + text;
        const json r = on_capture_loop(
            run_page(c, url, site->origin(), site->port(), s.dir() / ("profile" + std::to_string(n)), site.get()));
        ASSERT_FALSE(r.is_null()) << "the page never reported; the service saw:\n" << s.log_text();
        EXPECT_EQ(r["secure"], c.secure);
        // The grant itself is refused outside a secure context.
        EXPECT_EQ(r["grantRefused"] != "", c.granted && !c.secure) << r.dump();
        const bool gets_through = !c.public_page || (c.secure && c.granted);
        if (gets_through) {
            EXPECT_EQ(r["status"], 200) << r.dump();
            const json body = json::parse(r["body"].get<std::string>());
            ASSERT_TRUE(body.contains("id")) << r.dump();
            EXPECT_EQ(r["sendId"], body["id"]) << "the page reads its own send id from the exposed header";
            // The page's send record is its own to read.
            const auto record = s.get("/api/sends/" + body["id"].get<std::string>());
            EXPECT_EQ(record.json()["caller"], site->origin());
            expected_chat.push_back(text);
        } else {
            // The browser refused before anything reached the service.
            EXPECT_EQ(r["status"], 0) << r.dump();
            EXPECT_EQ(r["body"], "TypeError: Failed to fetch");
        }
        EXPECT_EQ(sim_chat_texts(s), expected_chat);
    }
    EXPECT_EQ(s.log_count("进入请求"), 2u) << "a refused page's request reached the service";
}

}  // namespace
}  // namespace qp::test
