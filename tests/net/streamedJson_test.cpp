// Answers written while they are serialized: the bytes on the wire must be
// exactly those of the whole text, and long strings must go out from the
// document itself rather than from a copy.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/httpClient.h"
#include "net/httpServer.h"
#include "net/streamedJson.h"

namespace qp::net {
namespace {

using ojson = nlohmann::ordered_json;

// The reference text: compact, with non-ASCII characters left as UTF-8. The replace handler turns
// invalid bytes into U+FFFD, where the default handler would throw.
std::string whole_text(const ojson& doc) { return doc.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// The same length and seed give the same text on every run, and no character of it needs a JSON
// escape. With seed 1 the first index is 13, so the text starts with N. The last two characters
// become padding when there is room for them.
std::string base64_like(std::size_t n, unsigned seed) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    for (std::size_t i = 0; i < n; ++i) s[i] = alphabet[(i * 7 + seed * 13 + i / 97) % 64];
    if (n >= 2) s[n - 1] = s[n - 2] = '=';
    return s;
}

// Long strings sit among small values, at piece boundaries and at the top
// level; some need escaping (and must not be handed out as they are).
std::vector<std::pair<std::string, ojson>> documents() {
    std::vector<std::pair<std::string, ojson>> docs;
    docs.push_back({"small values of every kind",
                    ojson{{"status", "success"},
                          {"key", "sendText"},
                          {"result", nullptr},
                          {"text", "你好 \"quoted\" \\ back\ttab\nline \x01 \x7f 😀"},
                          {"numbers", {0, -3, 18446744073709551615ull, 1.5e3, 0.1, -0.0}},
                          {"flags", {true, false}},
                          {"empty", {{"a", ojson::array()}, {"o", ojson::object()}, {"s", ""}}},
                          {"nested", {{{"x", {{"y", {1, {2, {3}}}}}}}}}}});
    // Two bytes that can never occur in UTF-8 stand mid-string, and a lead byte without its
    // continuation ends the string, so the replacement is also exercised at the closing quote.
    docs.push_back({"invalid UTF-8 replaced as in the whole text", ojson{{"bad", std::string("ok\xff\xfe then \xc3")}}});
    {
        ojson result = ojson::array();
        for (unsigned u = 0; u < 3; ++u) {
            ojson shots = ojson::array();
            // Seeds run from 0 to 11 without repeats and the lengths differ too, from 30000 to
            // 42299, so swapped or repeated strings would show up in the comparison.
            for (unsigned d = 0; d < 4; ++d) shots.push_back(base64_like(30000 + 4099 * d + u, u * 4 + d));
            result.push_back(std::move(shots));
        }
        docs.push_back({"a capture answer", ojson{{"status", "success"}, {"key", "sendDrawIamge"}, {"result", result}}});
    }
    // The special character comes in the middle, first or last, so looking at only one end of a
    // string would miss some of them. The quote, backslash and newline gain an escape in the
    // expected text; the accented letter and DEL stay as they are, because whole_text does not ask
    // for ASCII output.
    docs.push_back({"long strings that need escaping",
                    ojson{{"quote", base64_like(20000, 1) + "\"" + base64_like(20000, 2)},
                          {"backslash", "\\" + base64_like(9000, 3)},
                          {"control", base64_like(9000, 4) + "\n"},
                          {"non-ASCII", base64_like(9000, 5) + "é"},
                          {"DEL", base64_like(9000, 6) + "\x7f"}}});
    docs.push_back({"a long string alone", ojson(base64_like(200000, 7))});
    {
        ojson many = ojson::array();
        // Every third element, starting with 0, is a small object and the rest are plain numbers,
        // so piece boundaries can fall within varied syntax. The long string added afterwards
        // follows a great deal of small output.
        for (int i = 0; i < 40000; ++i) many.push_back(i % 3 ? ojson(i) : ojson{{"i", i}, {"s", "x"}});
        many.push_back(base64_like(70000, 8));
        docs.push_back({"many small values across several pieces", many});
    }
    docs.push_back({"empty containers at the top", ojson::array()});
    return docs;
}

TEST(StreamedJson, PiecesMakeTheWholeTextAndLongStringsAreNotCopied) {
    for (const auto& [name, doc] : documents()) {
        SCOPED_TRACE(name);
        const std::string expected = whole_text(doc);
        JsonPieces pieces(doc);
        std::string text;
        // An empty piece marks the end, so one handed out too early would cut the text short and
        // fail the comparison below.
        for (auto p = pieces.next(); !p.empty(); p = pieces.next()) text.append(p);
        EXPECT_EQ(text, expected);
        // The size is worked out from the document alone, without the pieces, and must count bytes
        // after escaping and replacement.
        EXPECT_EQ(JsonPieces::text_size(doc), expected.size());
    }

    // Each screenshot of an answer goes out from its own memory.
    ojson answer = {{"status", "success"}, {"result", ojson::array()}};
    answer["result"].push_back(ojson::array({base64_like(100000, 1), base64_like(100001, 2)}));
    // Taken after the last push_back, since a growing array may move its elements and the
    // addresses compared below must stay put.
    const auto& shots = answer["result"][0];
    JsonPieces pieces(answer);
    // A piece counts only if both its address and its length match a stored string: a copy fails
    // on the address, a string split over several pieces on the length.
    std::size_t in_place = 0;
    for (auto p = pieces.next(); !p.empty(); p = pieces.next())
        for (const auto& shot : shots)
            if (p.data() == shot.get_ref<const std::string&>().data() && p.size() == shot.get_ref<const std::string&>().size())
                ++in_place;
    EXPECT_EQ(in_place, 2u);
}

// Through a real server on a loopback port: the Content-Length counted up
// front matches the body written after it.
TEST(StreamedJson, TheServerSendsExactlyTheWholeText) {
    // Declared before the server, so it is destroyed after it; the handler holds only a reference.
    const auto docs = documents();
    HttpServer server;
    server.route("GET", "/doc", [&docs](const HttpRequest& req) {
        // The query is the bare index, so /doc?3 answers with docs.at(3). Status 201 shows that
        // the handler's status is passed on rather than a plain 200.
        return streamed_json_response(201, docs.at(std::stoul(req.query)).second);
    });
    // Port 0 lets the system pick a free port, so port() has to be read after this call.
    server.listen(0);
    std::thread serving([&] { server.run(nullptr); });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto client = make_http_client();
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(docs[i].first);
        ClientRequest req;
        req.url = base + "/doc?" + std::to_string(i);
        req.headers = {{"Host", "127.0.0.1:" + std::to_string(server.port())}};
        const ClientResponse answer = client->send(req);
        const std::string expected = whole_text(docs[i].second);
        EXPECT_EQ(answer.status, 201);
        EXPECT_EQ(answer.body, expected);
        EXPECT_EQ(answer.headers.at("content-length"), std::to_string(expected.size()));
        EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(answer.headers.at("access-control-allow-origin"), "*");
    }
    // The stop has to come before the join, which waits for run to return. The checks in the loop
    // are EXPECTs so that a mismatch still gets here; returning early would destroy a joinable
    // thread and terminate the program.
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace qp::net
