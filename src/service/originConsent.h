// Who may drive the API from a web page. A request that carries an Origin
// header runs an action of /press, /callQyWx or /update only when its origin
// is allowed: listed in the settings, the service's own pages, or allowed by
// the user in a consent box. The user's answers are remembered in a small
// JSON file in the user's application-data folder. A browser's request
// without Origin (an image tag, a frame, a no-cors fetch) is known by its
// Sec-Fetch-Site header and refused without asking; requests with neither
// header (local programs, scripts) are not asked about.
//
// One box is on the desktop at a time; other origins' questions wait their
// turn, and further requests of an origin whose question is open or waiting
// are refused at once ("来源等待授权中"). A question nobody answered is not
// asked again for CONSENT_QUIET: the origin is refused meanwhile, and no box
// is shown for any origin in that time (a page that makes new subdomains
// gets one box, not one a minute); at most CONSENT_BOXES_PER_HOUR boxes are
// shown in any hour. Refused questions are told when to come back. Opaque
// origins ("null": sandboxed frames, data: and file: pages) are never asked
// about: one answer would let every such page in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/httpServer.h"
#include "platform/processSlot.h"

namespace qp::service {

inline constexpr std::chrono::seconds CONSENT_WAIT{60};
inline constexpr std::chrono::minutes CONSENT_QUIET{10};
inline constexpr std::size_t CONSENT_MAX_QUEUED = 8;  // questions waiting for the box
inline constexpr std::size_t CONSENT_BOXES_PER_HOUR = 5;
inline constexpr const char* CONSENT_FILE_NAME = "origin_consent.json";

// An answer that comes this soon after a key the service injected may have
// been that key (a send's Enter on the default button): it is not taken.
inline constexpr std::chrono::milliseconds CONSENT_KEY_QUIET{1000};

// The question for an origin, as the consent box shows it.
std::string consent_question(const std::string& origin);

// Whether an answer given at `answered` may be the user's, given when the
// service last injected a key.
bool answer_counts(std::chrono::steady_clock::time_point answered,
                   std::optional<std::chrono::steady_clock::time_point> last_key);

class OriginConsent {
public:
    // Shows the question and waits up to `limit`: true = allow, false = deny,
    // nullopt = no answer. May throw when no box can be shown (counts as deny).
    using Ask = std::function<std::optional<bool>(const std::string& origin, std::chrono::milliseconds limit)>;

    struct Config {
        std::vector<std::string> allowed;  // normalised origins from the settings
        bool any_origin = false;           // allowed_origins = *
        std::vector<std::string> own;      // the service's own pages' origins
        std::filesystem::path memory_file; // remembered answers; empty: none
        std::chrono::milliseconds limit = CONSENT_WAIT;     // one box on the desktop
        std::chrono::milliseconds quiet = CONSENT_QUIET;    // after a box nobody answered
        std::size_t max_queued = CONSENT_MAX_QUEUED;
        std::size_t boxes_per_hour = CONSENT_BOXES_PER_HOUR;
        Ask ask;
        // The clock of the quiet periods and the hourly count (tests).
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    };
    explicit OriginConsent(Config config);

    // cooling_down: denied because a question nobody answered was asked less
    // than `quiet` ago (asked again after it).
    enum class Verdict { allowed, denied, waiting, cooling_down };

    // Whether a request with this Origin header value may run. Asks the user
    // the first time an origin is seen, once the box is free; `before_wait`
    // is called before the request starts waiting for its turn and the
    // answer. Another request of an origin whose question is open or queued
    // gets `waiting` at once. A malformed origin, an opaque one ("null", not
    // listed in the settings) and one whose box went unanswered less than
    // `quiet` ago are denied without asking.
    // With `waiting` and `cooling_down`, `retry_after` (when given) is set to
    // when asking again may get a box: the rest of the quiet period or of the
    // hour, or the time an open question may still take.
    Verdict decide(const std::string& origin_header, const std::function<void()>& before_wait = {},
                   std::chrono::seconds* retry_after = nullptr);
    bool allows(const std::string& origin_header) { return decide(origin_header) == Verdict::allowed; }

    // For the status page: every origin that may drive the API, with where
    // its permission comes from ("设置文件", "用户允许"), and the denied ones.
    struct Listing {
        bool any_origin = false;
        std::vector<std::pair<std::string, std::string>> allowed;  // origin, source
        std::vector<std::string> denied;
    };
    Listing listing() const;

    // True for the service's own pages.
    bool is_own(const std::string& origin_header) const;

private:
    std::optional<bool> known(const std::string& origin) const;  // under m_
    void remember(const std::string& origin, bool allowed);       // under m_
    void load();
    void save() const;

    Config config_;
    mutable std::mutex m_;
    std::condition_variable turn_;
    std::map<std::string, bool> answers_;  // remembered user answers
    std::set<std::string> asking_;         // origins with a question open or queued
    std::deque<std::string> queue_;        // questions waiting for the box, oldest first
    bool box_open_ = false;
    std::map<std::string, std::chrono::steady_clock::time_point> quiet_until_;
    // No box for any origin before this (after a box nobody answered).
    std::chrono::steady_clock::time_point no_box_until_{};
    std::deque<std::chrono::steady_clock::time_point> boxes_shown_;  // within the last hour
    // When the next box may be shown (now or later); under m_.
    std::chrono::steady_clock::time_point next_box_at(std::chrono::steady_clock::time_point now);
};

// Shows a box for the origin and waits up to `limit` (as Presence::ask),
// calling `shown` once the box is on the screen.
using ShowConsentBox = std::function<std::optional<bool>(const std::string& origin, std::chrono::milliseconds limit,
                                                         const std::function<void()>& shown)>;
// The consent's question as the desktop allows it: the box is shown only
// while no action holds the desktop (the desktop lock is taken to show it
// and released once it is on the screen, so a send never types into it
// half-way), and an answer that does not count (answer_counts) is not taken:
// the box is shown again within what is left of `limit`.
OriginConsent::Ask ask_while_desktop_is_free(ShowConsentBox show);

// The consent of the running service, set once at start by the runtime;
// null before that (then no page is let in).
OriginConsent* origin_consent();
platform::ProcessSlot<std::unique_ptr<OriginConsent>>& origin_consent_slot();

// Wraps a route handler: a request whose Origin is not allowed gets 403
// {"error": "来源未获授权: {origin}", "code": "origin_denied"} (during the
// quiet time after an unanswered question "origin_cooldown", while its
// question is open {"error": "来源等待授权中", "code": "origin_pending"}, both
// with Retry-After) and one WARNING line, before the handler (and so
// before the desktop lock) runs. A browser's request without Origin whose
// Sec-Fetch-Site is neither "none" nor "same-origin" gets 403
// {"error": "来源未获授权"}.
net::Handler with_origin_consent(net::Handler handler);

// Wraps a route that only the service's own pages and local programs may use
// (the simulated desktop's controls, the send journal): any other origin, and
// a browser's cross-site request without Origin, gets 403 at once.
net::Handler with_own_origin_only(net::Handler handler);

// True for a request a browser marked as coming from another site's page
// (Sec-Fetch-Site other than "none" and "same-origin").
bool is_cross_site_browser_request(const net::HttpRequest& req);

// True for a request of a local program: neither Origin nor a browser's
// Sec-Fetch-Site.
bool is_local_program(const net::HttpRequest& req);

// The status page's list of the origins that may drive the API, as HTML.
std::string origin_listing_html();

}  // namespace qp::service
