// What the caller and the send journal are told when a send delivers
// nothing, or only part of what was asked: the real binary on the simulated
// desktop, downloads from a real local server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/localHttpServer.h"
#include "support/serviceProcess.h"
#include "testPictures.h"

namespace qp::test {
namespace {
using json = nlohmann::json;

// Nothing listens on the discard port of the loopback address.
const std::string kRefusedUrl = "http://127.0.0.1:9/report.pdf";

class SendOutcomeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new ServiceProcess();
        server_ = new LocalHttpServer();
        server_->on("/report.pdf", [](const SeenRequest&) { return Reply::text("%PDF report", "application/pdf"); });
        server_->on("/gone.pdf", [](const SeenRequest&) { return Reply::text("gone", "text/plain", 404); });
        // A page's own server that sends the download on to the service.
        server_->on("/to-self", [](const SeenRequest&) {
            Reply r;
            r.status = 302;
            r.headers.emplace_back("Location", "http://localhost:" + std::to_string(service_->port()) + "/api/sends");
            return r;
        });
    }
    static void TearDownTestSuite() {
        delete server_;
        delete service_;
    }
    void SetUp() override { ASSERT_EQ(service_->post_json("/sim/scene", "{}").status, 200); }

    static HttpAnswer press(const json& request) { return service_->post_json("/press", request.dump()); }
    static json record(const HttpAnswer& a) {
        const std::string id = a.headers.at("x-quillpost-send-id");
        const json sends = service_->get("/api/sends").json()["sends"];
        for (const auto& s : sends)
            if (s["id"] == id) return s;
        return nullptr;
    }
    // Key and clipboard events a send produced: what reached the client.
    static std::vector<std::string> typed() {
        std::vector<std::string> out;
        const json events = service_->get("/sim/state").json()["events"];
        for (const auto& e : events) {
            const std::string ev = e.get<std::string>();
            if (ev == "enter" || ev == "ctrl+v" || ev.rfind("clipboard:", 0) == 0) out.push_back(ev);
        }
        return out;
    }
    static json chat() { return service_->get("/sim/chat").json()["messages"]; }
    static std::string url(const std::string& path) { return server_->url(path); }
    static std::string own(const std::string& host, const std::string& path) {
        return "http://" + host + ":" + std::to_string(service_->port()) + path;
    }

    static ServiceProcess* service_;
    static LocalHttpServer* server_;
};

ServiceProcess* SendOutcomeTest::service_ = nullptr;
LocalHttpServer* SendOutcomeTest::server_ = nullptr;

// The pastes of a record as "item:outcome[:error prefix]".
std::vector<std::string> pastes(const json& rec) {
    std::vector<std::string> out;
    for (const auto& s : rec["steps"])
        if (s["name"] == "paste")
            out.push_back(std::to_string(s["item"].get<int>()) + ":" + s["outcome"].get<std::string>());
    return out;
}

std::string truncated_jpeg() {
    Bytes jpeg = jpeg_picture(64, 48);
    jpeg.resize(jpeg.size() / 2);
    return base64_encode(jpeg);
}

TEST_F(SendOutcomeTest, ASingleSendThatPastedNothingIsA400AndAFailedRecord) {
    struct Case {
        const char* name;
        json request;
        std::string error;  // the answer's error; a prefix when it ends in ": "
        const char* kind;   // the failed paste step's kind
        const char* code;
    };
    const Case cases[] = {
        {"garbage picture", {{"key", "sendImage"}, {"img", base64_encode(noise(300))}},
         "执行操作失败: 🖼️ 图片验证失败: ", "image", "picture_invalid"},
        {"truncated JPEG", {{"key", "sendImage"}, {"img", truncated_jpeg()}}, "执行操作失败: 🖼️ 图片验证失败: ", "image",
         "picture_invalid"},
        {"download port refused", {{"key", "sendFile"}, {"url", kRefusedUrl}}, "执行操作失败: ", "file", "download_failed"},
        {"download answered 404", {{"key", "sendFile"}, {"url", url("/gone.pdf")}}, "执行操作失败: 404 Client Error for url: ",
         "file", "download_failed"},
        {"download of the service's own journal",
         {{"key", "sendFile"}, {"url", own("127.0.0.1", "/api/sends")}}, "执行操作失败: 不能下载本服务自身的地址", "file",
         "download_refused"},
        {"download of the service by the name localhost",
         {{"key", "sendFile"}, {"url", own("localhost", "/callQyWx")}}, "执行操作失败: 不能下载本服务自身的地址", "file",
         "download_refused"},
        {"download of the service on another loopback address",
         {{"key", "sendFile"}, {"url", own("127.0.0.2", "/api/sends")}}, "执行操作失败: 不能下载本服务自身的地址", "file",
         "download_refused"},
        {"download redirected to the service",
         {{"key", "sendFile"}, {"url", url("/to-self")}}, "执行操作失败: 不能下载本服务自身的地址", "file", "download_refused"},
        {"empty text", {{"key", "sendText"}, {"text", ""}}, "没有可发送的内容", "text", "nothing_to_send"},
        {"no text at all", {{"key", "sendText"}}, "没有可发送的内容", "text", "nothing_to_send"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const auto a = press(c.request);
        EXPECT_EQ(a.status, 400) << a.body;
        const std::string error = a.json().value("error", "");
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_GT(error.size(), std::string("执行操作失败: ").size()) << "the answer says why";
        EXPECT_EQ(a.json().size(), 2u) << "an error body: " << a.body;
        EXPECT_EQ(a.json()["code"], c.code);
        EXPECT_EQ(typed(), std::vector<std::string>{}) << "nothing reached the client";
        EXPECT_TRUE(chat().empty());

        const json rec = record(a);
        ASSERT_TRUE(rec.is_object());
        EXPECT_EQ(rec["status"], "failed");
        EXPECT_EQ(rec["error"], error);
        EXPECT_EQ(pastes(rec), std::vector<std::string>{"1:failed"});
        const json& step = rec["steps"].back();
        EXPECT_EQ(step["kind"], c.kind);
        EXPECT_FALSE(step["error"].get<std::string>().empty());
        if (c.error.starts_with("执行操作失败: ")) {
            EXPECT_EQ("执行操作失败: " + step["error"].get<std::string>(), error) << "the step holds the same error";
        }
    }
}

TEST_F(SendOutcomeTest, ACompositeNamesWhatItDidNotSend) {
    const std::string good = ALPHA_PNG_BASE64, bad = base64_encode(noise(300));
    struct Case {
        const char* name;
        json request;
        int status;
        std::vector<std::string> failed;  // items of `failed`, in order (200) — none for a 400
        std::vector<std::string> pastes;  // the record's paste steps
        std::string record_status;
        std::size_t messages;  // in the chat afterwards
        std::vector<std::string> codes = {};  // the codes of `failed` (200) or of the error (400)
    };
    const Case cases[] = {
        {"a good and a bad picture",
         {{"key", "sendMessage"}, {"text", "两张图"}, {"imgList", {good, bad}}},
         200, {"imgList[1]"}, {"1:read", "2:read", "3:failed"}, "partial", 1, {"picture_invalid"}},
        {"a bad URL",
         {{"key", "sendMessage"}, {"imgList", {good}}, {"urlList", {url("/report.pdf"), url("/gone.pdf")}}},
         200, {"urlList[1]"}, {"1:read", "2:read", "3:failed"}, "partial", 1, {"download_failed"}},
        {"a bad custom item",
         {{"key", "sendCustomizeMessage"},
          {"customizeMessageList",
           {{{"key", "text"}, {"value", "第一条"}}, {{"key", "img"}, {"value", bad}},
            {{"key", "url"}, {"value", url("/report.pdf")}}}}},
         200, {"customizeMessageList[1]"}, {"1:read", "2:failed", "3:read"}, "partial", 2, {"picture_invalid"}},
        {"everything bad but the text",
         {{"key", "sendMessage"}, {"text", "只有文字"}, {"imgList", {bad}}, {"urlList", {kRefusedUrl, url("/gone.pdf")}}},
         200, {"imgList[0]", "urlList[0]", "urlList[1]"}, {"1:read", "2:failed", "3:failed", "4:failed"}, "partial", 1,
         {"picture_invalid", "download_failed", "download_failed"}},
        {"everything bad",
         {{"key", "sendMessage"}, {"imgList", {bad}}, {"urlList", {url("/gone.pdf")}}},
         400, {}, {"1:failed", "2:failed"}, "failed", 0, {"picture_invalid"}},
        {"every custom item bad",
         {{"key", "sendCustomizeMessage"},
          {"customizeMessageList", {{{"key", "img"}, {"value", bad}}, {{"key", "url"}, {"value", kRefusedUrl}}}}},
         400, {}, {"1:failed", "2:failed"}, "failed", 0, {"picture_invalid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const auto a = press(c.request);
        ASSERT_EQ(a.status, c.status) << a.body;
        const json body = a.json();
        std::vector<std::string> failed_items, codes;
        if (c.status == 200) {
            EXPECT_EQ(body["status"], "success");
            EXPECT_EQ(body["key"], c.request["key"]);
            EXPECT_TRUE(body["result"].is_null());
            ASSERT_TRUE(body.contains("failed")) << a.body;
            for (const auto& f : body["failed"]) {
                failed_items.push_back(f["item"].get<std::string>());
                EXPECT_FALSE(f["error"].get<std::string>().empty()) << f.dump();
                EXPECT_EQ(f.size(), 3u) << f.dump();
                codes.push_back(f.value("code", ""));
            }
            EXPECT_EQ(failed_items, c.failed);
            EXPECT_EQ(codes, c.codes);
        } else {
            EXPECT_EQ(body.size(), 2u) << a.body;
            EXPECT_EQ(std::vector<std::string>{body.value("code", "")}, c.codes) << "the first failure's code";
            EXPECT_EQ(body["error"].get<std::string>().rfind("执行操作失败: ", 0), 0u) << a.body;
            for (const auto& e : typed()) EXPECT_TRUE(e == "clipboard:13") << "only the clipboard emptied: " << e;
        }
        EXPECT_EQ(chat().size(), c.messages) << chat().dump();

        const json rec = record(a);
        ASSERT_TRUE(rec.is_object());
        EXPECT_EQ(rec["status"], c.record_status);
        EXPECT_EQ(pastes(rec), c.pastes);
        if (c.status == 200) {
            EXPECT_EQ(rec["failed"], body["failed"]) << "the journal lists what the answer lists";
        } else {
            EXPECT_EQ(rec["error"], body["error"]);
        }
        for (const auto& s : rec["steps"]) {
            if (s["outcome"] == "failed" && s["name"] == "paste") {
                EXPECT_TRUE(s.contains("error")) << s.dump();
            }
        }
    }
}

TEST_F(SendOutcomeTest, ACleanCompositeAnswersAsItAlwaysDid) {
    const auto message = press({{"key", "sendMessage"}, {"text", "周报"}, {"imgList", {ALPHA_PNG_BASE64}},
                                {"urlList", {url("/report.pdf")}}});
    EXPECT_EQ(message.status, 200);
    // The envelope as it always was, with the send's id added after the key.
    const auto id = [](const HttpAnswer& a) { return a.headers.at("x-quillpost-send-id"); };
    EXPECT_EQ(message.body, R"({"status":"success","key":"sendMessage","id":")" + id(message) + R"(","result":null})");
    EXPECT_EQ(record(message)["status"], "success");
    EXPECT_EQ(record(message)["failed"], json::array());

    const auto custom = press({{"key", "sendCustomizeMessage"},
                               {"customizeMessageList", {{{"key", "text"}, {"value", "一"}}, {{"key", "text"}, {"value", "二"}}}}});
    EXPECT_EQ(custom.body,
              R"({"status":"success","key":"sendCustomizeMessage","id":")" + id(custom) + R"(","result":null})");
}

TEST_F(SendOutcomeTest, ARefusalAfterACustomItemWentOutIsAPartialSuccess) {
    // The client hangs on the second paste: the second item is refused, the
    // third never tried; the first is in the chat, so a 400 would invite a
    // retry that sends it twice.
    ASSERT_EQ(service_->post_json("/sim/scene", json({{"hangs_after_pastes", 1}}).dump()).status, 200);
    const auto a = press({{"key", "sendCustomizeMessage"},
                          {"customizeMessageList",
                           {{{"key", "text"}, {"value", "第一条"}}, {{"key", "text"}, {"value", "第二条"}},
                            {{"key", "text"}, {"value", "第三条"}}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["failed"], json::array({{{"item", "customizeMessageList[1]"}, {"error", "企业微信未接收第 2 项内容"}, {"code", "paste_not_read"}},
                                                {{"item", "customizeMessageList[2]"}, {"error", "发送已停止，此项未发送"}, {"code", "paste_not_read"}}}));
    EXPECT_EQ(chat().size(), 1u);
    EXPECT_EQ(record(a)["status"], "partial");
}

}  // namespace
}  // namespace qp::test
