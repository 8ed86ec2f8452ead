// How a request field counts as given: absent, null, "", 0, false, [] and {}
// all count as missing, as the callers of the API expect.
#pragma once

#include <nlohmann/json.hpp>

namespace qp::delivery {

inline bool counts_as_given(const nlohmann::json& j) {
    if (j.is_null()) return false;
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0.0;
    if (j.is_string()) return !j.get_ref<const std::string&>().empty();
    if (j.is_array() || j.is_object()) return !j.empty();
    return true;
}

}  // namespace qp::delivery
