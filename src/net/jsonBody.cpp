// Request bodies as JSON: a DOM builder driven by nlohmann's SAX parser (which
// itself keeps no call stack per level) that refuses deep nesting as soon as it
// is seen and moves every string into place instead of copying it.
#include <string>
#include <vector>

#include "net/httpServer.h"

namespace qp::net {
namespace {

using json = nlohmann::json;

class BoundedDomBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    BoundedDomBuilder(json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() { return put(nullptr), true; }
    bool boolean(bool v) { return put(v), true; }
    bool number_integer(number_integer_t v) { return put(v), true; }
    bool number_unsigned(number_unsigned_t v) { return put(v), true; }
    bool number_float(number_float_t v, const string_t&) { return put(v), true; }
    bool string(string_t& v) { return put(std::move(v)), true; }
    bool binary(binary_t& v) { return put(json::binary(std::move(v))), true; }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return stack_.pop_back(), true; }
    bool end_array() { return stack_.pop_back(), true; }

    bool key(string_t& k) {
        // A repeated key keeps its last value, as nlohmann's own parser does.
        member_ = &stack_.back()->get_ref<json::object_t&>()[std::move(k)];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (const auto* pe = dynamic_cast<const json::parse_error*>(&ex)) throw *pe;
        if (const auto* oor = dynamic_cast<const json::out_of_range*>(&ex)) throw *oor;
        throw std::runtime_error(ex.what());
    }

private:
    template <class V>
    json* put(V&& v) {
        if (stack_.empty()) {
            root_ = json(std::forward<V>(v));
            return &root_;
        }
        json* top = stack_.back();
        if (top->is_array()) {
            auto& arr = top->get_ref<json::array_t&>();
            arr.emplace_back(std::forward<V>(v));
            return &arr.back();
        }
        *member_ = json(std::forward<V>(v));
        return member_;
    }

    bool open(json::value_t type) {
        if (stack_.size() >= max_depth_)
            throw JsonTooDeep("JSON嵌套超过" + std::to_string(max_depth_) + "层");
        stack_.push_back(put(type));
        return true;
    }

    json& root_;
    std::size_t max_depth_;
    // Open containers, innermost last. An element pointer stays valid while
    // it is on the stack: only the innermost container grows.
    std::vector<json*> stack_;
    json* member_ = nullptr;
};

}  // namespace

nlohmann::json parse_json_body(const std::string& text, std::size_t max_depth) {
    json root;
    BoundedDomBuilder builder(root, max_depth);
    json::sax_parse(text, &builder);
    return root;
}

}  // namespace qp::net
