// The entry unit: load phase, main sequence, routes and shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/httpServer.h"
#include "service/version.h"

namespace qp::service {

// project(... VERSION) of the top CMakeLists.txt.
inline constexpr const char* CURRENT_VERSION = QUILLPOST_VERSION;

// The answer (503) to work that arrives or still waits while the service stops.
inline constexpr const char* STOPPING_MESSAGE = "服务正在退出";
// How long a stop waits for the action that holds the desktop (and for its
// answer to be written) before the service ends anyway.
inline constexpr std::chrono::seconds STOP_DESKTOP_WAIT{15};

std::chrono::system_clock::time_point start_time();
// The same moment on the steady clock: uptime does not jump with the wall clock.
std::chrono::steady_clock::time_point start_steady_time();

// Absolute, normalised path of a resource shipped beside the executable.
std::filesystem::path get_resource_path(const std::string& relative);

// What an action reports. `error` set: nothing was done, and the caller is
// answered 400 with that text. Otherwise `result` goes into the success
// envelope (null means "nothing"; a list or a mapping is passed through),
// and `failed`, when not empty, joins it: the items of a composite that were
// asked for and not sent.
struct ActionResult {
    nlohmann::ordered_json result;
    std::optional<std::string> error;
    net::ErrorCode code = net::ErrorCode::action_failed;  // the code of `error`
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
};
using ActionFn = std::function<ActionResult(const nlohmann::json& request)>;
// The part of an action that drives the desktop, made ready by its prepare
// step. It may refer to the request, which outlives it.
using DesktopStep = std::function<ActionResult()>;
// Slow work that needs no desktop (downloads), done before the desktop lock
// is taken so that it holds up no other send; returns the desktop step.
using PrepareFn = std::function<DesktopStep(const nlohmann::json& request)>;
// An action that stops early once its caller has gone; `caller_gone` stays
// callable after the request has ended.
using WatchedActionFn = std::function<ActionResult(const nlohmann::json& request, std::function<bool()> caller_gone)>;
struct Action {
    std::string key;
    ActionFn fn;
    bool drives_desktop;  // runs under the desktop lock
    PrepareFn prepare = {};  // optional; when set, runs first and replaces `fn`
    WatchedActionFn watched = {};  // optional; when set, replaces `fn`
    // Refuses a request whose fields have the wrong type (net::CodedError),
    // before anything of it is done.
    std::function<void(const nlohmann::json& request)> check = {};
};
const std::vector<Action>& dispatch_table();

// Registers every route on the server (and /sim/ in sim mode).
void register_routes(net::HttpServer& server);

// The whole program: load phase, main sequence, serving; returns the exit code.
int run(int argc, char** argv);

}  // namespace qp::service
