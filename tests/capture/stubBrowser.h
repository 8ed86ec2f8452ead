// A stand-in browser behind the stub transport: it answers the DevTools
// commands the pool and the capture send, the way Chromium does, and records
// every message. Tests can make a method hang (no answer) or fail, and can
// send events (a crash) to a page's session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "capture/transport.h"

namespace qp::test {

using nlohmann::json;

struct StubBrowser {
    explicit StubBrowser(boost::asio::any_io_executor ex) : ex(std::move(ex)) {}

    boost::asio::any_io_executor ex;
    std::vector<json> sent;                  // every command, in order
    std::set<std::string> hang;              // methods never answered
    std::set<std::string> hang_sessions;     // sessions whose commands are never answered
    std::map<std::string, std::string> fail; // method -> error message
    std::map<std::string, std::string> raw;  // method -> the reply's "result" as JSON text, sent as written
    int counter = 0;
    qp::capture::Transport::MessageHandler deliver;
    qp::capture::Transport::CloseHandler closed;
    bool open = true;

    void reply(json msg) {
        boost::asio::post(ex, [this, m = std::move(msg)] {
            if (open && deliver) deliver(m.dump());
        });
    }
    void event(const std::string& session, const std::string& method, json params) {
        json e = {{"method", method}, {"params", std::move(params)}};
        if (!session.empty()) e["sessionId"] = session;
        reply(std::move(e));
    }
    void disconnect() {
        open = false;
        boost::asio::post(ex, [this] {
            if (closed) closed("stub browser went away");
        });
    }

    void on_command(const std::string& text) {
        json m = json::parse(text);
        sent.push_back(m);
        const std::string method = m["method"];
        const std::string session = m.value("sessionId", "");
        if (hang.count(method) || hang_sessions.count(session)) return;
        if (const auto f = fail.find(method); f != fail.end()) {
            reply({{"id", m["id"]}, {"error", {{"code", -32000}, {"message", f->second}}}});
            return;
        }
        if (const auto r = raw.find(method); r != raw.end()) {
            const std::string text = "{\"id\":" + m["id"].dump() + ",\"result\":" + r->second + "}";
            boost::asio::post(ex, [this, text] {
                if (open && deliver) deliver(text);
            });
            return;
        }
        json result = json::object();
        const int n = ++counter;
        if (method == "Target.createBrowserContext") result = {{"browserContextId", "ctx" + std::to_string(n)}};
        else if (method == "Target.createTarget") result = {{"targetId", "tgt" + std::to_string(n)}};
        else if (method == "Target.attachToTarget")
            result = {{"sessionId", "ses-" + m["params"]["targetId"].get<std::string>()}};
        else if (method == "Page.navigate") {
            const std::string loader = "L" + std::to_string(n);
            const std::string frame = session.substr(4);  // "ses-<target>": the main frame id is the target id
            result = {{"frameId", frame}, {"loaderId", loader}};
            reply({{"id", m["id"]}, {"result", result}, {"sessionId", session}});
            for (const char* name : {"init", "DOMContentLoaded", "load", "networkAlmostIdle", "networkIdle"})
                event(session, "Page.lifecycleEvent", {{"frameId", frame}, {"loaderId", loader}, {"name", name}});
            return;
        }
        json r = {{"id", m["id"]}, {"result", result}};
        if (!session.empty()) r["sessionId"] = session;
        reply(std::move(r));
    }

    std::vector<json> commands(const std::string& method) const {
        std::vector<json> out;
        for (const auto& m : sent)
            if (m["method"] == method) out.push_back(m);
        return out;
    }
};

class StubTransport final : public qp::capture::Transport {
public:
    explicit StubTransport(std::shared_ptr<StubBrowser> b) : b_(std::move(b)) {}
    void start(MessageHandler on_message, CloseHandler on_close) override {
        b_->deliver = std::move(on_message);
        b_->closed = std::move(on_close);
    }
    void send(std::string message) override {
        if (b_->open) b_->on_command(message);
    }
    void close() override {
        b_->open = false;
        b_->deliver = nullptr;
        b_->closed = nullptr;
    }

private:
    std::shared_ptr<StubBrowser> b_;
};

}  // namespace qp::test
