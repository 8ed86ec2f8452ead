// GET /openapi.json of the real binary: a valid OpenAPI 3.1 document (by
// @apidevtools/swagger-parser), and the service's real answers to a table of
// requests, every operation of the document among them, match the schemas it
// describes (by Ajv).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

struct Case {
    std::string name, method, target, path;  // path: the document's key
    json request;                            // a JSON body, or null
    int status;
    std::map<std::string, std::string> headers = {};
    std::string raw_body = {};  // sent as it is when `request` is null
};

// Runs the checker; its output, empty when all is well.
std::string check(const json& doc, const json& cases, const fs::path& dir) {
    std::ofstream(dir / "openapi.json") << doc.dump();
    std::ofstream(dir / "cases.json") << cases.dump();
    const std::string cmd = "NODE_PATH='" + std::string(QP_NODE_MODULES) + "' node '" + QP_CHECK_OPENAPI + "' '" +
                            (dir / "openapi.json").string() + "' '" + (dir / "cases.json").string() + "' 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, got);
    const int rc = ::pclose(f);
    if (rc != 0 && out.empty()) out = "the checker failed (exit " + std::to_string(rc) + ")";
    return rc == 0 ? std::string() : out;
}

TEST(OpenApi, TheDocumentIsValidAndTheAnswersMatchIt) {
    ASSERT_TRUE(fs::exists(fs::path(QP_NODE_MODULES) / "@apidevtools" / "swagger-parser"))
        << "run scripts/deps.sh --test: the validator is installed in " << QP_NODE_MODULES;
    LocalHttpServer files;
    files.on("/note.txt", [](const SeenRequest&) { return Reply::text("文件里的文字"); });
    ServiceOptions o;
    o.env["QUILLPOST_CONSENT_WAIT_MS"] = "100";
    ServiceProcess s(o);
    const auto doc_answer = s.get("/openapi.json");
    ASSERT_EQ(doc_answer.status, 200);
    const json doc = doc_answer.json();
    EXPECT_EQ(doc["servers"][0]["url"], "http://127.0.0.1:" + std::to_string(s.port()));
    EXPECT_EQ(doc["info"]["version"], QP_PROJECT_VERSION);

    const json text = {{"key", "sendText"}, {"text", "你好"}};
    std::vector<Case> cases = {
        {"health", "GET", "/health", "/health", nullptr, 200},
        {"ready", "GET", "/ready", "/ready", nullptr, 200},
        {"info", "GET", "/api/info", "/api/info", nullptr, 200},
        {"activation", "GET", "/callQyWx", "/callQyWx", nullptr, 200},
        {"a text", "POST", "/press", "/press", text, 200},
        {"nothing to send", "POST", "/press", "/press", {{"key", "sendText"}, {"text", ""}}, 400},
        {"async", "POST", "/press", "/press", {{"key", "sendText"}, {"text", "稍后"}, {"async", true}}, 202},
        {"a composite with a bad picture", "POST", "/press", "/press",
         {{"key", "sendMessage"}, {"text", "周报"}, {"imgList", {"bm90IGEgcGljdHVyZQ=="}}}, 200},
        {"a custom list", "POST", "/press", "/press",
         {{"key", "sendCustomizeMessage"}, {"customizeMessageList", {{{"key", "text"}, {"value", "一"}}}}}, 200},
        {"a file", "POST", "/press", "/press", {{"key", "sendFile"}, {"url", files.url("/note.txt")}}, 200},
        {"the sweep", "POST", "/press", "/press", {{"key", "closeQywxFail"}}, 200},
        {"a capture of a dead page", "POST", "/press", "/press",
         {{"key", "sendDrawIamge"}, {"url", "http://127.0.0.1:9/dead"}, {"screenId", "report"}}, 400},
        {"an unknown key", "POST", "/press", "/press", nullptr, 400, {}, R"({"key": "sendDrawImage"})"},
        {"no JSON", "POST", "/press", "/press", nullptr, 400, {}, "{"},
        {"not an object", "POST", "/press", "/press", nullptr, 500, {}, "[]"},
        {"a key reused for another body", "POST", "/press", "/press", {{"key", "sendText"}, {"text", "二"}}, 422,
         {{"Idempotency-Key", "order-1"}}},
        {"an origin nobody allowed", "POST", "/press", "/press", text, 403, {{"Origin", "https://crm.example"}}},
        {"an update that fails", "POST", "/update", "/update", {{"url", "http://127.0.0.1:9/q.exe"}}, 400},
        {"an update without url", "POST", "/update", "/update", nullptr, 400, {}, "{}"},
        {"the sends", "GET", "/api/sends", "/api/sends", nullptr, 200},
        {"an unknown send", "GET", "/api/sends/0-0", "/api/sends/{id}", nullptr, 404},
        {"metrics", "GET", "/metrics", "/metrics", nullptr, 200},
        {"the description", "GET", "/openapi.json", "/openapi.json", nullptr, 200},
        {"the status page", "GET", "/", "/", nullptr, 200},
        {"the status page by name", "GET", "/index.html", "/index.html", nullptr, 200},
        {"the try-it page", "GET", "/test.html", "/test.html", nullptr, 200},
        {"the tray picture", "GET", "/static/_multimodal_image_45973200U4712506e2b1.jpg", "/static/{file}", nullptr, 200},
        {"no such file", "GET", "/static/none.png", "/static/{file}", nullptr, 404},
    };
    // The first body under the key, then another under the same key.
    ASSERT_EQ(http_request(s.port(), "POST", "/press", text.dump(), "application/json", {{"Idempotency-Key", "order-1"}})
                  .status,
              200);

    json checked = json::array();
    std::set<std::pair<std::string, std::string>> covered;
    std::string sent_id;
    const auto run = [&](const Case& c) {
        const std::string body = c.request.is_null() ? c.raw_body : c.request.dump();
        const auto a = http_request(s.port(), c.method, c.target, body, body.empty() ? "" : "application/json", c.headers);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 300);
        if (c.name == "a text") sent_id = a.json()["id"];
        const std::string type = a.headers.count("content-type") ? a.headers.at("content-type") : "";
        // Only JSON answers are checked against a schema (pictures are no text).
        const bool is_json = type.rfind("application/json", 0) == 0;
        checked.push_back({{"name", c.name}, {"method", c.method}, {"path", c.path}, {"status", a.status},
                           {"contentType", type}, {"body", is_json ? a.body : ""}, {"request", c.request}});
        covered.insert({c.path, c.method});
    };
    for (const auto& c : cases) run(c);
    run({"a send's record", "GET", "/api/sends/" + sent_id, "/api/sends/{id}", nullptr, 200});
    // The client gone: /ready says so.
    ASSERT_EQ(s.post_json("/sim/scene", R"({"wecom_running": false})").status, 200);
    ASSERT_TRUE(wait_until([&] { return s.get("/ready").status == 503; }, std::chrono::seconds(10)));
    run({"not ready", "GET", "/ready", "/ready", nullptr, 503});
    run({"no client", "POST", "/press", "/press", {{"key", "sendText"}, {"text", "无人"}}, 400});

    // Every operation the document describes was asked for.
    for (const auto& [path, item] : doc["paths"].items())
        for (const auto& [method, op] : item.items()) {
            std::string m = method;
            for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_TRUE(covered.count({path, m})) << m << " " << path << " is described but not asked for";
        }
    EXPECT_EQ(check(doc, checked, s.dir()), "");
}

TEST(OpenApi, TheCheckerFindsAnAnswerThatDoesNotMatch) {
    // The same checker on a document that describes /health wrongly and an
    // answer with a status it does not describe: both are reported.
    ServiceProcess s;
    json doc = s.get("/openapi.json").json();
    doc["components"]["schemas"]["Health"]["required"].push_back("nonexistent");
    const json cases = json::array(
        {{{"name", "health"}, {"method", "GET"}, {"path", "/health"}, {"status", 200},
          {"contentType", "application/json"}, {"body", s.get("/health").body}, {"request", nullptr}},
         {{"name", "teapot"}, {"method", "GET"}, {"path", "/health"}, {"status", 418},
          {"contentType", "application/json"}, {"body", "{}"}, {"request", nullptr}}});
    const std::string out = check(doc, cases, s.dir());
    EXPECT_NE(out.find("health: data must have required property 'nonexistent'"), std::string::npos) << out;
    EXPECT_NE(out.find("teapot: status 418 is not described"), std::string::npos) << out;
    doc.erase("info");
    EXPECT_NE(check(doc, json::array(), s.dir()).find("document: "), std::string::npos);
}

}  // namespace
}  // namespace qp::test
