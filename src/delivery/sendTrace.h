// What one send did, step by step, as it happens: the record the send journal
// shows. (A send's refusal is not noted here: the checks return it and the
// senders carry it in their SendOutcome, sendOutcome.h.)
//
// The dispatcher makes a trace current on the request's thread for the whole
// action; the senders note their steps on it. Without a current trace (a
// building block called on its own) the helpers do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/errorCode.h"

namespace qp::delivery {

struct SendStep {
    // "desktop_wait", "desktop_check", "activate", "paste", "enter",
    // "read_by_other" (a program but the client asked for a paste; the
    // outcome is its image name), "foreground" (keys stopped: "other_window")
    std::string name;
    std::string outcome;  // "ok", "read", "not_read", "locked", "failed", "other_window", an image name
    int item = 0;         // pastes: the item's number, from 1
    std::string kind;     // pastes: "text", "image", "file"
    std::chrono::milliseconds at{0};  // since the trace began
    std::string error;    // failed pastes: why, as logged
};

class SendTrace {
public:
    SendTrace();
    void step(std::string name, std::string outcome, int item = 0, std::string kind = {}, std::string error = {});
    std::vector<SendStep> steps() const;
    std::chrono::milliseconds elapsed() const;

    // The number of the next pasted item: counted from 1 in paste order, or
    // the number a caller set for the item it sends now (a custom list's
    // position).
    int next_item();
    void set_item(int n);

    // The window the activation brought forward: a composite's keys go to it
    // alone. Unset for the single sends.
    void set_client_window(std::uint64_t handle);
    std::optional<std::uint64_t> client_window() const;

private:
    mutable std::mutex m_;
    std::chrono::steady_clock::time_point start_;
    std::vector<SendStep> steps_;
    int pasted_ = 0;
    int fixed_item_ = 0;
    std::optional<std::uint64_t> client_window_;
};

// The trace of the action running on this thread, or null.
SendTrace* current_trace();

// Makes `t` current on this thread for its lifetime.
class TraceScope {
public:
    explicit TraceScope(SendTrace& t);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    SendTrace* previous_;
};

void trace_step(std::string name, std::string outcome);
// An item that was asked for and not pasted: a "paste" step with outcome
// "failed", the item's number and the error.
void trace_item_failed(std::string kind, std::string error);

}  // namespace qp::delivery
