#include "service/readiness.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/logConfig.h"
#include "platform/desktopLock.h"
#include "platform/settings.h"
#include "service/outbox.h"
#include "service/timeText.h"

namespace qp::service {
namespace {
using SteadyClock = std::chrono::steady_clock;

// At most one look at the windows this often. Tests on Linux may shorten it.
std::chrono::milliseconds look_interval() {
    static const std::chrono::milliseconds every =
        platform::test_time_setting("QUILLPOST_CLIENT_LOOK_MS").value_or(std::chrono::seconds(1));
    return every;
}

// Tests on Linux may shorten the busy limit.
std::chrono::milliseconds busy_after() {
    static const std::chrono::milliseconds limit =
        platform::test_time_setting("QUILLPOST_BUSY_AFTER_MS").value_or(std::chrono::milliseconds(BUSY_AFTER));
    return limit;
}

// Milliseconds since the epoch of the last successful send; 0: none yet.
std::atomic<std::int64_t> g_last_sent_ms{0};

ClientReadiness compose(const wecom::ClientFacts& facts) {
    ClientReadiness r;
    r.facts = facts;
    const auto held = platform::desktop_lock().held_since();
    r.state = client_state(facts, held && SteadyClock::now() - *held > busy_after());
    r.can_send = can_send_now(r.state, facts);
    r.last_sent_at = last_sent_at();
    if (auto* box = outbox()) r.queue = box->size();
    return r;
}

class Probe {
public:
    void ask(std::function<void(const ClientReadiness&)> answer) {
        std::unique_lock lk(m_);
        if (facts_ && SteadyClock::now() - looked_at_ < look_interval()) {
            const auto facts = *facts_;
            lk.unlock();
            answer(compose(facts));
            return;
        }
        waiting_.push_back(std::move(answer));
        if (!started_) {
            started_ = true;
            // Never joined: it ends with the process, like the other
            // service threads, and holds nothing an exit would need.
            std::thread([this] { run(); }).detach();
        }
        cv_.notify_one();
    }

    std::optional<ClientReadiness> fresh() {
        std::unique_lock lk(m_);
        if (!facts_ || SteadyClock::now() - looked_at_ >= look_interval()) return std::nullopt;
        const auto facts = *facts_;
        lk.unlock();
        return compose(facts);
    }

    ClientReadiness last() {
        std::lock_guard lk(m_);
        return compose(facts_.value_or(wecom::ClientFacts{}));
    }

private:
    void run() {
        for (;;) {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return !waiting_.empty(); });
            // At most one look a second, however many ask.
            if (facts_) cv_.wait_until(lk, looked_at_ + look_interval(), [] { return false; });
            const auto started = SteadyClock::now();
            lk.unlock();
            const auto facts = wecom::look_at_client();
            lk.lock();
            facts_ = facts;
            looked_at_ = started;
            auto answers = std::move(waiting_);
            waiting_.clear();
            lk.unlock();
            const ClientReadiness r = compose(facts);
            for (auto& a : answers) {
                try {
                    a(r);
                } catch (const std::exception& e) {
                    log::warning(std::string("就绪状态答复失败: ") + e.what());
                }
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::optional<wecom::ClientFacts> facts_;
    SteadyClock::time_point looked_at_{};
    std::vector<std::function<void(const ClientReadiness&)>> waiting_;
    bool started_ = false;
};

Probe& probe() {
    static Probe* p = new Probe;  // never destroyed: its thread may still look at exit
    return *p;
}

}  // namespace

std::string_view client_state_name(ClientState s) {
    switch (s) {
        case ClientState::ready: return "ready";
        case ClientState::not_running: return "not_running";
        case ClientState::hidden: return "hidden";
        case ClientState::hung: return "hung";
        case ClientState::locked: return "locked";
        case ClientState::secure_desktop: return "secure_desktop";
        case ClientState::busy: return "busy";
    }
    return "not_running";
}

ClientState client_state(const wecom::ClientFacts& f, bool desktop_held_too_long) {
    if (!f.process) return ClientState::not_running;
    if (f.locked) return ClientState::locked;
    if (f.secure_desktop) return ClientState::secure_desktop;
    if (f.hung) return ClientState::hung;
    if (!f.window) return ClientState::hidden;
    if (desktop_held_too_long) return ClientState::busy;
    return ClientState::ready;
}

bool can_send_now(ClientState state, const wecom::ClientFacts& f) {
    return state == ClientState::ready || (state == ClientState::hidden && f.tray_window);
}

void with_client_readiness(std::function<void(const ClientReadiness&)> answer) { probe().ask(std::move(answer)); }

ClientReadiness client_readiness() {
    auto done = std::make_shared<std::promise<ClientReadiness>>();
    auto result = done->get_future();
    with_client_readiness([done](const ClientReadiness& r) { done->set_value(r); });
    return result.get();
}

ClientReadiness last_client_readiness() { return probe().last(); }

std::optional<ClientReadiness> fresh_client_readiness() { return probe().fresh(); }

nlohmann::ordered_json to_json(const ClientReadiness& r) {
    return {{"state", client_state_name(r.state)},
            {"process", r.facts.process},
            {"window", r.facts.window},
            {"hung", r.facts.hung},
            {"locked", r.facts.locked},
            {"secureDesktop", r.facts.secure_desktop},
            {"lastSentAt", r.last_sent_at ? nlohmann::ordered_json(format_local_time(*r.last_sent_at))
                                          : nlohmann::ordered_json(nullptr)},
            {"queue", r.queue}};
}

void note_send_succeeded(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    g_last_sent_ms.store(std::max<std::int64_t>(ms, 1));
}

std::optional<std::chrono::system_clock::time_point> last_sent_at() {
    const auto ms = g_last_sent_ms.load();
    if (ms == 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace qp::service
