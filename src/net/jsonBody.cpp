// Request bodies as JSON: a DOM builder driven by nlohmann's SAX parser (which
// itself keeps no call stack per level) that refuses deep nesting as soon as it
// is seen and moves every string into place instead of copying it.
//
// Long string literals are taken out before the text is parsed. The reader
// goes through a literal byte by byte and keeps two copies of it (the raw
// characters and the unescaped text) besides the value it makes: for a body
// or a browser message with a base64 picture of megabytes, most of the
// reading time and several times the picture's size at once. A literal of at
// least LONG_LITERAL bytes of printable ASCII without a backslash reads as
// exactly its own bytes, so it is copied out once, the text is parsed with ""
// in its place, and the builder moves each literal into its place by its
// number. Replacing such a literal by "" changes neither whether the text is
// JSON nor, but for that value, which document it is.
#include "net/jsonBody.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qp::net {
namespace {

using json = nlohmann::json;

constexpr std::size_t LONG_LITERAL = 64 * 1024;

// Whether every byte of [p, end) reads as itself inside a JSON string:
// printable ASCII, no backslash. Eight bytes at a time: each test tells
// exactly whether some byte of the word matches (a borrow or a carry between
// bytes only ever starts at a byte that matches).
bool plain_ascii(const unsigned char* p, const unsigned char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t bad = 0;
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const std::uint64_t below_space = (w - ones * 0x20) & ~w;        // some byte < 0x20
        const std::uint64_t above_tilde = (w + ones * (127 - 0x7E)) | w;  // some byte > 0x7E
        const std::uint64_t x = w ^ (ones * '\\');
        const std::uint64_t backslash = (x - ones) & ~x;                  // some byte == '\\'
        bad |= below_space | above_tilde | backslash;
    }
    bad &= highs;
    for (; p < end; ++p) bad |= static_cast<unsigned>(*p < 0x20) | static_cast<unsigned>(*p > 0x7E) | static_cast<unsigned>(*p == '\\');
    return bad == 0;
}

class LongLiterals {
public:
    // `text` with each long literal left as "" (its bytes kept here), or
    // nullopt when it has none.
    std::optional<std::string> take_from(std::string_view text) {
        const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
        const auto* const end = begin + text.size();
        std::string shorter;
        const unsigned char* copied = begin;  // what is before it is in `shorter`
        std::size_t literal = 0;
        for (const unsigned char* p = begin; p < end;) {
            const auto* open = static_cast<const unsigned char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
            if (!open) break;
            const unsigned char* body = open + 1;
            const auto* close =
                static_cast<const unsigned char*>(std::memchr(body, '"', static_cast<std::size_t>(end - body)));
            if (!close) break;  // unclosed: left for the reader to refuse
            if (!plain_ascii(body, close)) {
                // Read as usual. It ends at the first quote no backslash escapes.
                const unsigned char* q = body;
                while (q < end && *q != '"') q += (*q == '\\' && end - q >= 2) ? 2 : 1;
                if (q >= end) break;
                close = q;
            } else if (static_cast<std::size_t>(close - body) >= LONG_LITERAL) {
                if (text_.empty()) shorter.reserve(text.size() / 16 + 64);
                shorter.append(reinterpret_cast<const char*>(copied), reinterpret_cast<const char*>(open));
                shorter += "\"\"";
                index_.push_back(literal);
                text_.emplace_back(reinterpret_cast<const char*>(body), static_cast<std::size_t>(close - body));
                copied = close + 1;
            }
            ++literal;
            p = close + 1;
        }
        if (text_.empty()) return std::nullopt;
        shorter.append(reinterpret_cast<const char*>(copied), reinterpret_cast<const char*>(end));
        return shorter;
    }

    // The value of the next literal the reader gives (keys are literals
    // too, in text order): the long literal taken out in its place, or what
    // was read. Moved, never copied.
    std::string value_of_next(std::string& read) {
        const std::size_t i = seen_++;
        if (next_ < index_.size() && index_[next_] == i) return std::move(text_[next_++]);
        return std::move(read);
    }

private:
    std::vector<std::size_t> index_;  // each long literal's number among all literals
    std::vector<std::string> text_;
    std::size_t seen_ = 0, next_ = 0;
};

class BoundedDomBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    BoundedDomBuilder(json& root, std::size_t max_depth, LongLiterals* longs)
        : root_(root), max_depth_(max_depth), longs_(longs) {}

    bool null() { return put(nullptr), true; }
    bool boolean(bool v) { return put(v), true; }
    bool number_integer(number_integer_t v) { return put(v), true; }
    bool number_unsigned(number_unsigned_t v) { return put(v), true; }
    bool number_float(number_float_t v, const string_t&) { return put(v), true; }
    bool string(string_t& v) { return put(literal(v)), true; }
    bool binary(binary_t& v) { return put(json::binary(std::move(v))), true; }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return stack_.pop_back(), true; }
    bool end_array() { return stack_.pop_back(), true; }

    bool key(string_t& k) {
        // A repeated key keeps its last value, as nlohmann's own parser does.
        member_ = &stack_.back()->get_ref<json::object_t&>()[literal(k)];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (const auto* pe = dynamic_cast<const json::parse_error*>(&ex)) throw *pe;
        if (const auto* oor = dynamic_cast<const json::out_of_range*>(&ex)) throw *oor;
        throw std::runtime_error(ex.what());
    }

private:
    std::string literal(std::string& read) { return longs_ ? longs_->value_of_next(read) : std::move(read); }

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
    LongLiterals* longs_;
    // Open containers, innermost last. An element pointer stays valid while
    // it is on the stack: only the innermost container grows.
    std::vector<json*> stack_;
    json* member_ = nullptr;
};

}  // namespace

nlohmann::json parse_json_body(const std::string& text, std::size_t max_depth) {
    LongLiterals longs;
    if (const auto shorter = longs.take_from(text)) {
        try {
            json root;
            BoundedDomBuilder builder(root, max_depth, &longs);
            json::sax_parse(*shorter, &builder);
            return root;
        } catch (const json::exception&) {
            // The offsets in the error are the shortened text's: the
            // original is read again for the caller's error.
        }
    }
    json root;
    BoundedDomBuilder builder(root, max_depth, nullptr);
    json::sax_parse(text, &builder);
    return root;
}

}  // namespace qp::net
