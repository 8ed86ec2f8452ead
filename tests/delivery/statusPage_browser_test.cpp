// The status page's send journal as an operator sees it: the real binary on
// the simulated desktop, its status page opened in the real headless
// Chromium through the project's own DevTools driver, and the table's text
// read from the page. A send made while the page is open appears without a
// reload.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "capture/cdpDriver.h"
#include "capture/sendDrawImage.h"
#include "platform/browserProcess.h"
#include "support/captureLoop.h"
#include "support/drivenPage.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

// The journal table's rows as the page shows them, once `needle` is among them.
const char* const kRowsOnceShown = R"(needle => {
  const rows = [...document.querySelectorAll('#sends tr')].map(r => [...r.cells].map(c => c.innerText));
  return rows.some(r => r.join(' ').includes(needle)) ? rows : null;
})";

capture::awaitable<json> rows_once_shown(capture::PagePtr page, std::string needle) {
    co_await page->wait_for_function(kRowsOnceShown, needle, 30s);
    co_return co_await page->evaluate(kRowsOnceShown, needle);
}

// The row whose cells mention `needle`, as one line of text.
std::string row_with(const json& rows, const std::string& needle) {
    for (const auto& r : rows) {
        std::string line;
        for (const auto& c : r) line += c.get<std::string>() + " | ";
        if (line.find(needle) != std::string::npos) return line;
    }
    return {};
}

TEST(StatusPageInChromium, ShowsTheJournalRowsAndRefreshesItself) {
    if (platform::browser_locations(platform::BrowserFamily::Chromium).empty())
        GTEST_SKIP() << "Chromium is not installed";
    ServiceProcess s;
    const auto sent = s.post_json("/press", json({{"key", "sendText"}, {"text", "早上好，这是第一条"}}).dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    ASSERT_EQ(s.post_json("/sim/scene", json({{"session_locked", true}}).dump()).status, 200);
    const auto locked = s.post_json("/press", json({{"key", "sendText"}, {"text", "锁屏时的消息"}}).dump());
    ASSERT_EQ(locked.status, 400) << locked.body;
    ASSERT_EQ(s.post_json("/sim/scene", "{}").status, 200);
    // 150 zero bytes: no picture. The text goes out, the picture does not.
    const auto partial = s.post_json(
        "/press", json({{"key", "sendMessage"}, {"text", "只有文字到达"}, {"imgList", {std::string(200, 'A')}}}).dump());
    ASSERT_EQ(partial.status, 200) << partial.body;

    const DrivenPage open = on_capture_loop(open_driven_page("http://127.0.0.1:" + std::to_string(s.port()) + "/",
                                                             capture::BrowserConfig::default_args(platform::browser_sandbox_usable()),
                                                             {1280, 900}, "status-page-test"));
    const json rows = on_capture_loop(rows_once_shown(open.page, "锁屏时的消息"));
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    const std::string part = row_with(rows, "只有文字到达");
    EXPECT_NE(part.find("部分成功"), std::string::npos) << part;
    EXPECT_NE(part.find("未发送 imgList[0]：🖼️ 图片验证失败"), std::string::npos) << part;
    EXPECT_NE(part.find("粘贴第 2 项（图片）：失败（🖼️ 图片验证失败"), std::string::npos) << part;
    EXPECT_NE(row_with(rows, "锁屏时的消息").find(locked.headers.at("x-quillpost-send-id")), std::string::npos);
    EXPECT_NE(row_with(rows, "锁屏时的消息").find("失败：工作站已锁定，无法发送"), std::string::npos) << rows.dump();
    EXPECT_NE(row_with(rows, "锁屏时的消息").find("桌面检查：已锁定"), std::string::npos) << rows.dump();
    const std::string ok = row_with(rows, "早上好，这是第一条");
    EXPECT_NE(ok.find("成功"), std::string::npos) << ok;
    EXPECT_NE(ok.find("local"), std::string::npos) << ok;
    EXPECT_NE(ok.find("粘贴第 1 项（文本）：已读取"), std::string::npos) << ok;
    EXPECT_NE(ok.find("回车发送：完成"), std::string::npos) << ok;
    EXPECT_EQ(rows[0][0], partial.headers.at("x-quillpost-send-id")) << "newest first";

    // Sent while the page is open: the table picks it up by itself.
    const auto later = s.post_json("/press", json({{"key", "sendText"}, {"text", "页面打开后发送"}}).dump());
    ASSERT_EQ(later.status, 200);
    const json refreshed = on_capture_loop(rows_once_shown(open.page, "页面打开后发送"));
    EXPECT_EQ(refreshed.size(), 4u) << refreshed.dump();
    EXPECT_EQ(refreshed[0][0], later.headers.at("x-quillpost-send-id"));
    on_capture_loop(close_driven_page(open.browser));
}

}  // namespace
}  // namespace qp::test
