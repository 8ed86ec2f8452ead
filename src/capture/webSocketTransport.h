// Messages over a WebSocket to a browser on the loopback interface (the
// WebDriver BiDi endpoint of Firefox).
#pragma once

#include <memory>
#include <string>

#include "capture/asyncKit.h"
#include "capture/transport.h"

namespace qp::capture {

class WebSocketTransport final : public Transport {
public:
    // Connects to ws://127.0.0.1:port<path>; fails after `limit`.
    static awaitable<std::unique_ptr<WebSocketTransport>> connect(unsigned short port, std::string path,
                                                                  Millis limit);
    ~WebSocketTransport() override;
    void start(MessageHandler on_message, CloseHandler on_close) override;
    void send(std::string message) override;
    void close() override;

    struct State;

private:
    explicit WebSocketTransport(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace qp::capture
