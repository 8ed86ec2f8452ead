// Threads for request handlers: every job runs on a thread that is its own
// for as long as the job runs, but threads are kept and reused instead of
// started and ended per request. On Windows the threading runtime the build
// links (winpthreads) can leave a new thread spinning forever on its first
// thread-local access while other threads end; with reused threads, ending
// threads are rare.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace qp::net {

class RequestThreads {
public:
    // At most `keep_idle` threads wait for work; a thread that finds that
    // many already waiting ends instead.
    explicit RequestThreads(std::size_t keep_idle = 8);
    // Waiting threads end; running jobs run to their end on their threads.
    ~RequestThreads();
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    // Starts `job` at once on a waiting thread, or on a new one when every
    // thread is busy. Never queues a job behind another. Throws (and the job
    // is dropped, never run later) when a thread is needed and cannot start.
    void run(std::function<void()> job);

    // How a new thread is started: by default a detached std::thread. Tests
    // make it fail. Set before the first run().
    void set_starter(std::function<void(std::function<void()>)> start);

    std::size_t threads_started() const;
    std::size_t threads_waiting() const;
    // Threads started and not yet ended (busy, waiting, or on their way out).
    std::size_t threads_alive() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qp::net
