// What a send action reports to the dispatcher: whether anything left for the
// chat, and what was asked for and not pasted.
//
//   nothing sent: the caller gets 400 — "没有可发送的内容" when nothing usable
//     was given, else "执行操作失败: {error}" with the error already logged.
//     Nothing was typed, so the caller may simply try again.
//   sent: the usual success answer; a composite adds `failed`, one entry per
//     item it tried and could not paste, in request order.
//   refused: a check before a key stopped the send (another window in front,
//     the client not running or hung, a menu that would not close, a user
//     still typing, a paste the client did not read): nothing more was typed,
//     and when nothing was sent the caller hears the refusal's own text and
//     code. Every step that may refuse returns its refusal; the first one of
//     a send is the one its outcome carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/errorCode.h"
#include "platform/desktop.h"

namespace qp::delivery {

inline constexpr const char* NOTHING_TO_SEND = "没有可发送的内容";
inline constexpr const char* ACTION_FAILED_PREFIX = "执行操作失败: ";

// A send stopped by a check before a key: the answer's text and code.
struct Refusal {
    std::string text;
    net::ErrorCode code = net::ErrorCode::action_failed;
};

// Why one step of a send failed: the text as logged and its stable code, and
// the refusal when the step was stopped by one (then nothing more is typed).
struct Failure {
    std::string text;
    net::ErrorCode code = net::ErrorCode::action_failed;
    std::optional<Refusal> refusal = {};

    static Failure of(Refusal r) { return {r.text, r.code, std::move(r)}; }
};

// The code of an error caught while sending an item: a CodedError's own, a
// desktop call's clipboard_failed, else action_failed.
inline net::ErrorCode failure_code(const std::exception& e) {
    if (dynamic_cast<const platform::DesktopError*>(&e)) return net::ErrorCode::clipboard_failed;
    return net::code_of(e, net::ErrorCode::action_failed);
}

struct FailedItem {
    std::string item;   // "text", "imgList[1]", "urlList[0]", "customizeMessageList[2]"
    std::string error;  // as logged
    net::ErrorCode code = net::ErrorCode::action_failed;
};

struct SendOutcome {
    bool sent = false;
    std::string error;  // nothing sent: why; empty when nothing usable was given
    std::vector<FailedItem> failed;
    net::ErrorCode code = net::ErrorCode::nothing_to_send;  // nothing sent: the code of `error`
    std::optional<Refusal> refusal = {};  // the send's first refusal, if any

    static SendOutcome done() { return {true, {}, {}, net::ErrorCode::nothing_to_send}; }
    static SendOutcome nothing() { return {false, {}, {}, net::ErrorCode::nothing_to_send}; }
    static SendOutcome nothing(Failure why) {
        if (why.text.empty()) return {false, {}, {}, net::ErrorCode::nothing_to_send, std::move(why.refusal)};
        return {false, std::move(why.text), {}, why.code, std::move(why.refusal)};
    }
    static SendOutcome refused(Refusal why) { return nothing(Failure::of(std::move(why))); }

    // Nothing sent: the error the caller is answered with.
    std::string answer_error() const {
        return error.empty() ? std::string(NOTHING_TO_SEND) : ACTION_FAILED_PREFIX + error;
    }
    // Nothing sent: the item's error in a composite's `failed` list.
    std::string item_error() const { return error.empty() ? std::string(NOTHING_TO_SEND) : error; }
    // Nothing sent: the code of answer_error() and item_error().
    net::ErrorCode answer_code() const { return error.empty() ? net::ErrorCode::nothing_to_send : code; }
};

}  // namespace qp::delivery
