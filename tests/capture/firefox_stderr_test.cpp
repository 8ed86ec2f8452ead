// The Firefox launch reads the browser's standard error until it names its
// WebSocket port, then keeps draining it. The stand-in browser here chatters
// without pause (every read completes at once, so a finished read is always
// waiting to be handled), and its stderr pipe stays allocated after the
// process object is gone: a read started on it then is counted instead of
// touching freed memory. Dropped by close, by terminate, or before it ever
// names its port, nothing may read the pipe of a process that is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "capture/bidiDriver.h"
#include "platform/browserProcess.h"

namespace qp::test {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;

struct ChatteringStderr final : platform::PipeEnd {
    explicit ChatteringStderr(asio::any_io_executor ex, std::string first) : ex(std::move(ex)), next(std::move(first)) {}
    asio::any_io_executor ex;
    std::string next;  // the next line to give
    bool closed = false;
    bool process_gone = false;
    int reads = 0;
    int reads_after_process_gone = 0;

    void async_read_some(std::span<char> buffer, Handler handler) override {
        ++reads;
        if (process_gone) ++reads_after_process_gone;
        if (closed || process_gone) {
            asio::post(ex, [h = std::move(handler)] { h(std::make_error_code(std::errc::broken_pipe), 0); });
            return;
        }
        const std::size_t n = std::min(buffer.size(), next.size());
        std::memcpy(buffer.data(), next.data(), n);
        next = "console.warn: chatter, chatter, chatter\n";
        asio::post(ex, [h = std::move(handler), n] { h({}, n); });
    }
    void async_write(std::span<const char>, Handler handler) override {
        asio::post(ex, [h = std::move(handler)] { h(std::make_error_code(std::errc::bad_file_descriptor), 0); });
    }
    void close() override { closed = true; }
};

class StandInFirefox final : public platform::BrowserProcess {
public:
    explicit StandInFirefox(std::shared_ptr<ChatteringStderr> err) : err_(std::move(err)) {}
    ~StandInFirefox() override { err_->process_gone = true; }
    long pid() const override { return 0; }
    bool running() override { return !killed_; }
    void kill() override {
        killed_ = true;
        err_->close();
    }
    platform::PipeEnd* devtools_reader() override { return nullptr; }
    platform::PipeEnd* devtools_writer() override { return nullptr; }
    platform::PipeEnd* stderr_reader() override { return err_.get(); }

private:
    std::shared_ptr<ChatteringStderr> err_;  // outlives the process on purpose
    bool killed_ = false;
};

// Answers every WebDriver BiDi command of one connection with success.
class BidiPeer {
public:
    BidiPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~BidiPeer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    unsigned short port = 0;

private:
    void serve() {
        try {
            tcp::socket s(io_);
            acceptor_.accept(s);
            beast::websocket::stream<tcp::socket> ws(std::move(s));
            ws.accept();
            for (;;) {
                beast::flat_buffer b;
                ws.read(b);
                const json m = json::parse(beast::buffers_to_string(b.data()));
                const json reply = {{"type", "success"}, {"id", m.value("id", 0)}, {"result", json::object()}};
                ws.text(true);
                ws.write(asio::buffer(reply.dump()));
            }
        } catch (...) {
            // The client went away (or never came).
        }
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

enum class Drop { Close, Terminate, NeverNamesItsPort };

TEST(FirefoxStderr, NothingReadsThePipeOfABrowserThatIsGone) {
    const struct {
        const char* name;
        Drop drop;
    } cases[] = {{"dropped by close", Drop::Close},
                 {"dropped by terminate", Drop::Terminate},
                 {"start-up runs out of time", Drop::NeverNamesItsPort}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        BidiPeer peer;
        const std::string first = c.drop == Drop::NeverNamesItsPort
                                      ? std::string("*** You are running in headless mode.\n")
                                      : "WebDriver BiDi listening on ws://127.0.0.1:" + std::to_string(peer.port) + "\n";
        auto err = std::make_shared<ChatteringStderr>(io.get_executor(), first);
        capture::LaunchSettings settings;
        settings.executable = "/stand-in/firefox";
        settings.limit = c.drop == Drop::NeverNamesItsPort ? 300ms : 10s;
        settings.start_process = [err](const asio::any_io_executor&, const platform::BrowserLaunchOptions& o) {
            EXPECT_TRUE(o.capture_stderr);
            return std::make_unique<StandInFirefox>(err);
        };
        std::string outcome;
        asio::co_spawn(
            io,
            [&]() -> capture::awaitable<void> {
                try {
                    auto browser = co_await capture::launch_firefox(settings);
                    if (c.drop == Drop::Close) co_await browser->close();
                    else browser->terminate();
                    browser.reset();  // the process and its pipe go with it
                    outcome = "dropped";
                } catch (const std::exception& e) {
                    outcome = e.what();
                }
            },
            asio::detached);
        io.run_for(std::chrono::seconds(15));
        if (c.drop == Drop::NeverNamesItsPort)
            EXPECT_NE(outcome.find("Timeout 300ms exceeded while starting Firefox"), std::string::npos) << outcome;
        else
            EXPECT_EQ(outcome, "dropped");
        EXPECT_TRUE(err->process_gone);
        EXPECT_GT(err->reads, 2) << "the stand-in chattered";
        EXPECT_EQ(err->reads_after_process_gone, 0) << "a read on the pipe of a process that was gone";
    }
}

}  // namespace
}  // namespace qp::test
