#include "support/localHttpServer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qp::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LocalHttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    bool stopping = false;
    std::map<std::string, Handler> handlers;
    Handler every_path;
    std::vector<SeenRequest> seen;
    std::vector<std::thread> workers;
    std::set<tcp::socket*> open_sockets;
    int connections = 0;
};

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(impl_->io);
            boost::system::error_code ec;
            impl_->acceptor.accept(*sock, ec);
            std::lock_guard lk(impl_->m);
            if (impl_->stopping) return;
            if (ec) continue;
            ++impl_->connections;
            impl_->workers.emplace_back([this, sock] { serve(sock); });
        }
    });
}

LocalHttpServer::~LocalHttpServer() {
    {
        std::lock_guard lk(impl_->m);
        impl_->stopping = true;
        for (auto* s : impl_->open_sockets) {
            boost::system::error_code ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    impl_->cv.notify_all();
    {
        // Wake the blocking accept with a connection of our own.
        boost::system::error_code ec;
        asio::io_context io;
        tcp::socket poke(io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    impl_->accept_thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(impl_->m);
        workers.swap(impl_->workers);
    }
    for (auto& t : workers) t.join();
}

LocalHttpServer::LocalHttpServer(Handler every_path) : LocalHttpServer() {
    std::lock_guard lk(impl_->m);
    impl_->every_path = std::move(every_path);
}

void LocalHttpServer::on(const std::string& path, Handler h) {
    std::lock_guard lk(impl_->m);
    impl_->handlers[path] = std::move(h);
}

void LocalHttpServer::on_sequence(const std::string& path, std::vector<Reply> replies) {
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    on(path, [replies = std::move(replies), count](const SeenRequest&) {
        const std::size_t n = (*count)++;
        return replies[std::min(n, replies.size() - 1)];
    });
}

void LocalHttpServer::page(const std::string& path, std::string html, int status) {
    Reply r = Reply::text(std::move(html),
                          path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8", status);
    r.headers.emplace_back("Cache-Control", "no-store");
    on(path, [r = std::move(r)](const SeenRequest&) { return r; });
}

void LocalHttpServer::hang(const std::string& path) {
    Reply r;
    r.hang = true;
    on(path, [r](const SeenRequest&) { return r; });
}

bool LocalHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->m);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->seen.size() >= n; });
}

std::string LocalHttpServer::url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

std::vector<SeenRequest> LocalHttpServer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->seen;
}

int LocalHttpServer::connections() const {
    std::lock_guard lk(impl_->m);
    return impl_->connections;
}

int LocalHttpServer::hits(const std::string& path) const {
    std::lock_guard lk(impl_->m);
    return static_cast<int>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                          [&](const SeenRequest& r) { return r.path == path; }));
}

void LocalHttpServer::serve(std::shared_ptr<void> opaque) {
    auto sock = std::static_pointer_cast<tcp::socket>(opaque);
    {
        std::lock_guard lk(impl_->m);
        if (impl_->stopping) return;
        impl_->open_sockets.insert(sock.get());
    }
    struct Forget {
        Impl* impl;
        tcp::socket* s;
        ~Forget() {
            std::lock_guard lk(impl->m);
            impl->open_sockets.erase(s);
        }
    } forget{impl_.get(), sock.get()};

    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*sock, buf, req, ec);
    if (ec) return;
    SeenRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    seen.path = seen.target.substr(0, seen.target.find('?'));
    seen.body = req.body();
    seen.at = std::chrono::steady_clock::now();
    for (const auto& f : req) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        seen.headers[name] = std::string(f.value());
    }
    Handler h;
    {
        std::lock_guard lk(impl_->m);
        impl_->seen.push_back(seen);
        if (auto it = impl_->handlers.find(seen.path); it != impl_->handlers.end()) h = it->second;
        else h = impl_->every_path;
    }
    impl_->cv.notify_all();
    Reply reply = h ? h(seen) : Reply::text("not found", "text/plain", 404);

    const auto wait = [&](std::chrono::milliseconds d) {
        std::unique_lock lk(impl_->m);
        return !impl_->cv.wait_for(lk, d, [&] { return impl_->stopping; });  // false when stopping
    };
    if (reply.hang) {
        std::unique_lock lk(impl_->m);
        impl_->cv.wait(lk, [&] { return impl_->stopping; });
        return;
    }
    if (reply.delay.count() > 0 && !wait(reply.delay)) return;

    if (reply.chunks.empty()) {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.set(http::field::connection, "close");
        res.body() = reply.body;
        res.prepare_payload();
        http::write(*sock, res, ec);
    } else {
        http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.set(http::field::connection, "close");
        res.chunked(true);
        http::response_serializer<http::empty_body> sr{res};
        http::write_header(*sock, sr, ec);
        for (const auto& c : reply.chunks) {
            if (ec) return;
            if (reply.chunk_gap.count() > 0 && !wait(reply.chunk_gap)) return;
            asio::write(*sock, http::make_chunk(asio::buffer(c)), ec);
        }
        if (!ec) asio::write(*sock, http::make_chunk_last(), ec);
    }
    sock->shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace qp::test
