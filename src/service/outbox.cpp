#include "service/outbox.h"

#include "logging/logConfig.h"

namespace qp::service {
namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A send that ends without its turn, with the answer it gets.
struct Ending {
    OutboxEntry entry;
    std::optional<net::HttpResponse> answer;  // nothing: expired
};

}  // namespace

Outbox::Outbox(Hooks hooks) : hooks_(std::move(hooks)) {
    thread_ = std::thread([this] { dispatch(); });
    watcher_ = std::thread([this] { watch(); });
}

Outbox::~Outbox() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (watcher_.joinable()) watcher_.join();
}

void Outbox::add(OutboxEntry e) {
    {
        std::lock_guard lk(m_);
        insert(std::move(e));
    }
    cv_.notify_all();
}

void Outbox::insert(OutboxEntry e) {
    // In acceptance order: a send whose downloads took a while comes in
    // after later ones, but goes before those that have not started.
    auto at = queue_.end();
    while (at != queue_.begin() && std::prev(at)->record->seq() > e.record->seq()) --at;
    queue_.insert(at, std::move(e));
}

void Outbox::prepare(OutboxEntry e) {
    try {
        hooks_.prepare(e);
    } catch (const std::exception& ex) {
        log::error(std::string("准备发送时发生未知错误: ") + ex.what());
        e.record->answer(net::error_response(500, net::ErrorCode::internal_error, "服务器内部错误"));
    }
    {
        std::lock_guard lk(m_);
        --preparing_;
        if (e.step && !e.record->ended()) {
            e.prepared = true;
            insert(std::move(e));
        }
    }
    cv_.notify_all();
}

void Outbox::nudge() { cv_.notify_all(); }

void Outbox::stop() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    watcher_cv_.notify_all();
}

std::size_t Outbox::size() const {
    std::lock_guard lk(m_);
    return queue_.size();
}

void Outbox::sweep(std::unique_lock<std::mutex>& lk, const std::optional<net::HttpResponse>& closed) {
    const auto now = std::chrono::steady_clock::now();
    const auto wall = now_ms();
    std::vector<Ending> endings;
    for (auto it = queue_.begin(); it != queue_.end();) {
        OutboxEntry& e = *it;
        std::optional<net::HttpResponse> answer;
        bool ends = false;
        if (!e.record->async()) {
            if (e.gone && e.gone->load()) {
                log::info("调用方已断开，取消发送");
                answer = net::error_response(503, net::ErrorCode::caller_gone, "调用方已断开，取消发送");
            } else if (closed) {
                answer = closed;
            } else if (now >= e.wait_until) {
                log::warning("等待桌面超过" + std::to_string(hooks_.desktop_wait.count() / 1000) + "秒，操作未执行");
                answer = net::error_response(503, net::ErrorCode::desktop_busy, "桌面忙，请稍后重试");
            }
            ends = answer.has_value();
        } else if (const auto exp = e.record->expires_ms(); exp && wall >= *exp) {
            ends = true;
        }
        if (!ends) {
            ++it;
            continue;
        }
        endings.push_back({std::move(e), std::move(answer)});
        it = queue_.erase(it);
    }
    if (endings.empty()) return;
    lk.unlock();
    for (auto& end : endings) {
        if (!end.answer) {
            end.entry.record->expire();
            continue;
        }
        auto r = end.entry.record->answer(std::move(*end.answer));
        if (end.entry.reply) end.entry.reply->complete(std::move(r));
    }
    lk.lock();
}

std::optional<OutboxEntry> Outbox::next(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point& wake) {
    bool any_async = false;
    for (const auto& e : queue_) any_async |= e.record->async();
    // Asked without the lock: they look at the desktop, which takes a while.
    lk.unlock();
    const std::optional<net::HttpResponse> closed = hooks_.closed ? hooks_.closed() : std::nullopt;
    const bool ready = any_async && !closed && hooks_.client_ready && hooks_.client_ready();
    lk.lock();
    sweep(lk, closed);

    const auto now = std::chrono::steady_clock::now();
    const auto wall = now_ms();
    for (auto it = queue_.begin(); it != queue_.end();) {
        const bool downloads = it->record->async() && ready && !it->prepared && hooks_.needs_downloads &&
                               hooks_.prepare && hooks_.needs_downloads(*it);
        if (downloads) {
            // Its turn: the downloads start beside the queue; it comes back ready.
            if (preparing_ >= hooks_.max_preparing) {
                ++it;
                continue;
            }
            auto held = std::make_shared<OutboxEntry>(std::move(*it));
            it = queue_.erase(it);
            ++preparing_;
            try {
                preparers_.run([this, held] { prepare(std::move(*held)); });
            } catch (const std::exception& ex) {
                // No thread: it downloads on this one, in its turn.
                --preparing_;
                log::warning(std::string("无法启动下载线程: ") + ex.what());
                held->prepared = true;
                return std::move(*held);
            }
            continue;
        }
        if (!it->record->async() || ready) {
            OutboxEntry picked = std::move(*it);
            queue_.erase(it);
            return picked;
        }
        if (const auto exp = it->record->expires_ms())
            wake = std::min(wake, now + std::chrono::milliseconds(std::max<std::int64_t>(0, *exp - wall)));
        wake = std::min(wake, now + hooks_.poll);
        ++it;
    }
    return std::nullopt;
}

// While the dispatcher runs a send, the sends behind it that end without
// their turn are answered at once, not when the send in progress is over.
void Outbox::watch() {
    std::unique_lock lk(m_);
    while (!stopping_) {
        watcher_cv_.wait_for(lk, std::min<std::chrono::milliseconds>(hooks_.poll, std::chrono::milliseconds(100)));
        if (stopping_) break;
        lk.unlock();
        const std::optional<net::HttpResponse> closed = hooks_.closed ? hooks_.closed() : std::nullopt;
        lk.lock();
        sweep(lk, closed);
    }
}

void Outbox::dispatch() {
    std::unique_lock lk(m_);
    while (!stopping_) {
        auto wake = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        auto entry = next(lk, wake);
        if (stopping_ && entry) {
            // Not started: a synchronous send is told, an asynchronous one
            // stays queued in the store for the next start.
            queue_.push_front(std::move(*entry));
            break;
        }
        if (!entry) {
            cv_.wait_until(lk, wake);
            continue;
        }
        lk.unlock();
        try {
            hooks_.run(*entry);
        } catch (const std::exception& e) {
            log::error(std::string("发送时发生未知错误: ") + e.what());
            auto r = entry->record->answer(net::error_response(500, net::ErrorCode::internal_error, "服务器内部错误"));
            if (entry->reply) entry->reply->complete(std::move(r));
        }
        lk.lock();
    }
    // Synchronous sends still waiting are answered; asynchronous ones stay queued.
    std::deque<OutboxEntry> left;
    left.swap(queue_);
    lk.unlock();
    for (auto& e : left) {
        if (e.record->async()) continue;
        auto answer = hooks_.closed ? hooks_.closed() : std::nullopt;
        auto r = e.record->answer(answer ? *answer : net::error_response(503, net::ErrorCode::stopping, "服务正在退出"));
        if (e.reply) e.reply->complete(std::move(r));
    }
}

platform::ProcessSlot<std::unique_ptr<Outbox>>& outbox_slot() {
    static platform::ProcessSlot<std::unique_ptr<Outbox>> slot("the outbox");
    return slot;
}

Outbox* outbox() { return outbox_slot().is_set() ? outbox_slot().get().get() : nullptr; }

}  // namespace qp::service
