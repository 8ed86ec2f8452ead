// Caller-supplied text in log lines (request bodies, URLs, names) is shortened
// so one request cannot flood app.log or the cloud log.
#pragma once

#include <string>
#include <string_view>

namespace qp::logging {

// Texts of up to 200 characters (Unicode code points) come back unchanged;
// longer ones become their first 64 characters followed by "...(共N字符)"
// with N the full length. Bytes that are not valid UTF-8 count one each and
// are never split from or glued to their neighbours, so the result is at
// most a few hundred bytes whatever the input.
std::string shorten_for_log(std::string_view text);

}  // namespace qp::logging
