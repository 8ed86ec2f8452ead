// The waits of a send, by the pace in use (platform/pace.h). Fixed pace: the
// built-in pauses through the sleeper. Events pace: the event each pause
// stands for, at most the pause plus 2 s; an event that does not come leaves
// the decision to the checks that follow (the foreground check before every
// chord, the client's read of each paste), so the answers stay those of the
// fixed pace.
#pragma once

namespace qp::delivery {

// Before a send types. Fixed: "⏳ 等待{s}秒确保焦点就绪..." (when `announce`)
// and the pause. Events: the client in front with a focus window on its
// thread (keyTarget.h), announced as such. Never throws.
void await_focus(double pause_s, bool announce);

// A pause only the fixed pace takes: between a clipboard write and its
// read-back or its Ctrl+V, and after a Ctrl+V, whose read by the client is
// awaited next anyway.
void fixed_pace_pause(double pause_s);

// Between the two Enters of a composite. Fixed: the pause. Events: a message
// round-trip through the client window's thread. False when that thread did
// not answer in time (a WARNING says so): the second Enter is then left out.
// Never throws.
bool await_enter_taken(double pause_s);

}  // namespace qp::delivery
