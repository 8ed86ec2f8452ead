#include "net/requestThreads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qp::net {

struct RequestThreads::State {
    std::mutex mu;
    std::condition_variable cv;
    using Job = std::shared_ptr<std::function<void()>>;
    std::deque<Job> jobs;  // handed over, not yet taken
    std::size_t waiting = 0;                 // threads blocked in the wait below
    std::size_t started = 0;
    std::size_t ended = 0;
    std::size_t keep_idle = 8;
    bool stopping = false;
    std::function<void(std::function<void()>)> start;  // empty: std::thread

    // Each thread takes one job per wake-up, and run() only counts on waiting
    // threads while there are at least as many as jobs, so a job never waits
    // for another job to end. A thread ends only when nothing is left to take.
    static void work(std::shared_ptr<State> s) {
        std::unique_lock lk(s->mu);
        for (;;) {
            if (s->jobs.empty() && s->waiting >= s->keep_idle) {
                ++s->ended;
                return;
            }
            ++s->waiting;
            s->cv.wait(lk, [&] { return !s->jobs.empty() || s->stopping; });
            --s->waiting;
            if (s->jobs.empty()) {  // stopping
                ++s->ended;
                return;
            }
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            lk.unlock();
            (*job)();
            job.reset();  // what the job holds goes before the next wait
            lk.lock();
        }
    }
};

RequestThreads::RequestThreads(std::size_t keep_idle) : state_(std::make_shared<State>()) {
    state_->keep_idle = keep_idle;
}

RequestThreads::~RequestThreads() {
    {
        std::lock_guard lk(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
}

void RequestThreads::run(std::function<void()> job) {
    auto entry = std::make_shared<std::function<void()>>(std::move(job));
    std::unique_lock lk(state_->mu);
    state_->jobs.push_back(entry);
    if (state_->waiting >= state_->jobs.size()) {
        lk.unlock();
        state_->cv.notify_one();
        return;
    }
    ++state_->started;
    lk.unlock();
    try {
        if (state_->start) state_->start([s = state_] { State::work(s); });
        else std::thread(&State::work, state_).detach();
    } catch (...) {
        // No thread for it: unless a thread that came free took it, the job
        // must not stay behind for some later wake-up.
        lk.lock();
        --state_->started;
        for (auto it = state_->jobs.begin(); it != state_->jobs.end(); ++it)
            if (*it == entry) {
                state_->jobs.erase(it);
                throw;
            }
    }
}

void RequestThreads::set_starter(std::function<void(std::function<void()>)> start) {
    std::lock_guard lk(state_->mu);
    state_->start = std::move(start);
}

std::size_t RequestThreads::threads_started() const {
    std::lock_guard lk(state_->mu);
    return state_->started;
}

std::size_t RequestThreads::threads_waiting() const {
    std::lock_guard lk(state_->mu);
    return state_->waiting;
}

std::size_t RequestThreads::threads_alive() const {
    std::lock_guard lk(state_->mu);
    return state_->started - state_->ended;
}

}  // namespace qp::net
