// The composite sends: they close WeCom failure windows and bring the WeCom
// main window forward before typing anything.
//
//   auto_send_message ("sendMessage"): an optional text, then the pictures of
//   `imgList`, then the downloads of `urlList`, pasted one after the other
//   into the chat input and sent together with two Enters; the clipboard is
//   emptied at the end.
//   auto_send_customize_message ("sendCustomizeMessage"): each item of
//   `customizeMessageList` sent as a message of its own through the
//   single-item actions.
//
// Both report what they sent: nothing (the first item's error, or nothing
// usable given), or sent with `failed` naming each item tried and not pasted
// ("text", "imgList[1]", "urlList[0]", "customizeMessageList[2]"). Neither
// catches errors: what a step raises reaches the dispatcher. The dispatcher
// holds the desktop lock around the whole sequence.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "delivery/sendFile.h"

namespace qp::delivery {

inline constexpr double MESSAGE_FOCUS_DELAY_S = 0.5;
inline constexpr double BETWEEN_ENTERS_DELAY_S = 0.3;

// `prepared`: the downloads made before the desktop was taken (see the
// prepare functions); without it each URL is downloaded where it is pasted.
SendOutcome auto_send_message(const nlohmann::json& request, PreparedDownloads* prepared = nullptr);
SendOutcome auto_send_customize_message(const nlohmann::json& request, PreparedDownloads* prepared = nullptr);

// A custom list's item that comes after a refused one: not tried.
inline constexpr const char* STOPPED_BEFORE_ITEM = "发送已停止，此项未发送";

// Every URL the sequence will paste, downloaded in its order: the usable
// entries of `urlList`, or the "url" items of `customizeMessageList`.
PreparedDownloads prepare_send_message(const nlohmann::json& request);
PreparedDownloads prepare_send_customize_message(const nlohmann::json& request);

// How log lines name the kind of a received JSON value: str, int, float,
// bool, dict, list or NoneType.
std::string json_type_name(const nlohmann::json& j);

// Empty or made of white space only (Unicode white space, U+3000 included).
bool is_blank(std::string_view s);

}  // namespace qp::delivery
