// Whether a send could go to the client now, as /health, /ready, the status
// page and the service's own monitors see it. The windows are looked at by
// one probe thread, at most once a second (wecom/clientProbe.h: no key, no
// activation); within a second of the last look its facts are used again.
// The desktop's hold, the queue and the last success are read at each answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wecom/clientProbe.h"

namespace qp::service {

enum class ClientState { ready, not_running, hidden, hung, locked, secure_desktop, busy };
inline constexpr ClientState ALL_CLIENT_STATES[] = {ClientState::ready,  ClientState::not_running,
                                                    ClientState::hidden, ClientState::hung,
                                                    ClientState::locked, ClientState::secure_desktop,
                                                    ClientState::busy};
// "ready", "not_running", "hidden", "hung", "locked", "secure_desktop", "busy".
std::string_view client_state_name(ClientState s);

// One action holding the desktop longer than this makes the client busy.
inline constexpr std::chrono::minutes BUSY_AFTER{2};

struct ClientReadiness {
    ClientState state = ClientState::not_running;
    wecom::ClientFacts facts;
    // A send could go now: the client is ready, or only closed to its tray
    // (a send shows its main window first).
    bool can_send = false;
    std::optional<std::chrono::system_clock::time_point> last_sent_at;  // the last successful send
    std::size_t queue = 0;                                              // sends waiting for the desktop
};

// The rule, in this order: no process -> not_running; locked; secure_desktop;
// the main window not answering -> hung; no main window shown -> hidden; the
// desktop held too long -> busy; else ready.
ClientState client_state(const wecom::ClientFacts& f, bool desktop_held_too_long);
bool can_send_now(ClientState state, const wecom::ClientFacts& f);

// `answer` gets the current readiness: at once on the calling thread when the
// last look is less than a second old, else on the probe thread after the
// next look. Never blocks the caller.
void with_client_readiness(std::function<void(const ClientReadiness&)> answer);
// The readiness when the last look is less than a second old; nothing when
// a look is due (then ask with_client_readiness).
std::optional<ClientReadiness> fresh_client_readiness();
// The same, waiting for it (threads that may block).
ClientReadiness client_readiness();
// From the last look, whatever its age, without waiting (a look that never
// ended); the client counts as not running before the first one.
ClientReadiness last_client_readiness();

// {"state", "process", "window", "hung", "locked", "secureDesktop",
//  "lastSentAt" (local time text or null), "queue"}
nlohmann::ordered_json to_json(const ClientReadiness& r);

// A send ended in success at `t`.
void note_send_succeeded(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
std::optional<std::chrono::system_clock::time_point> last_sent_at();

}  // namespace qp::service
