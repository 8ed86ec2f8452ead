// The outbox: one first-come queue for every accepted send, synchronous and
// asynchronous, served by one dispatcher thread that takes the desktop lock
// for each send in turn. A send waiting here holds no handler thread: its
// caller's connection waits for a deferred answer (net::DeferredAnswer).
//
// A synchronous send goes when its turn comes, as it always did (a locked
// screen is refused at once); it gives up when its caller has gone or its
// desktop wait has passed. An asynchronous send goes only while the client
// is ready for it (running with its main window, the session unlocked, no
// secure desktop) and ends `expired`, with nothing typed, once its deadline
// has passed; it stays queued (in the store) when the service stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "net/httpServer.h"
#include "net/requestThreads.h"
#include "platform/processSlot.h"
#include "service/sendJournal.h"

namespace qp::service {

struct OutboxEntry {
    std::shared_ptr<SendRecord> record;
    // Synchronous sends: the desktop step the handler made ready (its
    // downloads done), the request it refers to, the caller's connection,
    // the end of its desktop wait and where its answer goes.
    DesktopStep step;
    std::shared_ptr<const void> keep_alive;
    std::shared_ptr<std::atomic<bool>> gone;
    std::chrono::steady_clock::time_point wait_until{};
    std::shared_ptr<net::DeferredAnswer> reply;
    // Asynchronous sends: made ready (downloads done) beside the queue.
    bool prepared = false;
};

// The entry of an asynchronous send: it needs only its record.
inline OutboxEntry async_entry(std::shared_ptr<SendRecord> record) {
    OutboxEntry e;
    e.record = std::move(record);
    return e;
}

class Outbox {
public:
    struct Hooks {
        // Whether the client can take an asynchronous send now. Asked on
        // the dispatcher's thread, at most once per poll.
        std::function<bool()> client_ready;
        // Runs one send to its end and answers it (the record's answer; a
        // synchronous send's reply too): an asynchronous one from its stored
        // request (downloads first), each taking the desktop lock for its
        // desktop part.
        std::function<void(OutboxEntry&)> run;
        // Whether an asynchronous send must download before it goes, and
        // the step that does it (it fills `step`, or ends the send). Run on
        // a thread of its own once the send's turn has come, so that a slow
        // server holds up only its own send: the queue goes on meanwhile,
        // and the send comes back to its place once it is ready.
        std::function<bool(const OutboxEntry&)> needs_downloads;
        std::function<void(OutboxEntry&)> prepare;
        std::size_t max_preparing = 4;
        // Why no send may start now (the service stopping or handing over
        // to an update): the answer for waiting synchronous sends. Nothing:
        // sends may start.
        std::function<std::optional<net::HttpResponse>()> closed;
        // How often a waiting asynchronous send asks whether the client is ready.
        std::chrono::milliseconds poll{500};
        // A synchronous send's longest wait for its turn (for the log line).
        std::chrono::milliseconds desktop_wait{120'000};
    };

    explicit Outbox(Hooks hooks);
    ~Outbox();  // stops the dispatcher after the send in progress

    void add(OutboxEntry e);
    // Wakes the dispatcher (the desktop or the client may have changed).
    void nudge();
    // No send starts from now on; the one in progress finishes.
    void stop();
    std::size_t size() const;

private:
    void dispatch();
    // Answers the sends that end without their turn: synchronous ones whose
    // caller has gone or whose wait has passed (or all of them, when the
    // service is closing), asynchronous ones past their deadline. Runs on
    // the watcher while the dispatcher is busy with a send. `m_` held; it
    // is let go while the answers are given.
    void sweep(std::unique_lock<std::mutex>& lk, const std::optional<net::HttpResponse>& closed);
    // The next send that may go, or nothing; `wake` is when to look again.
    std::optional<OutboxEntry> next(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point& wake);
    void watch();
    void insert(OutboxEntry e);  // m_ held: in acceptance order
    void prepare(OutboxEntry e);  // on a thread of its own

    Hooks hooks_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<OutboxEntry> queue_;
    bool stopping_ = false;
    std::size_t preparing_ = 0;
    std::condition_variable watcher_cv_;
    // Threads for downloads, kept and reused (see net/requestThreads.h on
    // why threads are not started and ended per job on Windows).
    net::RequestThreads preparers_{2};
    std::thread thread_, watcher_;
};

// The hooks of the running service's outbox: the dispatch table's sends,
// the desktop lock, the client as it is found on the desktop.
Outbox::Hooks send_outbox_hooks();

// The outbox of the running service, set once in the main sequence (after
// the port is bound); null before that.
Outbox* outbox();
platform::ProcessSlot<std::unique_ptr<Outbox>>& outbox_slot();

}  // namespace qp::service
