// Asynchronous sends on the real Windows build under Wine: the send waits in
// the outbox (C:\ProgramData\Quillpost\quillpost.db, SQLite built from
// Debian's source) while the client is not running, and arrives once it is
// started again; the record survives a restart of the service.
#include <gtest/gtest.h>

#include <optional>

#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;

std::string state_of(WineService& service, const std::string& id) {
    const auto a = service.get("/api/sends/" + id);
    return a.status == 200 ? a.json()["state"].get<std::string>() : "HTTP " + std::to_string(a.status);
}

TEST(OutboxUnderWine, ASendQueuedWhileTheClientIsGoneArrivesWhenItIsBack) {
    WineSession session;
    std::string id;
    {
        WineService service(session);
        EXPECT_TRUE(service.wait_for_log("INFO - 发送记录数据库: C:\\ProgramData\\Quillpost\\quillpost.db（SQLite 3.40.1）"))
            << "the journal is a file in the service's data folder, not memory";
        const auto a = service.post_json(
            "/press", json({{"key", "sendText"}, {"text", "客户端回来后送达"}, {"async", true}}).dump());
        ASSERT_EQ(a.status, 202) << a.body;
        id = a.json()["id"];
        EXPECT_EQ(a.headers.at("location"), "/api/sends/" + id);
        // No client: it stays queued.
        EXPECT_FALSE(eventually([&] { return state_of(service, id) != "queued"; }, std::chrono::seconds(2)));
    }
    // The service starts again over the same journal; the client comes later.
    WineService::Options keep;
    keep.keep_service_data = true;
    WineService service(session, keep);
    EXPECT_EQ(state_of(service, id), "queued");
    FakeWeCom fake(session);
    ASSERT_TRUE(fake.wait_for_messages(1, std::chrono::seconds(30))) << json(fake.events()).dump();
    EXPECT_EQ(fake.transcript()[0]["parts"], json::array({{{"type", "text"}, {"text", "客户端回来后送达"}}}));
    ASSERT_TRUE(eventually([&] { return state_of(service, id) == "sent"; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace qp::wine
