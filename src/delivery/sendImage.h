// Picture delivery: a picture given as base64 text is checked, put on the
// clipboard as a CF_DIB bitmap (or, when that write fails, as the path of a
// PNG copy), pasted with Ctrl+V and, for the "sendImage" action, sent with
// Enter.
//
// Like the text sender, nothing here brings WeCom forward or takes the
// desktop lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/sendOutcome.h"

namespace qp::delivery {

inline constexpr std::size_t MIN_PICTURE_BYTES = 100;
inline constexpr const char* TEMP_PICTURE_EXTENSION = ".png";
inline constexpr double CLIPBOARD_TO_PASTE_DELAY_S = 0.3;
inline constexpr double IMAGE_FOCUS_DELAY_S = 0.5;

// The data-URI prefixes removed from a picture text, in the order tried.
// A picture's text may start with a data-URI prefix "data:image/<type>;base64,"
// of any type (letters, digits, ".", "+", "-"; the picture is decoded by its
// content, whatever the prefix names). The length of the one `text` starts
// with, blanks (U+0020) inside it skipped; 0 when there is none.
std::size_t data_uri_prefix_length(std::string_view text);

// Trims white space at both ends, removes every blank (U+0020), then removes
// every occurrence of the data-URI prefix the text starts with.
std::string clean_picture_text(std::string_view text);

// Cleans and decodes a picture text. Throws std::runtime_error with the
// message "❌ 错误：Base64字符串为空" or "⚠️ 警告：解码后字节数据可能不完整", or a
// Base64Error for undecodable text.
std::vector<std::uint8_t> picture_bytes_from_text(std::string_view text);

// Puts one picture on the clipboard and sends Ctrl+V. `value` is the picture
// text (any other JSON value fails). True once WeCom took the paste; else
// the error (as logged) goes to `error` when given, and a failure before the
// paste is noted on the running send. Never throws; presses no Enter; the
// temporary file is gone when it returns.
struct Failure;
bool base64_to_clipboard(const nlohmann::json& value, Failure* error = nullptr);

// The "sendImage" action: validates `img`, runs base64_to_clipboard and
// presses Enter when it succeeded. Only an error of that Enter reaches the
// caller.
SendOutcome auto_send_image(const nlohmann::json& request);

}  // namespace qp::delivery
