// Objects that shutdown must stop, and the clean-up that stops them.
#pragma once

#include <atomic>
#include <memory>

namespace qp::service {

struct Stoppable {
    virtual ~Stoppable() = default;
    virtual void stop() = 0;
};

// Each entry is written once: `preventer` by the main thread before any other
// thread starts, `tray_icon` by the tray thread.
struct GlobalResources {
    std::shared_ptr<Stoppable> preventer;
    // Written by the tray thread while the main thread may already read it.
    std::atomic<std::shared_ptr<Stoppable>> tray_icon;
};

GlobalResources& global_resources();

// Stops the tray icon and the sleep preventer, then removes every registered
// temporary file. Run by the signal handler and by a completed self-update.
void cleanup_resources();

}  // namespace qp::service
