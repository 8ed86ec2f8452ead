/*
 * Frames text over a pair of pipe ends, ending each message with a NUL and sending or reading it
 * asynchronously. A read loop and a write chain each start their next operation from the previous
 * one's completion. Both hold the shared State, so a completion that arrives after destruction
 * still finds valid memory and stops at the closed flag. start() installs the handlers before the
 * first read, and the transport ends through either fail(), which reports a reason, or close(),
 * which is silent.
 */
#include "capture/pipeTransport.h"

#include <array>

namespace qp::capture {

struct PipeTransport::State {
    platform::PipeEnd* reader = nullptr;
    platform::PipeEnd* writer = nullptr;
    MessageHandler on_message;
    CloseHandler on_close;
    std::array<char, 64 * 1024> buf{};
    std::string partial;
    std::deque<std::string> outbox;
    // True while a write is in flight; send() then only queues, so writes never overlap and keep
    // their order.
    bool writing = false;
    bool closed = false;
};

PipeTransport::PipeTransport(platform::PipeEnd* reader, platform::PipeEnd* writer)
    : st_(std::make_shared<State>()) {
    st_->reader = reader;
    st_->writer = writer;
}

PipeTransport::~PipeTransport() { close(); }

void PipeTransport::start(MessageHandler on_message, CloseHandler on_close) {
    st_->on_message = std::move(on_message);
    st_->on_close = std::move(on_close);
    read_more();
}

void PipeTransport::read_more() {
    auto st = st_;
    if (st->closed) return;
    st->reader->async_read_some(std::span<char>(st->buf.data(), st->buf.size()),
                                [this, st](std::error_code ec, std::size_t n) {
                                    // Checked before `this` is used: the destructor sets closed,
                                    // so an open state means the transport still exists.
                                    if (st->closed) return;
                                    if (ec) {
                                        fail("浏览器管道已关闭: " + ec.message());
                                        return;
                                    }
                                    // With the five bytes "ab\0cd", "ab" completes a message,
                                    // start becomes 3, and "cd" waits in partial for the next
                                    // read.
                                    std::size_t start = 0;
                                    for (std::size_t i = 0; i < n; ++i) {
                                        if (st->buf[i] != '\0') continue;
                                        st->partial.append(st->buf.data() + start, i - start);
                                        start = i + 1;
                                        std::string msg = std::move(st->partial);
                                        st->partial.clear();
                                        if (st->on_message) st->on_message(std::move(msg));
                                        // The handler may have closed the transport, so the rest
                                        // of the buffer is dropped.
                                        if (st->closed) return;
                                    }
                                    st->partial.append(st->buf.data() + start, n - start);
                                    read_more();
                                });
}

void PipeTransport::send(std::string message) {
    if (st_->closed) return;
    message.push_back('\0');
    st_->outbox.push_back(std::move(message));
    if (!st_->writing) write_next();
}

void PipeTransport::write_next() {
    auto st = st_;
    if (st->closed || st->outbox.empty()) {
        st->writing = false;
        return;
    }
    st->writing = true;
    const std::string& front = st->outbox.front();
    st->writer->async_write(std::span<const char>(front.data(), front.size()),
                            [this, st](std::error_code ec, std::size_t) {
                                if (st->closed) return;
                                if (ec) {
                                    fail("写入浏览器管道失败: " + ec.message());
                                    return;
                                }
                                st->outbox.pop_front();
                                write_next();
                            });
}

void PipeTransport::fail(const std::string& why) {
    if (st_->closed) return;
    st_->closed = true;
    // Moved out first, so the handler runs from a local and can be called only once.
    auto on_close = std::move(st_->on_close);
    st_->on_message = nullptr;
    if (on_close) on_close(why);
}

void PipeTransport::close() {
    if (st_->closed) return;
    st_->closed = true;
    st_->on_message = nullptr;
    st_->on_close = nullptr;
    st_->outbox.clear();
}

}  // namespace qp::capture
