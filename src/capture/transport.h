// The lowest layer of the browser driver: whole protocol messages (JSON text)
// to and from a browser. Implementations: the DevTools pipe (Chromium family),
// a loopback WebSocket (Firefox), and a stub for tests.
#pragma once

#include <functional>
#include <string>

namespace qp::capture {

class Transport {
public:
    using MessageHandler = std::function<void(std::string)>;
    // Called once when the channel ends; the text says why.
    using CloseHandler = std::function<void(std::string)>;

    virtual ~Transport() = default;
    // Starts reading; handlers run on the capture loop.
    virtual void start(MessageHandler on_message, CloseHandler on_close) = 0;
    // Queues one message; never blocks. Messages after close() are dropped.
    virtual void send(std::string message) = 0;
    virtual void close() = 0;
};

}  // namespace qp::capture
