#include "delivery/sendTrace.h"


namespace qp::delivery {
namespace {
thread_local SendTrace* t_current = nullptr;
}

SendTrace::SendTrace() : start_(std::chrono::steady_clock::now()) {}

std::chrono::milliseconds SendTrace::elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

void SendTrace::step(std::string name, std::string outcome, int item, std::string kind, std::string error) {
    // Taken before the lock, so waiting for the mutex does not shift the recorded time.
    const auto at = elapsed();
    std::lock_guard lk(m_);
    steps_.push_back({std::move(name), std::move(outcome), item, std::move(kind), at, std::move(error)});
}

std::vector<SendStep> SendTrace::steps() const {
    std::lock_guard lk(m_);
    return steps_;
}

int SendTrace::next_item() {
    std::lock_guard lk(m_);
    ++pasted_;
    // The count advances even while a fixed number is set: after 1 and 2, set_item(7) yields 7,
    // and set_item(0) then resumes at 4.
    return fixed_item_ ? fixed_item_ : pasted_;
}

void SendTrace::set_item(int n) {
    std::lock_guard lk(m_);
    fixed_item_ = n;
}

void SendTrace::set_client_window(std::uint64_t handle) {
    std::lock_guard lk(m_);
    client_window_ = handle;
}

std::optional<std::uint64_t> SendTrace::client_window() const {
    std::lock_guard lk(m_);
    return client_window_;
}

SendTrace* current_trace() { return t_current; }

// Scopes may nest if they end in reverse order on the same thread; the trace must outlive its
// scope.
TraceScope::TraceScope(SendTrace& t) : previous_(t_current) { t_current = &t; }
TraceScope::~TraceScope() { t_current = previous_; }

void trace_step(std::string name, std::string outcome) {
    if (t_current) t_current->step(std::move(name), std::move(outcome));
}

void trace_item_failed(std::string kind, std::string error) {
    if (!t_current) return;
    const int item = t_current->next_item();
    t_current->step("paste", "failed", item, std::move(kind), std::move(error));
}

}  // namespace qp::delivery
