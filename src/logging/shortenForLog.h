// Caller-supplied text in log lines (request bodies, URLs, names, headers,
// paths) is shortened so one request cannot flood app.log or the cloud log,
// and escaped so it cannot forge, colour or reorder a line.
#pragma once

#include <string>
#include <string_view>

namespace qp::logging {

// Texts of up to 200 characters (Unicode code points) come back unchanged;
// longer ones become their first 64 characters followed by "...(共N字符)"
// with N the full length. Bytes that are not valid UTF-8 count one each and
// are never split from or glued to their neighbours. What is kept is then
// written with visible escapes: LF, CR and TAB as \n \r \t, the other C0
// controls, DEL and bytes that are not UTF-8 as \xHH (\x1b), the C1
// controls and the direction and format characters as \uHHHH (\u202e). The
// result is at most about a kilobyte whatever the input.
std::string shorten_for_log(std::string_view text);

}  // namespace qp::logging
