#include "capture/bidiDriver.h"

#include "logging/shortenForLog.h"

#include <array>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "capture/webSocketTransport.h"
#include "net/portNumber.h"

namespace qp::capture {
namespace {

constexpr Millis kCommandLimit{30000};
constexpr Millis kCloseLimit{5000};
constexpr Millis kQuietNetwork{500};  // "networkidle": no request for this long

json to_local_value(const json& v) {
    if (v.is_null()) return {{"type", "null"}};
    if (v.is_boolean()) return {{"type", "boolean"}, {"value", v}};
    if (v.is_number()) return {{"type", "number"}, {"value", v}};
    if (v.is_string()) return {{"type", "string"}, {"value", v}};
    if (v.is_array()) {
        json items = json::array();
        for (const auto& i : v) items.push_back(to_local_value(i));
        return {{"type", "array"}, {"value", items}};
    }
    json pairs = json::array();
    for (auto it = v.begin(); it != v.end(); ++it) pairs.push_back(json::array({it.key(), to_local_value(*it)}));
    return {{"type", "object"}, {"value", pairs}};
}

json from_remote_value(const json& r) {
    const std::string type = r.value("type", "");
    if (type == "string" || type == "boolean") return r.value("value", json());
    if (type == "number") {
        const json& v = r["value"];
        return v.is_number() ? v : json();  // NaN, Infinity, -0 come as text
    }
    if (type == "array") {
        json out = json::array();
        for (const auto& i : r.value("value", json::array())) out.push_back(from_remote_value(i));
        return out;
    }
    if (type == "object") {
        json out = json::object();
        for (const auto& pair : r.value("value", json::array()))
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string())
                out[pair[0].get<std::string>()] = from_remote_value(pair[1]);
        return out;
    }
    return json();
}

// Reads the browser's standard error until it names its WebSocket address;
// keeps draining it afterwards so the browser never blocks on a full pipe.
// The pipe belongs to the browser process: stop() is called before that
// process (and with it the pipe) goes, and a read that completed meanwhile
// then ends without touching the pipe again.
struct StderrWatch : std::enable_shared_from_this<StderrWatch> {
    platform::PipeEnd* pipe = nullptr;
    std::array<char, 4096> buf{};
    std::string text;
    unsigned short port = 0;
    bool ended = false;
    Signal changed;

    void stop() {
        pipe = nullptr;
        ended = true;
        changed.notify_all();
    }

    void read() {
        if (!pipe) return;
        pipe->async_read_some(std::span<char>(buf.data(), buf.size()),
                              [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                  if (ec || !self->pipe) {
                                      self->ended = true;
                                      self->changed.notify_all();
                                      return;
                                  }
                                  if (self->port == 0) {
                                      self->text.append(self->buf.data(), n);
                                      static const std::regex re(R"(listening on ws://(?:127\.0\.0\.1|localhost|\[::1\]):(\d+))");
                                      std::smatch m;
                                      // A number past 65535 is no port: the line is not taken.
                                      const auto port =
                                          std::regex_search(self->text, m, re) ? net::parse_port(m[1].str()) : std::nullopt;
                                      if (port && *port != 0) {
                                          self->port = *port;
                                          self->text.clear();
                                          self->changed.notify_all();
                                      } else if (self->text.size() > 64 * 1024) {
                                          self->text.erase(0, self->text.size() - 1024);
                                      }
                                  }
                                  self->read();
                              });
    }
};

class BidiPage final : public Page {
public:
    BidiPage(std::shared_ptr<Connection> conn, std::string context) : conn_(std::move(conn)), ctx_(std::move(context)) {}

    void on_event(const std::string& method, const json& params) {
        if (method == "network.beforeRequestSent") {
            inflight_.insert(params["request"].value("request", ""));
            last_network_ = CaptureClock::now();
        } else if (method == "network.responseCompleted" || method == "network.fetchError") {
            // A navigation's own document: its status decides the navigation.
            if (method == "network.responseCompleted" && params.value("context", "") == ctx_ &&
                params.contains("navigation") && params["navigation"].is_string() && params.contains("response"))
                navigation_status_[params["navigation"].get<std::string>()] = params["response"].value("status", 0);
            inflight_.erase(params["request"].value("request", ""));
            last_network_ = CaptureClock::now();
            changed_.notify_all();
        } else if (method == "browsingContext.userPromptOpened") {
            conn_->post("browsingContext.handleUserPrompt",
                        {{"context", ctx_}, {"accept", params.value("type", "") == "beforeunload"}});
        } else if (method == "browsingContext.contextDestroyed") {
            gone("页面已关闭 (Target closed)");
        }
    }
    void gone(const std::string& why) {
        if (closed_) return;
        closed_ = true;
        closed_reason_ = why;
        changed_.notify_all();
    }
    const std::string& context_id() const { return ctx_; }

    awaitable<json> send(std::string method, json params, Millis limit = kCommandLimit) {
        if (closed_) throw DriverError(method + ": " + closed_reason_);
        co_return co_await conn_->call(std::move(method), std::move(params), limit);
    }

    awaitable<void> navigate(std::string url, WaitUntil until, Millis limit) override {
        const auto deadline = CaptureClock::now() + limit;
        const std::string until_text = until == WaitUntil::NetworkIdle ? "networkidle" : "load";
        auto timeout_error = [&] {
            return TimeoutError("Timeout " + std::to_string(limit.count()) + "ms exceeded.\nnavigating to \"" + logging::shorten_for_log(url) +
                                "\", waiting until \"" + until_text + "\"");
        };
        inflight_.clear();
        navigation_status_.clear();
        json reply;
        try {
            json params = {{"context", ctx_}, {"url", url}, {"wait", "complete"}};
            reply = co_await send("browsingContext.navigate", std::move(params), limit);
        } catch (const TimeoutError&) {
            throw timeout_error();
        }
        if (reply.contains("navigation") && reply["navigation"].is_string()) {
            const auto s = navigation_status_.find(reply["navigation"].get<std::string>());
            if (s != navigation_status_.end() && s->second >= 400)
                throw PageHttpError(s->second, logging::shorten_for_log(url));
        }
        if (until != WaitUntil::NetworkIdle) co_return;
        for (;;) {
            if (closed_) throw DriverError("Navigation failed because page closed: " + closed_reason_);
            const auto now = CaptureClock::now();
            if (inflight_.empty() && now - last_network_ >= kQuietNetwork) co_return;
            if (now >= deadline) throw timeout_error();
            const auto next = inflight_.empty() ? std::min(deadline, last_network_ + kQuietNetwork) : deadline;
            co_await changed_.wait_until(next);
        }
    }

    bool is_closed() const override { return closed_ || conn_->closed(); }

    awaitable<void> close() override {
        if (closed_) co_return;
        json params = {{"context", ctx_}};
        co_await conn_->call("browsingContext.close", std::move(params), kCloseLimit);
        gone("页面已关闭");
    }

    awaitable<json> run(const std::string& function, const std::vector<Arg>& args, const char* ownership) {
        json list = json::array();
        for (const auto& a : args)
            list.push_back(a.element ? a.element->ref : to_local_value(a.value));
        json params = {{"functionDeclaration", function},
                       {"awaitPromise", true},
                       {"target", {{"context", ctx_}}},
                       {"arguments", list},
                       {"resultOwnership", ownership},
                       {"serializationOptions", {{"maxDomDepth", 0}, {"maxObjectDepth", 8}}}};
        const json r = co_await send("script.callFunction", std::move(params), default_timeout_);
        if (r.value("type", "") == "exception") {
            const json& d = r["exceptionDetails"];
            throw DriverError(d.value("text", "Uncaught exception"));
        }
        co_return r.contains("result") ? r["result"] : json::object();
    }

    awaitable<json> call(std::string function, std::vector<Arg> args) override {
        co_return from_remote_value(co_await run(function, args, "none"));
    }

    awaitable<std::vector<ElementPtr>> call_for_elements(std::string function, std::vector<Arg> args) override {
        const json r = co_await run(function, args, "none");
        std::vector<ElementPtr> out;
        auto take = [&](const json& v) {
            if (v.value("type", "") == "node" && v.contains("sharedId"))
                out.push_back(std::make_shared<Element>(Element{{{"sharedId", v["sharedId"]}}}));
        };
        if (r.value("type", "") == "array")
            for (const auto& v : r.value("value", json::array())) take(v);
        else
            take(r);
        co_return out;
    }

    awaitable<std::string> capture_png(Box clip) override {
        json params = {
            {"context", ctx_},
            {"origin", "document"},
            {"clip", {{"type", "box"}, {"x", clip.x}, {"y", clip.y}, {"width", clip.width}, {"height", clip.height}}}};
        json r = co_await send("browsingContext.captureScreenshot", std::move(params), default_timeout_);
        co_return take_text(r, "data");
    }

    awaitable<void> set_viewport_size(ViewportSize size) override {
        json params = {{"context", ctx_},
                       {"viewport", {{"width", size.width}, {"height", size.height}}},
                       {"devicePixelRatio", 1}};
        co_await send("browsingContext.setViewport", std::move(params));
        viewport_ = size;
    }

private:
    std::shared_ptr<Connection> conn_;
    std::string ctx_;
    std::set<std::string> inflight_;
    std::map<std::string, int> navigation_status_;  // navigation id -> its document's HTTP status
    CaptureClock::time_point last_network_{};
    Signal changed_;
    bool closed_ = false;
    std::string closed_reason_;
};

class BidiBrowser final : public Browser, public std::enable_shared_from_this<BidiBrowser> {
public:
    BidiBrowser(std::shared_ptr<Connection> conn, std::unique_ptr<platform::BrowserProcess> process,
                std::unique_ptr<ProfileDir> profile, std::shared_ptr<StderrWatch> watch)
        : conn_(std::move(conn)), process_(std::move(process)), profile_(std::move(profile)), watch_(std::move(watch)) {}
    ~BidiBrowser() override { end(); }

    void listen() {
        std::weak_ptr<BidiBrowser> weak = shared_from_this();
        listener_ = conn_->add_listener([weak](const std::string& method, const json& params, const std::string&) {
            auto self = weak.lock();
            if (!self) return;
            if (method.empty()) {
                for (auto& [c, p] : self->pages_)
                    if (auto page = p.lock()) page->gone("浏览器已断开: " + self->conn_->close_reason());
                return;
            }
            // Only the service's own addresses are intercepted: fail them.
            if (method == "network.beforeRequestSent" && params.value("isBlocked", false) && params.contains("request"))
                self->conn_->post("network.failRequest", {{"request", params["request"].value("request", "")}});
            const auto it = self->pages_.find(params.value("context", ""));
            if (it == self->pages_.end()) return;
            if (auto page = it->second.lock()) page->on_event(method, params);
        });
    }

    awaitable<void> start_session(Millis limit) {
        json session = {{"capabilities", json::object()}};
        co_await conn_->call("session.new", std::move(session), limit);
        json events = {{"events",
                        {"browsingContext.userPromptOpened", "browsingContext.contextDestroyed",
                         "network.beforeRequestSent", "network.responseCompleted", "network.fetchError"}}};
        co_await conn_->call("session.subscribe", std::move(events), limit);
        if (!blocked_loopback_ports().empty()) {
            json patterns = json::array();
            for (const unsigned short port : blocked_loopback_ports())
                for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
                    patterns.push_back({{"type", "pattern"}, {"hostname", host}, {"port", std::to_string(port)}});
            json intercept = {{"phases", {"beforeRequestSent"}}, {"urlPatterns", std::move(patterns)}};
            co_await conn_->call("network.addIntercept", std::move(intercept), limit);
        }
    }

    awaitable<ContextPtr> new_context(ViewportSize viewport, std::string user_agent) override;

    awaitable<PagePtr> new_page_in(const std::string& user_context, ViewportSize viewport,
                                   const std::string& user_agent) {
        json create = {{"type", "tab"}, {"userContext", user_context}};
        const json r = co_await conn_->call("browsingContext.create", std::move(create), kCommandLimit);
        auto page = std::make_shared<BidiPage>(conn_, r.value("context", ""));
        std::erase_if(pages_, [](const auto& entry) { return entry.second.expired(); });  // pages gone since
        pages_[page->context_id()] = page;
        try {
            co_await page->set_viewport_size(viewport);
        } catch (...) {
            conn_->post("browsingContext.close", {{"context", page->context_id()}});
            throw;
        }
        if (!user_agent.empty()) {
            try {
                json ua = {{"userAgent", user_agent}, {"contexts", {page->context_id()}}};
                co_await conn_->call("emulation.setUserAgentOverride", std::move(ua), kCommandLimit);
            } catch (const DriverError&) {
                // Older releases lack the override; the profile's preference
                // already names the same agent.
            }
        }
        co_return page;
    }

    awaitable<json> browser_call(std::string method, json params, Millis limit = kCommandLimit) {
        co_return co_await conn_->call(std::move(method), std::move(params), limit);
    }

    awaitable<void> close() override {
        if (!conn_->closed()) {
            try {
                co_await conn_->call("browser.close", json::object(), kCloseLimit);
            } catch (const DriverError&) {
            }
        }
        end();
    }
    void terminate() override { end(); }
    awaitable<void> ping(Millis limit) override { co_await conn_->call("session.status", json::object(), limit); }
    bool connected() const override { return !conn_->closed() && (!process_ || process_->running()); }

private:
    void end() {
        if (listener_) conn_->remove_listener(listener_);
        listener_ = 0;
        conn_->close("浏览器已关闭");
        if (watch_) watch_->stop();
        if (process_) process_->kill();
        if (profile_) profile_->remove();
    }

    std::shared_ptr<Connection> conn_;
    std::unique_ptr<platform::BrowserProcess> process_;
    std::unique_ptr<ProfileDir> profile_;
    std::shared_ptr<StderrWatch> watch_;
    std::map<std::string, std::weak_ptr<BidiPage>> pages_;
    int listener_ = 0;
};

class BidiContext final : public Context {
public:
    BidiContext(std::shared_ptr<BidiBrowser> b, std::string id, ViewportSize v, std::string ua)
        : browser_(std::move(b)), id_(std::move(id)), viewport_(v), ua_(std::move(ua)) {}
    awaitable<PagePtr> new_page() override { co_return co_await browser_->new_page_in(id_, viewport_, ua_); }
    awaitable<void> clear_cookies() override {
        json params = {{"partition", {{"type", "storageKey"}, {"userContext", id_}}}};
        co_await browser_->browser_call("storage.deleteCookies", std::move(params), Millis(5000));
    }
    awaitable<void> close() override {
        json params = {{"userContext", id_}};
        co_await browser_->browser_call("browser.removeUserContext", std::move(params), kCloseLimit);
    }

private:
    std::shared_ptr<BidiBrowser> browser_;
    std::string id_;
    ViewportSize viewport_;
    std::string ua_;
};

awaitable<ContextPtr> BidiBrowser::new_context(ViewportSize viewport, std::string user_agent) {
    const json r = co_await conn_->call("browser.createUserContext", json::object(), kCommandLimit);
    co_return std::make_shared<BidiContext>(shared_from_this(), r.value("userContext", ""), viewport,
                                            std::move(user_agent));
}

// Preferences of the fresh profile: no update checks, telemetry, safe
// browsing lists, first-run pages or other background traffic.
void write_prefs(const std::filesystem::path& dir, const std::string& user_agent) {
    std::ofstream f(dir / "user.js");
    const std::pair<const char*, const char*> prefs[] = {
        {"app.update.enabled", "false"},
        {"app.update.auto", "false"},
        {"app.normandy.enabled", "false"},
        {"browser.shell.checkDefaultBrowser", "false"},
        {"browser.startup.page", "0"},
        {"browser.startup.homepage_override.mstone", "\"ignore\""},
        {"browser.newtabpage.enabled", "false"},
        {"browser.safebrowsing.malware.enabled", "false"},
        {"browser.safebrowsing.phishing.enabled", "false"},
        {"browser.safebrowsing.downloads.enabled", "false"},
        {"browser.safebrowsing.blockedURIs.enabled", "false"},
        {"browser.safebrowsing.update.enabled", "false"},
        {"browser.search.update", "false"},
        {"browser.ping-centre.telemetry", "false"},
        {"browser.tabs.warnOnClose", "false"},
        {"datareporting.healthreport.uploadEnabled", "false"},
        {"datareporting.policy.dataSubmissionEnabled", "false"},
        {"toolkit.telemetry.enabled", "false"},
        {"toolkit.telemetry.unified", "false"},
        {"extensions.update.enabled", "false"},
        {"extensions.getAddons.cache.enabled", "false"},
        {"extensions.blocklist.enabled", "false"},
        {"network.captive-portal-service.enabled", "false"},
        {"network.connectivity-service.enabled", "false"},
        {"services.settings.server", "\"\""},
        {"media.gmp-manager.updateEnabled", "false"},
        {"remote.active-protocols", "1"},  // WebDriver BiDi only
        {"dom.disable_beforeunload", "true"},
        {"toolkit.startup.max_resumed_crashes", "-1"},
    };
    for (const auto& [k, v] : prefs) f << "user_pref(\"" << k << "\", " << v << ");\n";
    if (!user_agent.empty()) f << "user_pref(\"general.useragent.override\", " << json(user_agent).dump() << ");\n";
}

}  // namespace

namespace {

awaitable<BrowserPtr> connect_watched(std::unique_ptr<Transport> transport,
                                      std::unique_ptr<platform::BrowserProcess> process,
                                      std::unique_ptr<ProfileDir> profile, std::shared_ptr<StderrWatch> watch,
                                      Millis limit) {
    auto conn = std::make_shared<Connection>(std::move(transport), Dialect::Bidi);
    conn->start();
    auto browser = std::make_shared<BidiBrowser>(conn, std::move(process), std::move(profile), std::move(watch));
    browser->listen();
    co_await browser->start_session(limit);
    co_return browser;
}

// Stops the watch when the launch ends before a browser object took it over.
struct WatchStopper {
    std::shared_ptr<StderrWatch> watch;
    ~WatchStopper() {
        if (watch) watch->stop();
    }
};

}  // namespace

awaitable<BrowserPtr> connect_bidi(std::unique_ptr<Transport> transport,
                                   std::unique_ptr<platform::BrowserProcess> process,
                                   std::unique_ptr<ProfileDir> profile, Millis limit) {
    co_return co_await connect_watched(std::move(transport), std::move(process), std::move(profile), nullptr, limit);
}

awaitable<BrowserPtr> launch_firefox(LaunchSettings launch) {
    auto profile = std::make_unique<ProfileDir>();
    write_prefs(profile->path(), "");
    platform::BrowserLaunchOptions opts;
    opts.executable = launch.executable;
    opts.arguments = launch.args;
    if (launch.headless) opts.arguments.push_back("--headless");
    for (const char* a : {"--no-remote", "--new-instance"}) opts.arguments.push_back(a);
    opts.arguments.push_back("--profile");
    opts.arguments.push_back(profile->path().string());
    opts.arguments.push_back("--remote-debugging-port=0");  // the browser picks a free loopback port
    opts.arguments.push_back("--remote-allow-hosts=127.0.0.1");
    opts.capture_stderr = true;
    opts.temp_dir = profile->temp_dir();
    auto ex = co_await asio::this_coro::executor;
    auto process = start_browser_process(launch, ex, opts);
    auto watch = std::make_shared<StderrWatch>();
    // Declared after the process: on a failed launch it stops the watch
    // before the process and its pipe are destroyed.
    WatchStopper stopper{watch};
    watch->pipe = process->stderr_reader();
    watch->read();
    const auto deadline = CaptureClock::now() + launch.limit;
    while (watch->port == 0) {
        if (watch->ended || !process->running()) throw DriverError("Firefox 启动后立即退出");
        if (!co_await watch->changed.wait_until(deadline) && watch->port == 0)
            throw TimeoutError("Timeout " + std::to_string(launch.limit.count()) + "ms exceeded while starting Firefox");
    }
    auto transport = co_await WebSocketTransport::connect(watch->port, "/session", launch.limit);
    stopper.watch.reset();  // the browser object stops it from here on
    co_return co_await connect_watched(std::move(transport), std::move(process), std::move(profile), watch,
                                       launch.limit);
}

}  // namespace qp::capture
