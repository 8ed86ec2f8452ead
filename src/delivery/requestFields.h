// How a request field counts as given (absent, null, "", 0, false, [] and {}
// all count as missing, as the callers of the API expect), and the refusal of
// a request too large to start.
#pragma once

#include <cstddef>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "net/errorCode.h"

namespace qp::delivery {

// A request refused as a whole before anything was done for it; the
// dispatcher answers 400 with exactly this text.
struct RequestRefused : net::CodedError {
    using net::CodedError::CodedError;
};

// Entries one composite request may carry (imgList and urlList together, or
// one customizeMessageList).
inline constexpr std::size_t MAX_COMPOSITE_ITEMS = 20;

inline bool counts_as_given(const nlohmann::json& j) {
    if (j.is_null()) return false;
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0.0;
    if (j.is_string()) return !j.get_ref<const std::string&>().empty();
    if (j.is_array() || j.is_object()) return !j.empty();
    return true;
}

}  // namespace qp::delivery
