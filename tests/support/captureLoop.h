// Runs a coroutine on the capture loop from a test's own thread.
#pragma once

#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "capture/asyncKit.h"
#include "capture/sendDrawImage.h"

namespace qp::test {

// Runs `task` on the capture loop and waits for its result (or rethrows).
template <class T>
T on_capture_loop(capture::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(capture::capture_executor(), std::move(task), [&done](std::exception_ptr e, T v) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(v));
    });
    return result.get();
}

}  // namespace qp::test
