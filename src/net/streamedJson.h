// A JSON document written out piece by piece: the same bytes as
// dump(-1, ' ', false, error_handler_t::replace), without ever holding the
// whole text. Long strings that need no escaping (base64 pictures) are handed
// out in place, straight from the document's own memory, so an answer of tens
// of megabytes of screenshots is not copied into a second buffer to be sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qp::net {

class JsonPieces {
public:
    // The document must outlive the pieces.
    explicit JsonPieces(const nlohmann::ordered_json& doc);

    // The next piece of the text; empty once all of it was given. A piece
    // stays valid until the next call.
    std::string_view next();

    // The length of the whole text, counted without building it.
    static std::size_t text_size(const nlohmann::ordered_json& doc);

private:
    struct Frame {
        const nlohmann::ordered_json* node;
        nlohmann::ordered_json::const_iterator it;
        bool first;
    };
    bool step();
    void emit(const nlohmann::ordered_json& node);

    const nlohmann::ordered_json* root_;
    bool started_ = false;
    std::vector<Frame> stack_;  // open containers, innermost last
    std::string buf_;           // the piece being gathered
    std::string_view in_place_; // a long string's content, handed out next
    bool close_quote_ = false;  // the string handed out in place still needs its '"'
};

}  // namespace qp::net
