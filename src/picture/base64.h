// Standard base64: encoding (padded, no line breaks), and decoding with the
// service's lenient reading rules:
//   - the alphabet is A-Z, a-z, 0-9, "+" and "/", padded with "=";
//   - every other character (line breaks, blanks, any non-ASCII byte) is
//     skipped;
//   - a "=" before the second character of a group of four is skipped;
//   - a group closed by its padding ("xx==" or "xxx=") ends the data: what
//     follows is not read;
//   - data that ends inside a group without the padding that closes it is an
//     error, and so is a lone character left over after the last full group.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qp::picture {

struct Base64Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> decode_base64(std::string_view text);

// The same, decoded over the text itself, which then holds the bytes (and
// is left in an unspecified state when it throws): a picture of megabytes is
// never held twice.
std::span<const std::uint8_t> decode_base64_in_place(std::string& text);

// Padded with "=", no line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace qp::picture
