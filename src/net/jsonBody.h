// Request bodies and browser messages read as JSON, with a nesting limit
// and without copies of their long texts.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qp::net {

inline constexpr std::size_t kMaxJsonDepth = 64;

// A JSON exception for input nested deeper than the limit.
struct JsonTooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a request body as JSON: nesting deeper than max_depth is refused
// while parsing (JsonTooDeep), other faults throw nlohmann's parse errors.
// Strings are moved into the result, not copied, and long plain ones (base64
// pictures) are copied out before the JSON reader sees the text, so a body of
// multi-megabyte base64 texts is read once.
nlohmann::json parse_json_body(const std::string& text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace qp::net
