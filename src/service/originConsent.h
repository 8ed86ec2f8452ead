// Who may drive the API from a web page. A request that carries an Origin
// header runs an action of /press, /callQyWx or /update only when its origin
// is allowed: listed in the settings, the service's own pages, or allowed by
// the user in a consent box. The user's answers are remembered in a small
// JSON file in the user's application-data folder. Requests without Origin
// (local programs, scripts) are not asked about.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/httpServer.h"

namespace qp::service {

inline constexpr std::chrono::seconds CONSENT_WAIT{60};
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
        std::chrono::milliseconds limit = CONSENT_WAIT;
        Ask ask;
    };
    explicit OriginConsent(Config config);

    // True when a request with this Origin header value may run. Asks the
    // user the first time an origin is seen; requests from the same origin
    // arriving while the box is open wait for that one answer. A malformed
    // origin is refused without asking.
    bool allows(const std::string& origin_header);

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
    std::map<std::string, bool> answers_;  // remembered user answers
    std::map<std::string, std::shared_future<bool>> pending_;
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

// The consent of the running service (set up at start).
void configure_origin_consent(std::unique_ptr<OriginConsent> consent);
OriginConsent* origin_consent();

// Wraps a route handler: a request whose Origin is not allowed gets 403
// {"error": "来源未获授权: {origin}"} and one WARNING line, before the handler
// (and so before the desktop lock) runs.
net::Handler with_origin_consent(net::Handler handler);

// Wraps a route that only the service's own pages and local programs may use
// (the simulated desktop's controls): any other origin gets 403 at once.
net::Handler with_own_origin_only(net::Handler handler);

// The status page's list of the origins that may drive the API, as HTML.
std::string origin_listing_html();

}  // namespace qp::service
