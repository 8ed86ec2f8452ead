#include "update/fakeHttpServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qp::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeHttpServer::Impl {
    Handler handler;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<SeenRequest> seen;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> conns;
    std::vector<std::shared_ptr<tcp::socket>> sockets;

    void serve(std::shared_ptr<tcp::socket> sp) {
        tcp::socket& sock = *sp;
        try {
            beast::flat_buffer buf;
            for (;;) {
                http::request<http::string_body> req;
                http::read(sock, buf, req);
                SeenRequest r;
                r.method = std::string(req.method_string());
                r.target = std::string(req.target());
                r.content_type = std::string(req[http::field::content_type]);
                r.body = req.body();
                r.at = std::chrono::steady_clock::now();
                {
                    std::lock_guard lk(mu);
                    seen.push_back(r);
                }
                cv.notify_all();
                const FakeAnswer a = handler(r);
                if (a.delay.count() > 0) {
                    std::unique_lock lk(mu);
                    cv.wait_for(lk, a.delay, [&] { return stopping.load(); });
                    if (stopping) return;
                }
                http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
                res.set(http::field::content_type, a.content_type);
                res.body() = a.body;
                // One exchange per connection: a client never waits on an idle
                // kept-alive socket of this server.
                res.keep_alive(false);
                res.prepare_payload();
                http::write(sock, res);
                break;
            }
        } catch (const std::exception&) {
        }
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
    }

    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto sock = std::make_shared<tcp::socket>(ioc);
            acceptor.accept(*sock, ec);
            if (ec || stopping) return;
            std::lock_guard lk(mu);
            sockets.push_back(sock);
            conns.emplace_back([this, sock] { serve(sock); });
        }
    }
};

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->thread = std::thread([this] { impl_->accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    impl_->stopping = true;
    impl_->cv.notify_all();
    // Wake the blocking accept with a connection of our own.
    try {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    std::vector<std::thread> conns;
    {
        std::lock_guard lk(impl_->mu);
        conns.swap(impl_->conns);
        for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conns) t.join();
}

std::vector<SeenRequest> FakeHttpServer::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->seen;
}

bool FakeHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->seen.size() >= n; });
}

}  // namespace qp::test
