#include "platform/sim/simPresence.h"

#include <algorithm>
#include <cstdlib>

namespace qp::platform::sim {
namespace {

// Value of ES_CONTINUOUS. It also serves as the state a thread has before its first call.
constexpr std::uint32_t kContinuous = 0x80000000u;
constexpr std::uint32_t kAwakeBits = 0x00000003u;  // system | display required

// Parsing runs with exceptions off, so malformed text gives a discarded value. That, an unset
// variable and JSON that is not an object all end as an empty object, which lets callers use
// contains() and value() without checks.
nlohmann::json scene_from_environment() {
    nlohmann::json scene = nlohmann::json::object();
    if (const char* s = std::getenv("QUILLPOST_SIM_SCENE")) scene = nlohmann::json::parse(s, nullptr, false);
    return scene.is_object() ? scene : nlohmann::json::object();
}

}  // namespace

// --- journal --------------------------------------------------------------

PresenceJournal::PresenceJournal(const std::string& path) {
    // With an empty path the file stays closed and events are kept in memory only. Append mode
    // keeps the lines of earlier runs.
    if (!path.empty()) file_.open(path, std::ios::app | std::ios::binary);
}

void PresenceJournal::add(nlohmann::ordered_json event) {
    std::lock_guard lk(m_);
    if (file_.is_open()) {
        file_ << event.dump() << '\n';
        file_.flush();  // the process may end at once after this event
    }
    // Must follow the file write, because the move empties the event.
    events_.push_back(std::move(event));
}

nlohmann::ordered_json PresenceJournal::events() const {
    std::lock_guard lk(m_);
    return nlohmann::ordered_json(events_);
}

std::shared_ptr<PresenceJournal> shared_presence_journal() {
    // Initialised once, on the first call, so the presence and its icons write to one journal and
    // a later change of the environment variable has no effect.
    static const auto journal =
        std::make_shared<PresenceJournal>(scene_from_environment().value("presence_journal", std::string()));
    return journal;
}

// --- tray -----------------------------------------------------------------

SimTrayIcon::SimTrayIcon(std::string identifier, std::shared_ptr<PresenceJournal> journal)
    : identifier_(std::move(identifier)), journal_(std::move(journal)) {
    journal_->add({{"tray", "create"}, {"identifier", identifier_}});
}

void SimTrayIcon::set_picture(TrayPicture picture) {
    // The size check relies on both sides being positive. Width is widened first, so the product
    // is formed in size_t: a 16 x 16 picture needs exactly 16 * 16 * 4 = 1024 bytes.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
        throw PresenceError("tray picture has no pixels or the wrong size");
    std::lock_guard lk(m_);
    picture_ = std::move(picture);
}

void SimTrayIcon::set_title(const std::string& utf8) {
    std::lock_guard lk(m_);
    title_ = utf8;
}

void SimTrayIcon::set_menu(std::vector<MenuEntry> entries) {
    std::lock_guard lk(m_);
    menu_ = std::move(entries);
}

// Blocks the calling thread until stop(). Clicks are handled here one at a time, in the order
// choose() queued them.
void SimTrayIcon::run() {
    std::unique_lock lk(m_);
    // A stop() that came before run() still counts: the loop is not entered and no "run" event is
    // written.
    if (state_ == "stopped") return;
    if (!picture_) throw PresenceError("tray icon has no picture");
    state_ = "running";
    journal_->add({{"tray", "run"}, {"identifier", identifier_}, {"title", title_}});
    for (;;) {
        cv_.wait(lk, [&] { return state_ != "running" || !clicks_.empty(); });
        if (state_ != "running") return;
        const std::string entry = clicks_.front();
        clicks_.pop_front();
        Action action;
        // There is no break, so of two entries with the same text the later one's action runs. If
        // the menu was replaced after the click was queued, no entry may match; the click is then
        // journalled but nothing runs.
        for (const auto& e : menu_)
            if (e.text == entry) action = e.action;
        journal_->add({{"tray", "click"}, {"identifier", identifier_}, {"entry", entry}});
        // The mutex is not recursive, and an action may call stop(), set_title() or set_menu() on
        // this icon; holding the lock here would deadlock. After a stop() from an action, the next
        // wait returns at once and the loop ends.
        lk.unlock();
        if (action) {
            try {
                action(*this, entry);
            } catch (const std::exception& e) {
                journal_->add({{"tray", "action_failed"}, {"entry", entry}, {"error", e.what()}});
            }
        }
        lk.lock();
    }
}

void SimTrayIcon::stop() {
    {
        std::lock_guard lk(m_);
        ++stop_calls_;
        state_ = "stopped";
        // Clicks still waiting are dropped, so their actions do not run after the stop.
        clicks_.clear();
    }
    journal_->add({{"tray", "stop"}, {"identifier", identifier_}});
    cv_.notify_all();
}

bool SimTrayIcon::show_balloon(const std::string& title, const std::string& text, bool warning) {
    {
        std::lock_guard lk(m_);
        if (state_ != "running") return false;
        balloons_.push_back({{"title", title}, {"text", text}, {"warning", warning}});
    }
    journal_->add({{"tray", "balloon"}, {"identifier", identifier_}, {"title", title}, {"text", text},
                   {"warning", warning}});
    return true;
}

// Answers 202 because the click is only queued; its action runs later on the thread in run(), and
// a failure there shows up in the journal, not in this answer.
ApiAnswer SimTrayIcon::choose(const std::string& entry) {
    {
        std::lock_guard lk(m_);
        if (state_ != "running") return {409, {{"error", "托盘图标未在运行: " + identifier_}}};
        const bool known = std::any_of(menu_.begin(), menu_.end(), [&](const MenuEntry& e) { return e.text == entry; });
        if (!known) return {404, {{"error", "托盘菜单没有此项: " + entry}}};
        clicks_.push_back(entry);
    }
    cv_.notify_all();
    return {202, {{"queued", entry}}};
}

nlohmann::ordered_json SimTrayIcon::state() const {
    std::lock_guard lk(m_);
    nlohmann::ordered_json menu = nlohmann::ordered_json::array();
    for (const auto& e : menu_) menu.push_back(e.text);
    nlohmann::ordered_json picture = nullptr;
    if (picture_) picture = {{"width", picture_->width}, {"height", picture_->height}};
    return {{"identifier", identifier_}, {"title", title_}, {"picture", picture},
            {"menu", menu}, {"state", state_}, {"stop_calls", stop_calls_}, {"balloons", balloons_}};
}

// --- presence -------------------------------------------------------------

SimPresence::SimPresence() {
    const nlohmann::json scene = scene_from_environment();
    journal_ = shared_presence_journal();
    // true means "present", false "absent" and the string "error" makes console calls throw. Other
    // values leave the default.
    if (scene.contains("console")) {
        const auto& c = scene["console"];
        if (c.is_boolean()) console_ = c.get<bool>() ? "present" : "absent";
        else if (c == "error") console_ = "error";
    }
    if (scene.contains("console_mode") && scene["console_mode"].is_number_unsigned())
        console_mode_ = scene["console_mode"].get<std::uint32_t>();
}

// State is kept per calling thread. A first call with 0x80000003 returns 0x80000000; a following
// 0x80000000 returns 0x80000003 and ends that thread's request.
std::uint32_t SimPresence::set_thread_execution_state(std::uint32_t flags) {
    std::uint32_t previous;
    {
        std::lock_guard lk(m_);
        auto [it, fresh] = thread_states_.try_emplace(std::this_thread::get_id(), kContinuous);
        previous = it->second;
        // With ES_CONTINUOUS the flags stay until the next continuous call;
        // without it they only reset the idle timers once.
        if (flags & kContinuous) it->second = flags;
        execution_state_calls_.push_back(flags);
    }
    journal_->add({{"call", "SetThreadExecutionState"}, {"flags", flags}});
    return previous;
}

// Throws for a failing console; returns false and leaves mode untouched when there is none.
bool SimPresence::get_stdin_console_mode(std::uint32_t& mode) {
    std::lock_guard lk(m_);
    if (console_ == "error") throw PresenceError("simulated console failure");
    if (console_ == "absent") return false;
    mode = console_mode_;
    return true;
}

bool SimPresence::set_stdin_console_mode(std::uint32_t mode) {
    {
        std::lock_guard lk(m_);
        if (console_ == "error") throw PresenceError("simulated console failure");
        if (console_ == "absent") return false;
        console_mode_ = mode;
        console_writes_.push_back(mode);
    }
    journal_->add({{"call", "SetConsoleMode"}, {"mode", mode}});
    return true;
}

std::shared_ptr<TrayIcon> SimPresence::make_tray_icon(const std::string& identifier) {
    auto icon = std::make_shared<SimTrayIcon>(identifier, journal_);
    std::lock_guard lk(m_);
    // Shared ownership keeps the icon visible in state() after the caller has let go of it.
    trays_.push_back(icon);
    return icon;
}

void SimPresence::open_in_browser(const std::string& url) {
    {
        std::lock_guard lk(m_);
        opened_urls_.push_back(url);
    }
    journal_->add({{"call", "open"}, {"url", url}});
}

std::optional<bool> SimPresence::ask(const std::string& title, const std::string& text, const std::string& yes_text,
                                     const std::string& no_text, std::chrono::milliseconds limit,
                                     const std::function<void()>& shown) {
    int id;
    {
        std::lock_guard lk(m_);
        id = next_question_++;
        questions_.push_back({id, title, text, yes_text, no_text, "open"});
    }
    journal_->add({{"question", "show"}, {"id", id}, {"title", title}, {"text", text}});
    // Called without the lock, so the callback may itself answer the question. Such an early
    // answer is not lost, since the wait checks the state before sleeping.
    if (shown) shown();
    std::unique_lock lk(m_);
    // Looks the question up by id each time, because another ask() may grow the vector during the
    // wait and invalidate references. The unchecked dereference relies on questions not being
    // erased.
    const auto find = [&]() -> Question& {
        return *std::find_if(questions_.begin(), questions_.end(), [&](const Question& q) { return q.id == id; });
    };
    const bool answered = answered_.wait_for(lk, limit, [&] { return find().state != "open"; });
    Question& q = find();
    // Set under the lock, so an answer arriving later finds the question closed and gets 409.
    if (!answered) q.state = "timed_out";
    const std::string state = q.state;
    lk.unlock();
    journal_->add({{"question", state}, {"id", id}});
    if (state == "timed_out") return std::nullopt;
    return state == "yes";
}

ApiAnswer SimPresence::answer_question(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("answer") || !body["answer"].is_boolean())
        return {400, {{"error", "缺少回答 answer (true | false)"}}};
    const bool yes = body["answer"].get<bool>();
    {
        std::lock_guard lk(m_);
        auto it = questions_.end();
        if (body.contains("id") && body["id"].is_number_integer()) {
            const int id = body["id"].get<int>();
            it = std::find_if(questions_.begin(), questions_.end(), [&](const Question& q) { return q.id == id; });
        } else {
            // Without an integer id the oldest open question is answered, as questions are
            // appended in order.
            it = std::find_if(questions_.begin(), questions_.end(), [](const Question& q) { return q.state == "open"; });
        }
        if (it == questions_.end()) return {404, {{"error", "没有这个询问框"}}};
        if (it->state != "open") return {409, {{"error", "询问框已关闭: " + it->state}}};
        it->state = yes ? "yes" : "no";
    }
    // Several ask() calls can wait on this one condition, each for its own question; waking just
    // one could wake the wrong one.
    answered_.notify_all();
    return {200, {{"answered", yes}}};
}

nlohmann::ordered_json SimPresence::state() const {
    std::lock_guard lk(m_);
    bool awake = false;
    // One thread with the continuous flag and either awake bit is enough: 0x80000001 counts,
    // 0x80000000 does not.
    for (const auto& [thread, flags] : thread_states_)
        if ((flags & kContinuous) && (flags & kAwakeBits)) awake = true;
    nlohmann::ordered_json trays = nlohmann::ordered_json::array();
    for (const auto& t : trays_) trays.push_back(t->state());
    nlohmann::ordered_json console = nullptr;
    if (console_ == "present") console = {{"mode", console_mode_}, {"writes", console_writes_}};
    nlohmann::ordered_json questions = nlohmann::ordered_json::array();
    for (const auto& q : questions_)
        questions.push_back({{"id", q.id}, {"title", q.title}, {"text", q.text}, {"yes", q.yes_text},
                             {"no", q.no_text}, {"state", q.state}});
    return {{"execution_state_calls", execution_state_calls_},
            {"keeps_awake", awake},
            {"console", console},
            {"opened_urls", opened_urls_},
            {"trays", trays},
            {"questions", questions},
            {"journal", journal_->events()}};
}

ApiAnswer SimPresence::choose_tray_entry(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("entry") || !body["entry"].is_string())
        return {400, {{"error", "缺少菜单项 entry"}}};
    const std::string entry = body["entry"].get<std::string>();
    const std::string id = body.value("identifier", std::string());
    std::shared_ptr<SimTrayIcon> target;
    {
        std::lock_guard lk(m_);
        // Searches from the newest icon back. Without an identifier the newest is taken even if it
        // has stopped, and choose() then answers 409.
        for (auto it = trays_.rbegin(); it != trays_.rend(); ++it)
            if (id.empty() || (*it)->identifier() == id) { target = *it; break; }
    }
    if (!target) return {409, {{"error", "没有托盘图标"}}};
    return target->choose(entry);
}

// An empty result means the request is not handled here: another path, a presence that is not the
// simulated one, or a method that does not fit, such as GET on "tray".
std::optional<ApiAnswer> presence_api(const std::string& method, const std::string& path,
                                      const nlohmann::json& body) {
    if (path != "presence" && path != "tray" && path != "question") return std::nullopt;
    auto* sim = dynamic_cast<SimPresence*>(&presence());
    if (!sim) return std::nullopt;
    if (method == "GET" && path == "presence") return ApiAnswer{200, sim->state()};
    if (method == "POST" && path == "tray") return sim->choose_tray_entry(body);
    if (method == "POST" && path == "question") return sim->answer_question(body);
    return std::nullopt;
}

}  // namespace qp::platform::sim
