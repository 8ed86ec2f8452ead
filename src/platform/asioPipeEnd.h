// A pipe end over an asio stream: a POSIX descriptor in the Linux build, an
// overlapped pipe handle on Windows. The builds differ only in the stream.
#pragma once

#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "platform/browserProcess.h"

namespace qp::platform {

// The end of the pipe (eof, or a write to a closed reader) is broken_pipe
// whatever the system calls it; a close() during an operation is
// operation_canceled.
inline std::error_code pipe_error(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (!ec) return {};
    if (ec == error::eof || ec == error::broken_pipe) return std::make_error_code(std::errc::broken_pipe);
    if (ec == error::operation_aborted) return std::make_error_code(std::errc::operation_canceled);
    return {ec.value(), std::system_category()};
}

template <class Stream>
class AsioPipeEnd final : public PipeEnd {
public:
    template <class Executor, class Native>
    AsioPipeEnd(const Executor& ex, Native native) : stream_(ex, native) {}
    void async_read_some(std::span<char> buffer, Handler handler) override {
        stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                [h = std::move(handler)](const boost::system::error_code& ec, std::size_t n) {
                                    h(pipe_error(ec), n);
                                });
    }
    void async_write(std::span<const char> buffer, Handler handler) override {
        boost::asio::async_write(stream_, boost::asio::buffer(buffer.data(), buffer.size()),
                                 [h = std::move(handler)](const boost::system::error_code& ec, std::size_t n) {
                                     h(pipe_error(ec), n);
                                 });
    }
    void close() override {
        boost::system::error_code ignored;
        stream_.close(ignored);
    }

private:
    Stream stream_;
};

}  // namespace qp::platform
