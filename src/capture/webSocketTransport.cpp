/*
 * Exchanges text messages with a browser over a loopback WebSocket: a read loop hands each arrival
 * to the caller's handler, and a queue feeds one write at a time. Pending callbacks hold a shared
 * pointer to State, so it outlives the transport object if that is destroyed first. The closed
 * flag stops both chains. Nothing is locked, so calls belong on the loop whose executor connect()
 * picked up, and reading begins only with start().
 */
#include "capture/webSocketTransport.h"

#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace qp::capture {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocketTransport::State : std::enable_shared_from_this<State> {
    explicit State(const asio::any_io_executor& ex) : ws(ex) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    MessageHandler on_message;
    CloseHandler on_close;
    // True while a write is under way; send() then only queues, as the stream permits one write at
    // a time.
    bool writing = false;
    bool closed = false;

    void read_more() {
        if (closed) return;
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Closing the socket cancels a pending read, but its callback still runs; this check
            // keeps it from reporting a failure.
            if (self->closed) return;
            if (ec) {
                self->fail("浏览器连接已关闭: " + ec.message());
                return;
            }
            std::string msg = beast::buffers_to_string(self->buffer.data());
            // Without this the next message would be appended to the one just copied out.
            self->buffer.consume(self->buffer.size());
            if (self->on_message) self->on_message(std::move(msg));
            self->read_more();
        });
    }
    void write_next() {
        if (closed || outbox.empty()) {
            writing = false;
            return;
        }
        writing = true;
        ws.text(true);
        // The write reads the front entry in place, so it is popped only on completion. A
        // push_back on the deque does not move it.
        ws.async_write(asio::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->closed) return;
            if (ec) {
                self->fail("写入浏览器连接失败: " + ec.message());
                return;
            }
            self->outbox.pop_front();
            self->write_next();
        });
    }
    void fail(const std::string& why) {
        if (closed) return;
        closed = true;
        // Taken out and called last, so the owner is told once, when the state is already closed.
        auto cb = std::move(on_close);
        on_message = nullptr;
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        if (cb) cb(why);
    }
};

awaitable<std::unique_ptr<WebSocketTransport>> WebSocketTransport::connect(unsigned short port, std::string path,
                                                                           Millis limit) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<State>(ex);
    auto& lowest = beast::get_lowest_layer(st->ws);
    lowest.expires_after(limit);
    co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
    // A fresh deadline: connecting and the handshake each get the full limit.
    lowest.expires_after(limit);
    st->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "quillpost");
    }));
    co_await st->ws.async_handshake("127.0.0.1:" + std::to_string(port), path, asio::use_awaitable);
    // The old deadline would otherwise end a read that is merely waiting for the browser.
    lowest.expires_never();
    st->ws.read_message_max(256 * 1024 * 1024);  // full-page screenshots are large
    co_return std::unique_ptr<WebSocketTransport>(new WebSocketTransport(st));
}

WebSocketTransport::~WebSocketTransport() { close(); }

void WebSocketTransport::start(MessageHandler on_message, CloseHandler on_close) {
    st_->on_message = std::move(on_message);
    st_->on_close = std::move(on_close);
    st_->read_more();
}

void WebSocketTransport::send(std::string message) {
    if (st_->closed) return;
    st_->outbox.push_back(std::move(message));
    if (!st_->writing) st_->write_next();
}

void WebSocketTransport::close() {
    if (st_->closed) return;
    st_->closed = true;
    st_->on_message = nullptr;
    // A local close is silent: the handlers are dropped uncalled, along with whatever they
    // captured.
    st_->on_close = nullptr;
    beast::error_code ignored;
    beast::get_lowest_layer(st_->ws).socket().close(ignored);
}

}  // namespace qp::capture
