// The simulated presence: records every execution-state call, keeps a console
// mode for the standard input handle, records opened URLs and keeps the tray
// icons with their menus. A test reads it all through GET /sim/presence and
// chooses a tray menu entry with POST /sim/tray {"entry": "..."}; the entry's
// action then runs on the tray's own thread, as a click would. Question boxes
// stay open (listed under "questions") until POST /sim/question
// {"id": n, "answer": true | false} answers one, or until their time is up.
//
// Scene keys read from QUILLPOST_SIM_SCENE at creation:
//   "console":           true (default) | false (no console: the mode cannot
//                        be read) | "error" (the console calls throw)
//   "console_mode":      the standard input's starting mode (default 0x1F7)
//   "presence_journal":  a file that gets one JSON line per recorded event
//                        (message boxes of the simulated desktop included), so
//                        a test can read what happened after the process ended
#pragma once

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/presence.h"
#include "platform/sim/simDesktop.h"

namespace qp::platform::sim {

// Thread-safe record of what happened, optionally mirrored to a file.
class PresenceJournal {
public:
    explicit PresenceJournal(const std::string& path);
    void add(nlohmann::ordered_json event);
    nlohmann::ordered_json events() const;

private:
    mutable std::mutex m_;
    std::vector<nlohmann::ordered_json> events_;
    std::ofstream file_;
};

// The one journal of this process, at the scene's "presence_journal" path.
// The simulated desktop adds its message boxes to it too, so a test reads
// the boxes of a process that has already ended.
std::shared_ptr<PresenceJournal> shared_presence_journal();

class SimTrayIcon final : public TrayIcon {
public:
    SimTrayIcon(std::string identifier, std::shared_ptr<PresenceJournal> journal);
    std::string identifier() const override { return identifier_; }
    void set_picture(TrayPicture picture) override;
    void set_title(const std::string& utf8) override;
    void set_menu(std::vector<MenuEntry> entries) override;
    void run() override;
    void stop() override;
    bool show_balloon(const std::string& title, const std::string& text, bool warning) override;

    // Queues a click on the entry for the tray thread. 202 when queued, 404
    // for an unknown entry, 409 when the icon's loop is not running.
    ApiAnswer choose(const std::string& entry);
    nlohmann::ordered_json state() const;

private:
    const std::string identifier_;
    std::shared_ptr<PresenceJournal> journal_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::optional<TrayPicture> picture_;
    std::string title_;
    std::vector<MenuEntry> menu_;
    std::deque<std::string> clicks_;
    nlohmann::ordered_json balloons_ = nlohmann::ordered_json::array();
    std::string state_ = "created";  // created | running | stopped
    int stop_calls_ = 0;
};

class SimPresence final : public Presence {
public:
    SimPresence();
    std::uint32_t set_thread_execution_state(std::uint32_t flags) override;
    bool get_stdin_console_mode(std::uint32_t& mode) override;
    bool set_stdin_console_mode(std::uint32_t mode) override;
    std::shared_ptr<TrayIcon> make_tray_icon(const std::string& identifier) override;
    void open_in_browser(const std::string& url) override;
    std::optional<bool> ask(const std::string& title, const std::string& text, const std::string& yes_text,
                            const std::string& no_text, std::chrono::milliseconds limit,
                            const std::function<void()>& shown = {}) override;

    nlohmann::ordered_json state() const;
    ApiAnswer choose_tray_entry(const nlohmann::json& body);
    // {"id": n (default: the oldest open box), "answer": true | false}
    ApiAnswer answer_question(const nlohmann::json& body);

private:
    std::shared_ptr<PresenceJournal> journal_;
    mutable std::mutex m_;
    std::map<std::thread::id, std::uint32_t> thread_states_;
    std::vector<std::uint32_t> execution_state_calls_;
    std::string console_ = "present";  // present | absent | error
    std::uint32_t console_mode_ = 0x1F7;
    std::vector<std::uint32_t> console_writes_;
    std::vector<std::string> opened_urls_;
    std::vector<std::shared_ptr<SimTrayIcon>> trays_;
    struct Question {
        int id = 0;
        std::string title, text, yes_text, no_text;
        std::string state = "open";  // open | yes | no | timed_out
    };
    std::vector<Question> questions_;
    int next_question_ = 1;
    std::condition_variable answered_;
};

// The presence part of the /sim/ API: GET presence, POST tray, POST question. Empty when the
// path is not one of these or the presence in use is not simulated.
std::optional<ApiAnswer> presence_api(const std::string& method, const std::string& path,
                                      const nlohmann::json& body);

}  // namespace qp::platform::sim
