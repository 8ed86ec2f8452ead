#include "net/streamedJson.h"

namespace qp::net {
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
// Strings at least this long are handed out in place when they need no
// escaping; shorter ones are cheaper to copy into the piece.
constexpr std::size_t kInPlaceBytes = 4 * 1024;

// Printable ASCII other than '"' and '\': the serializer writes these bytes
// as they are, so the string's own memory is its JSON text.
bool needs_no_escaping(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

std::string dumped(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

JsonPieces::JsonPieces(const ojson& doc) : root_(&doc) {}

void JsonPieces::emit(const ojson& node) {
    if (node.is_structured()) {
        if (node.empty()) {
            buf_ += node.is_object() ? "{}" : "[]";
            return;
        }
        buf_ += node.is_object() ? '{' : '[';
        stack_.push_back({&node, node.cbegin(), true});
        return;
    }
    if (node.is_string()) {
        const auto& s = node.get_ref<const std::string&>();
        if (s.size() >= kInPlaceBytes && needs_no_escaping(s)) {
            buf_ += '"';
            in_place_ = s;
            return;
        }
    }
    buf_ += dumped(node);
}

// Adds one token (a scalar, an opening or a closing bracket, with its
// separator) to the piece; false once the document is complete.
bool JsonPieces::step() {
    if (!started_) {
        started_ = true;
        emit(*root_);
        return true;
    }
    if (stack_.empty()) return false;
    Frame& f = stack_.back();
    const bool object = f.node->is_object();
    if (f.it == f.node->cend()) {
        buf_ += object ? '}' : ']';
        stack_.pop_back();
        return true;
    }
    if (!f.first) buf_ += ',';
    f.first = false;
    const auto it = f.it++;
    if (object) {
        buf_ += dumped(ojson(it.key()));
        buf_ += ':';
    }
    emit(it.value());  // may grow the stack: f is not used past this point
    return true;
}

std::string_view JsonPieces::next() {
    buf_.clear();
    if (!in_place_.empty()) {
        const std::string_view s = in_place_;
        in_place_ = {};
        close_quote_ = true;
        return s;
    }
    if (close_quote_) {
        buf_ += '"';
        close_quote_ = false;
    }
    while (in_place_.empty() && buf_.size() < kPieceBytes && step()) {
    }
    return buf_;
}

std::size_t JsonPieces::text_size(const ojson& doc) {
    JsonPieces pieces(doc);
    std::size_t n = 0;
    for (auto p = pieces.next(); !p.empty(); p = pieces.next()) n += p.size();
    return n;
}

}  // namespace qp::net
