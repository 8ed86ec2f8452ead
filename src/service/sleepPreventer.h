// Keeps the computer and the display awake while the service runs.
#pragma once

#include <cstdint>
#include <mutex>

#include "service/globalResources.h"

namespace qp::service {

// Execution-state values: ES_CONTINUOUS alone clears the requirement;
// with ES_SYSTEM_REQUIRED and ES_DISPLAY_REQUIRED it keeps both awake.
inline constexpr std::uint32_t EXECUTION_STATE_CLEAR = 0x80000000u;
inline constexpr std::uint32_t EXECUTION_STATE_PREVENT = 0x80000003u;

// The execution state asks for the calling thread only: start() is meant for
// the main thread, which lives as long as the service.
class SleepPreventer final : public Stoppable {
public:
    // Clears any continuous requirement the calling thread had (one call).
    SleepPreventer();
    ~SleepPreventer() override;
    SleepPreventer(const SleepPreventer&) = delete;
    SleepPreventer& operator=(const SleepPreventer&) = delete;

    // Asks for system and display; a second start() makes no call.
    void start();
    // Clears the requirement; without a start() before, makes no call.
    void stop() override;
    bool preventing() const;

private:
    mutable std::mutex m_;
    bool _preventing = false;
};

}  // namespace qp::service
