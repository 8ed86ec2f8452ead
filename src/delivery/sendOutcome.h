// What a send action reports to the dispatcher: whether anything left for the
// chat, and what was asked for and not pasted.
//
//   nothing sent: the caller gets 400 — "没有可发送的内容" when nothing usable
//     was given, else "执行操作失败: {error}" with the error already logged.
//     Nothing was typed, so the caller may simply try again.
//   sent: the usual success answer; a composite adds `failed`, one entry per
//     item it tried and could not paste, in request order.
#pragma once

#include <string>
#include <vector>

namespace qp::delivery {

inline constexpr const char* NOTHING_TO_SEND = "没有可发送的内容";
inline constexpr const char* ACTION_FAILED_PREFIX = "执行操作失败: ";

struct FailedItem {
    std::string item;   // "text", "imgList[1]", "urlList[0]", "customizeMessageList[2]"
    std::string error;  // as logged
};

struct SendOutcome {
    bool sent = false;
    std::string error;  // nothing sent: why; empty when nothing usable was given
    std::vector<FailedItem> failed;

    static SendOutcome done() { return {true, {}, {}}; }
    static SendOutcome nothing(std::string why = {}) { return {false, std::move(why), {}}; }

    // Nothing sent: the error the caller is answered with.
    std::string answer_error() const {
        return error.empty() ? std::string(NOTHING_TO_SEND) : ACTION_FAILED_PREFIX + error;
    }
    // Nothing sent: the item's error in a composite's `failed` list.
    std::string item_error() const { return error.empty() ? std::string(NOTHING_TO_SEND) : error; }
};

}  // namespace qp::delivery
