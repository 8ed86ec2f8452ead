// Waiting for what another thread or process makes true: the one polling
// loop tests use instead of a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace qp::test {

// Asks `pred` every `every` until it holds (true), or until `within` has
// passed (false; it is asked once more at the end).
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds within = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

}  // namespace qp::test
