// Messages over the browser's DevTools pipe: JSON texts, each ended by a NUL.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "capture/transport.h"
#include "platform/browserProcess.h"

namespace qp::capture {

class PipeTransport final : public Transport {
public:
    // The ends belong to the browser process object, which outlives this.
    PipeTransport(platform::PipeEnd* reader, platform::PipeEnd* writer);
    ~PipeTransport() override;
    void start(MessageHandler on_message, CloseHandler on_close) override;
    void send(std::string message) override;
    void close() override;

private:
    struct State;
    void read_more();
    void write_next();
    void fail(const std::string& why);
    std::shared_ptr<State> st_;
};

}  // namespace qp::capture
