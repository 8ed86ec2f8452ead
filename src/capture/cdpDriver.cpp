#include "capture/cdpDriver.h"

#include "logging/shortenForLog.h"

#include <map>
#include <set>

#include "capture/pipeTransport.h"

namespace qp::capture {
namespace {

constexpr Millis kCommandLimit{30000};
constexpr Millis kCloseLimit{5000};
// "networkidle": after the document's load, no request of the page in flight
// for this long. Tracked from the page's own request events rather than
// Chromium's lifecycle event of that name, which comes about 800 ms after
// even a static page has loaded.
constexpr Millis kQuietNetwork{500};

class CdpBrowser;

// Every address of the service as the browser writes it: 127.0.0.0/8,
// localhost, [::1], 0.0.0.0 and the IPv4-mapped loopback, at its port.
std::vector<std::string> service_url_patterns() {
    std::vector<std::string> out;
    for (const unsigned short port : blocked_loopback_ports())
        for (const char* host : {"127.*", "localhost", "[::1]", "0.0.0.0", "[::ffff:7f*]"})
            out.push_back(std::string("*://") + host + ":" + std::to_string(port) + "/*");
    return out;
}

// The network layer's own refusal of the service's addresses: every
// connection of every target (WebSockets included, which never pass the
// Fetch domain) to them fails as a name that does not resolve.
std::string service_resolver_rules() {
    std::string rules;
    for (const unsigned short port : blocked_loopback_ports())
        for (const char* host : {"127.*", "localhost", "*.localhost", "[::1]", "0.0.0.0"})
            rules += std::string(rules.empty() ? "" : ", ") + "MAP " + host + ":" + std::to_string(port) + " ~NOTFOUND";
    return rules;
}

// Requests to the service pause at the Fetch domain and are failed by the
// browser listener (Fetch.requestPaused); nothing else is intercepted.
json fetch_patterns() {
    json patterns = json::array();
    for (const auto& p : service_url_patterns()) patterns.push_back({{"urlPattern", p}, {"requestStage", "Request"}});
    return {{"patterns", std::move(patterns)}};
}

// New targets of a session (workers, frames in their own process, popups)
// wait for their guard before they run a line.
json auto_attach() { return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

class CdpPage final : public Page, public std::enable_shared_from_this<CdpPage> {
public:
    CdpPage(std::shared_ptr<Connection> conn, std::string target, std::string session)
        : conn_(std::move(conn)), target_(std::move(target)), session_(std::move(session)) {}

    void on_event(const std::string& method, const json& params) {
        if (method == "Page.lifecycleEvent") {
            if (params.value("frameId", "") != target_) return;  // only the main frame counts
            const std::string loader = params.value("loaderId", "");
            const std::string name = params.value("name", "");
            if (name == "init") note_document(loader);
            lifecycle_[loader].insert(name);
            changed_.notify_all();
        } else if (method == "Page.frameNavigated") {
            const json& frame = params.contains("frame") ? params["frame"] : json::object();
            if (frame.value("id", "") != target_ || frame.contains("parentId")) return;
            note_document(frame.value("loaderId", ""));
            changed_.notify_all();
        } else if (method == "Network.requestWillBeSent") {
            // A request of no document (a shared worker's script) is seen
            // here but finishes in the worker's own target: not the page's.
            if (params.value("loaderId", "").empty()) return;
            // A redirect keeps its request id: it stays in flight.
            const json& request = params.contains("request") ? params["request"] : json::object();
            inflight_[params.value("requestId", "")] = Request{params.value("loaderId", ""), request.value("url", "")};
            last_network_ = CaptureClock::now();
            changed_.notify_all();
        } else if (method == "Network.responseReceived") {
            // The main frame's document: its status decides the navigation.
            if (params.value("type", "") != "Document" || params.value("frameId", "") != target_) return;
            const json& response = params.contains("response") ? params["response"] : json::object();
            document_status_[params.value("loaderId", "")] = response.value("status", 0);
            changed_.notify_all();
        } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
            inflight_.erase(params.value("requestId", ""));
            last_network_ = CaptureClock::now();
            changed_.notify_all();
        } else if (method == "Page.javascriptDialogOpening") {
            // A dialog would stop the page until answered: dismiss it (leave
            // the page when it asks before unloading).
            conn_->post("Page.handleJavaScriptDialog", {{"accept", params.value("type", "") == "beforeunload"}},
                        session_);
        } else if (method == "Inspector.targetCrashed") {
            gone("页面渲染进程已崩溃 (Target crashed)");
        }
    }
    // The main frame's documents in the order they were committed since the
    // current navigation began.
    void note_document(const std::string& loader) {
        if (loader.empty() || (!documents_.empty() && documents_.back() == loader)) return;
        documents_.push_back(loader);
        // The replaced document's requests (its favicon, its frames') end with
        // it, and Chromium may drop them without a word: only the new
        // document's requests are waited for.
        std::erase_if(inflight_, [&](const auto& r) { return r.second.loader != loader; });
    }
    // The document a navigation waits for: the one it started, or the latest
    // one that replaced it (a meta refresh, location.replace, a script's
    // redirect after load): the started one will never become idle then.
    const std::string& awaited_document(const std::string& started) const {
        for (std::size_t i = 0; i < documents_.size(); ++i)
            if (documents_[i] == started) return documents_.back();
        return started;
    }

    // Keeps the first reason, since a detach event and close() may both report the same end.
    void gone(const std::string& why) {
        if (closed_) return;
        closed_ = true;
        closed_reason_ = why;
        changed_.notify_all();
    }

    // Adds the session id to the command. Commands that concern the tab from outside, such as
    // closing it, use the connection directly instead.
    awaitable<json> send(std::string method, json params, Millis limit = kCommandLimit) {
        if (closed_) throw DriverError(method + ": " + closed_reason_);
        co_return co_await conn_->call(std::move(method), std::move(params), limit, session_);
    }

    awaitable<void> setup(ViewportSize viewport, const std::string& user_agent) {
        // Requests to the service fail here (Fetch.requestPaused in the
        // browser listener); the workers and frames the page starts get the
        // same before they run (guard_target).
        if (!blocked_loopback_ports().empty()) co_await send("Fetch.enable", fetch_patterns());
        co_await send("Target.setAutoAttach", auto_attach());
        co_await send("Page.enable", json::object());
        // Request events only; no bodies are kept for us.
        json network = {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}};
        co_await send("Network.enable", std::move(network));
        json lifecycle = {{"enabled", true}};
        co_await send("Page.setLifecycleEventsEnabled", std::move(lifecycle));
        co_await set_viewport_size(viewport);
        if (!user_agent.empty()) {
            json ua = {{"userAgent", user_agent}};
            co_await send("Emulation.setUserAgentOverride", std::move(ua));
        }
    }

    awaitable<void> navigate(std::string url, WaitUntil until, Millis limit) override {
        const auto deadline = CaptureClock::now() + limit;
        const std::string until_text = until == WaitUntil::NetworkIdle ? "networkidle" : "load";
        auto timeout_error = [&] {
            std::string pending;
            if (until == WaitUntil::NetworkIdle && !inflight_.empty())
                pending = " (still loading: " + logging::shorten_for_log(inflight_.begin()->second.url) + ")";
            return TimeoutError("Timeout " + std::to_string(limit.count()) + "ms exceeded.\nnavigating to \"" + logging::shorten_for_log(url) +
                                "\", waiting until \"" + until_text + "\"" + pending);
        };
        lifecycle_.clear();
        documents_.clear();
        document_status_.clear();
        inflight_.clear();  // the previous document's requests end with it
        last_network_ = CaptureClock::now();
        json reply;
        try {
            json params = {{"url", url}};
            reply = co_await send("Page.navigate", std::move(params), limit);
        } catch (const TimeoutError&) {
            // A server that never answers leaves the navigation pending: the
            // limit is ours, and the page is stopped before it is used again.
            conn_->post("Page.stopLoading", json::object(), session_);
            throw timeout_error();
        }
        const std::string error_text = reply.value("errorText", "");
        const std::string loader = reply.value("loaderId", "");
        if (!error_text.empty()) {
            // An error answer without a body is refused by the browser
            // itself (net::ERR_HTTP_RESPONSE_CODE_FAILURE): its status says why.
            const auto s = document_status_.find(loader);
            if (s != document_status_.end() && s->second >= 400)
                throw PageHttpError(s->second, logging::shorten_for_log(url));
            throw DriverError(error_text + " at " + logging::shorten_for_log(url));
        }
        if (loader.empty()) co_return;  // same-document navigation: nothing to load
        const bool network_idle = until == WaitUntil::NetworkIdle;
        auto loaded = [&] { return lifecycle_[awaited_document(loader)].count("load") > 0; };
        // When the wait is over, or the moment to look again.
        auto quiet_from = [&]() -> std::optional<CaptureClock::time_point> {
            if (!network_idle || !inflight_.empty()) return std::nullopt;
            return last_network_ + kQuietNetwork;
        };
        for (;;) {
            if (closed_) throw DriverError("Navigation failed because page closed: " + closed_reason_);
            if (const auto s = document_status_.find(awaited_document(loader));
                s != document_status_.end() && s->second >= 400) {
                conn_->post("Page.stopLoading", json::object(), session_);
                throw PageHttpError(s->second, logging::shorten_for_log(url));
            }
            const auto now = CaptureClock::now();
            const auto quiet = quiet_from();
            if (loaded() && (!network_idle || (quiet && now >= *quiet))) co_return;
            const auto next = loaded() && quiet ? std::min(deadline, *quiet) : deadline;
            if (!co_await changed_.wait_until(next) && CaptureClock::now() >= deadline) {
                const auto last = quiet_from();
                if (loaded() && (!network_idle || (last && CaptureClock::now() >= *last))) co_return;
                conn_->post("Page.stopLoading", json::object(), session_);
                throw timeout_error();
            }
        }
    }

    bool is_closed() const override { return closed_ || conn_->closed(); }

    // Does nothing on a page already closed. If the detach event comes before the answer, its
    // reason is the one that stays.
    awaitable<void> close() override {
        if (closed_) co_return;
        json params = {{"targetId", target_}};
        co_await conn_->call("Target.closeTarget", std::move(params), kCloseLimit);
        gone("页面已关闭");
    }

    // An element is passed by its remote object id, other arguments by value; this is the argument
    // form of Runtime.callFunctionOn.
    static json to_call_arg(const Arg& a) {
        if (a.element) return {{"objectId", a.element->ref.get<std::string>()}};
        return {{"value", a.value}};
    }
    // A script's exception is part of a successful answer. The description is preferred because it
    // holds the error's message and stack, while the text is often just "Uncaught".
    static void check_exception(const json& reply) {
        if (!reply.contains("exceptionDetails")) return;
        const json& d = reply["exceptionDetails"];
        std::string text = d.value("text", "Uncaught");
        if (d.contains("exception") && d["exception"].contains("description"))
            text = d["exception"]["description"].get<std::string>();
        throw DriverError(text);
    }

    // Runs a function in the page by one of two commands, depending on whether an element is among
    // the arguments. Both await a returned promise, and by_value chooses between a JSON copy of
    // the result and a handle to it.
    awaitable<json> run(const std::string& function, const std::vector<Arg>& args, bool by_value) {
        // The first element found, if there is one. Runtime.callFunctionOn needs an object to tell
        // in which execution context to run, and object ids are valid just in the context they
        // came from.
        const Arg* anchor = nullptr;
        for (const auto& a : args)
            if (a.element) {
                anchor = &a;
                break;
            }
        json reply;
        if (anchor) {
            json list = json::array();
            for (const auto& a : args) list.push_back(to_call_arg(a));
            json params = {{"functionDeclaration", function},
                           {"objectId", anchor->element->ref.get<std::string>()},
                           {"arguments", list},
                           {"returnByValue", by_value},
                           {"awaitPromise", true}};
            reply = co_await send("Runtime.callFunctionOn", std::move(params), default_timeout_);
        } else {
            // Without elements the call is written out as an expression: the function (a, b) => a
            // + b with the arguments 1 and 2 becomes ((a, b) => a + b)(...[1,2]). No arguments
            // give (...[]), a call with none.
            json values = json::array();
            for (const auto& a : args) values.push_back(a.value);
            std::string expr = "(" + function + ")(...";
            // Invalid UTF-8 in an argument is replaced by the substitution character; the default
            // handler would throw instead.
            expr += values.dump(-1, ' ', false, json::error_handler_t::replace);
            expr += ")";
            json params = {{"expression", expr}, {"returnByValue", by_value}, {"awaitPromise", true}};
            reply = co_await send("Runtime.evaluate", std::move(params), default_timeout_);
        }
        check_exception(reply);
        co_return reply.contains("result") ? reply["result"] : json::object();
    }

    // A function that returns undefined gives an answer without "value", which becomes JSON null.
    awaitable<json> call(std::string function, std::vector<Arg> args) override {
        const json r = co_await run(function, args, true);
        co_return r.contains("value") ? r["value"] : json();
    }

    // Asks for a handle instead of a copy, because a node has no useful JSON form. One node is
    // returned directly; an array takes a second command to list its entries.
    awaitable<std::vector<ElementPtr>> call_for_elements(std::string function, std::vector<Arg> args) override {
        const json r = co_await run(function, args, false);
        std::vector<ElementPtr> out;
        const std::string subtype = r.value("subtype", "");
        // A null, a number or another primitive has no object id, so it means that no element was
        // found.
        if (!r.contains("objectId")) co_return out;
        const std::string id = r["objectId"].get<std::string>();
        if (subtype == "node") {
            out.push_back(std::make_shared<Element>(Element{id}));
            co_return out;
        }
        if (subtype != "array") co_return out;
        json params = {{"objectId", id}, {"ownProperties", true}};
        const json props = co_await send("Runtime.getProperties", std::move(params));
        // Sorted by number, which restores the array's order whatever the order of the properties;
        // as text, "10" would come before "2".
        std::map<long, std::string> by_index;
        for (const auto& p : props.value("result", json::array())) {
            const std::string name = p.value("name", "");
            // Keeps the array's index properties and passes over others such as "length".
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            // Entries that are not nodes are skipped, so the result can be shorter than the array.
            if (!p.contains("value") || p["value"].value("subtype", "") != "node") continue;
            by_index[std::stol(name)] = p["value"]["objectId"].get<std::string>();
        }
        // Frees the array's handle in the page; the nodes have ids of their own and stay usable.
        // Nothing depends on the answer, so it is not awaited.
        conn_->post("Runtime.releaseObject", {{"objectId", id}}, session_);
        for (auto& [i, oid] : by_index) out.push_back(std::make_shared<Element>(Element{oid}));
        co_return out;
    }

    awaitable<std::string> capture_png(Box clip) override { co_return co_await screenshot(clip, false); }
    bool has_fast_capture() const override { return true; }
    // Same picture and clip as capture_png(), with quicker encoding.
    awaitable<std::string> capture_png_fast(Box clip) override { co_return co_await screenshot(clip, true); }
    // Always beyond the viewport: the clip is in document coordinates and
    // the picture then does not depend on where the page is scrolled when
    // the browser takes it (a page that scrolls itself left the element's
    // picture blank when only the viewport was photographed).
    awaitable<std::string> screenshot(Box clip, bool fast) {
        json params = {{"format", "png"},
                       {"clip",
                        {{"x", clip.x}, {"y", clip.y}, {"width", clip.width}, {"height", clip.height}, {"scale", 1}}},
                       {"captureBeyondViewport", true},
                       {"fromSurface", true}};
        // Asks the encoder for speed at the cost of a larger file; PNG stays lossless either way.
        if (fast) params["optimizeForSpeed"] = true;
        json r = co_await send("Page.captureScreenshot", std::move(params), default_timeout_);
        co_return take_text(r, "data");
    }

    // Scale factor 1, like the clip's scale of 1, makes one CSS pixel one picture pixel. viewport_
    // is updated after the browser has accepted the size.
    awaitable<void> set_viewport_size(ViewportSize size) override {
        json params = {{"width", size.width}, {"height", size.height}, {"deviceScaleFactor", 1}, {"mobile", false}};
        co_await send("Emulation.setDeviceMetricsOverride", std::move(params));
        viewport_ = size;
    }

    const std::string& session() const { return session_; }
    const std::string& target() const { return target_; }

private:
    std::shared_ptr<Connection> conn_;
    std::string target_, session_;
    std::map<std::string, std::set<std::string>> lifecycle_;  // loader id -> events seen
    std::map<std::string, int> document_status_;               // loader id -> its document's HTTP status
    std::vector<std::string> documents_;                      // loader ids, in commit order
    // Requests in flight since the navigation began, by request id, with the
    // main frame's document they were made for.
    struct Request {
        std::string loader, url;
    };
    std::map<std::string, Request> inflight_;
    CaptureClock::time_point last_network_{};
    // Signalled on lifecycle events, on main frame navigation and when the page is gone; a woken
    // waiter tests its condition again.
    Signal changed_;
    bool closed_ = false;
    std::string closed_reason_;
};

class CdpBrowser final : public Browser, public std::enable_shared_from_this<CdpBrowser> {
public:
    CdpBrowser(std::shared_ptr<Connection> conn, std::unique_ptr<platform::BrowserProcess> process,
               std::unique_ptr<ProfileDir> profile)
        : conn_(std::move(conn)), process_(std::move(process)), profile_(std::move(profile)) {}

    ~CdpBrowser() override { end(); }

    void listen() {
        std::weak_ptr<CdpBrowser> weak = shared_from_this();
        listener_ = conn_->add_listener([weak](const std::string& method, const json& params, const std::string& s) {
            auto self = weak.lock();
            if (!self) return;
            if (method.empty()) {  // the connection ended: every page with it
                for (auto& [sid, p] : self->pages_)
                    if (auto page = p.lock()) page->gone("浏览器已断开: " + self->conn_->close_reason());
                return;
            }
            if (method == "Target.detachedFromTarget") {
                const auto it = self->pages_.find(params.value("sessionId", ""));
                if (it != self->pages_.end())
                    if (auto page = it->second.lock()) page->gone("页面已关闭 (Target closed)");
                return;
            }
            if (method == "Target.attachedToTarget") {
                self->guard_target(params);
                return;
            }
            if (s.empty()) return;
            if (method == "Fetch.requestPaused") {  // only the service's own addresses are intercepted
                self->conn_->post("Fetch.failRequest",
                                  {{"requestId", params.value("requestId", "")}, {"errorReason", "BlockedByClient"}}, s);
                return;
            }
            const auto it = self->pages_.find(s);
            if (it == self->pages_.end()) return;
            if (auto page = it->second.lock()) page->on_event(method, params);
        });
    }

    // Every target the browser attaches on its own (shared and service
    // workers, popups, and below each page its workers and frames in another
    // process) gets the pages' interception before it is let run: the
    // commands go out in order on its session, so they are in place before
    // Runtime.runIfWaitingForDebugger. The browser's own UI is let go.
    void guard_target(const json& params) {
        const std::string sid = params.value("sessionId", "");
        if (sid.empty()) return;
        const json info = params.value("targetInfo", json::object());
        static const std::set<std::string> web = {"page", "iframe", "worker", "shared_worker", "service_worker"};
        if (!web.count(info.value("type", ""))) {
            conn_->post("Runtime.runIfWaitingForDebugger", json::object(), sid);
            conn_->post("Target.detachFromTarget", {{"sessionId", sid}});
            return;
        }
        if (!blocked_loopback_ports().empty()) conn_->post("Fetch.enable", fetch_patterns(), sid);
        conn_->post("Target.setAutoAttach", auto_attach(), sid);
        conn_->post("Runtime.runIfWaitingForDebugger", json::object(), sid);
    }

    // Targets that are not our pages (shared and service workers, popups)
    // are attached by the browser for us.
    awaitable<void> attach_every_target(Millis limit) {
        co_await conn_->call("Target.setAutoAttach", auto_attach(), limit);
    }

    awaitable<ContextPtr> new_context(ViewportSize viewport, std::string user_agent) override;

    // Makes a blank tab in the given context, attaches to it and sets it up. The page is returned
    // once viewport, agent and interception are in place.
    awaitable<std::shared_ptr<CdpPage>> new_page_in(const std::string& context_id, ViewportSize viewport,
                                                    const std::string& user_agent) {
        json create = {{"url", "about:blank"}, {"browserContextId", context_id}};
        const json t = co_await conn_->call("Target.createTarget", std::move(create), kCommandLimit);
        const std::string target = t.value("targetId", "");
        // Flat mode puts the session id on ordinary messages; otherwise they would be wrapped
        // inside messages of the parent session.
        json attach = {{"targetId", target}, {"flatten", true}};
        const json a = co_await conn_->call("Target.attachToTarget", std::move(attach), kCommandLimit);
        auto page = std::make_shared<CdpPage>(conn_, target, a.value("sessionId", ""));
        std::erase_if(pages_, [](const auto& entry) { return entry.second.expired(); });  // pages gone since
        // Must come before setup(), as the listener passes page events on through this map.
        pages_[page->session()] = page;
        try {
            co_await page->setup(viewport, user_agent);
        } catch (...) {
            // Posted, because co_await is not allowed in a catch handler. Without it the tab would
            // stay open with nobody holding it.
            conn_->post("Target.closeTarget", {{"targetId", target}});
            throw;
        }
        co_return page;
    }

    // Sends without a session id, for contexts and other matters of the whole browser.
    awaitable<json> browser_call(std::string method, json params, Millis limit = kCommandLimit) {
        co_return co_await conn_->call(std::move(method), std::move(params), limit);
    }

    // Gives the browser the chance to quit by itself, then ends what is left. On a connection
    // already closed the question is skipped.
    awaitable<void> close() override {
        if (!conn_->closed()) {
            try {
                co_await conn_->call("Browser.close", json::object(), kCloseLimit);
            } catch (const DriverError&) {
                // ended by force below
            }
        }
        end();
    }

    void terminate() override { end(); }
    awaitable<void> ping(Millis limit) override {
        // A cheap question with no side effects; it throws when the browser does not answer within
        // the limit.
        co_await conn_->call("Browser.getVersion", json::object(), limit);
    }

    // A browser reached through a supplied transport may have no process object; the connection
    // alone then decides.
    bool connected() const override {
        return !conn_->closed() && (!process_ || process_->running());
    }

private:
    // Can be reached twice, from close() or terminate() and again from the destructor; the zeroed
    // listener_ keeps it from being removed a second time. The process is killed before its
    // profile is removed, since it holds files there.
    void end() {
        if (listener_) conn_->remove_listener(listener_);
        listener_ = 0;
        conn_->close("浏览器已关闭");
        if (process_) process_->kill();
        if (profile_) profile_->remove();
    }

    std::shared_ptr<Connection> conn_;
    std::unique_ptr<platform::BrowserProcess> process_;
    std::unique_ptr<ProfileDir> profile_;
    std::map<std::string, std::weak_ptr<CdpPage>> pages_;  // by session id
    int listener_ = 0;
};

// An isolated set of cookies and storage inside one browser. It keeps the browser object alive
// through its shared pointer and gives its viewport and agent to each page it makes.
class CdpContext final : public Context {
public:
    CdpContext(std::shared_ptr<CdpBrowser> browser, std::string id, ViewportSize viewport, std::string ua)
        : browser_(std::move(browser)), id_(std::move(id)), viewport_(viewport), ua_(std::move(ua)) {}

    awaitable<PagePtr> new_page() override { co_return co_await browser_->new_page_in(id_, viewport_, ua_); }
    awaitable<void> clear_cookies() override {
        // Sent on the browser session: cookies belong to the context.
        json params = {{"browserContextId", id_}};
        co_await browser_->browser_call("Storage.clearCookies", std::move(params), Millis(5000));
    }
    awaitable<void> close() override {
        // Disposing of the context closes its remaining pages too.
        json params = {{"browserContextId", id_}};
        co_await browser_->browser_call("Target.disposeBrowserContext", std::move(params), kCloseLimit);
    }

private:
    std::shared_ptr<CdpBrowser> browser_;
    std::string id_;
    ViewportSize viewport_;
    std::string ua_;
};

// Defined here because it needs the complete CdpContext, which in turn needs CdpBrowser.
awaitable<ContextPtr> CdpBrowser::new_context(ViewportSize viewport, std::string user_agent) {
    // The browser drops the context when this connection ends, so one that was not closed does not
    // linger.
    json params = {{"disposeOnDetach", true}};
    const json r = co_await conn_->call("Target.createBrowserContext", std::move(params), kCommandLimit);
    co_return std::make_shared<CdpContext>(shared_from_this(), r.value("browserContextId", ""), viewport,
                                           std::move(user_agent));
}

}  // namespace

awaitable<BrowserPtr> connect_cdp(std::unique_ptr<Transport> transport,
                                  std::unique_ptr<platform::BrowserProcess> process,
                                  std::unique_ptr<ProfileDir> profile, Millis limit) {
    auto conn = std::make_shared<Connection>(std::move(transport), Dialect::Cdp);
    conn->start();
    auto browser = std::make_shared<CdpBrowser>(conn, std::move(process), std::move(profile));
    browser->listen();
    // The first answer says the browser is up and the pipe works.
    co_await conn->call("Browser.getVersion", json::object(), limit);
    co_await browser->attach_every_target(limit);
    co_return browser;
}

// Used by both drivers. A start_process function in the settings takes the place of the platform's
// launch and gets the same options.
std::unique_ptr<platform::BrowserProcess> start_browser_process(const LaunchSettings& launch,
                                                                const asio::any_io_executor& executor,
                                                                const platform::BrowserLaunchOptions& options) {
    return launch.start_process ? launch.start_process(executor, options) : platform::launch_browser(executor, options);
}

awaitable<BrowserPtr> launch_chromium(LaunchSettings launch) {
    auto profile = std::make_unique<ProfileDir>();
    platform::BrowserLaunchOptions opts;
    opts.executable = launch.executable;
    opts.arguments = launch.args;
    if (launch.headless) opts.arguments.push_back("--headless");
    for (const char* a : {"--no-first-run", "--no-default-browser-check", "--no-startup-window",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--hide-scrollbars", "--mute-audio", "--disable-breakpad"})
        opts.arguments.push_back(a);
    opts.arguments.push_back("--user-data-dir=" + profile->path().string());
    if (const std::string rules = service_resolver_rules(); !rules.empty())
        opts.arguments.push_back("--host-resolver-rules=" + rules);
    opts.devtools_pipe = true;
    opts.temp_dir = profile->temp_dir();
    auto ex = co_await asio::this_coro::executor;
    auto process = start_browser_process(launch, ex, opts);
    auto transport = std::make_unique<PipeTransport>(process->devtools_reader(), process->devtools_writer());
    co_return co_await connect_cdp(std::move(transport), std::move(process), std::move(profile), launch.limit);
}

}  // namespace qp::capture
