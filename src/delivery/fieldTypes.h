// Fields of the wrong type are refused before anything is downloaded or
// typed: each check throws RequestRefused (invalid_field) naming the first
// field that is wrong ("imgList", "customizeMessageList[2].key"), with one
// INFO line. Absent and null fields count as not given; blank entries of a
// list stay skipped by the sender, as before.
#pragma once

#include <nlohmann/json.hpp>

namespace qp::delivery {

// `text` a string.
void check_text_fields(const nlohmann::json& request);
// `text` a string; `imgList` and `urlList` lists whose entries are strings or null.
void check_message_fields(const nlohmann::json& request);
// `customizeMessageList` a list of objects; an item's `key`, when given, one
// of "text", "img", "url"; its `value`, when given, a string.
void check_custom_message_fields(const nlohmann::json& request);

}  // namespace qp::delivery
