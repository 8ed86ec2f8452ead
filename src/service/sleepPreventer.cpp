/*
 * Asks the platform to keep system and display awake between start() and stop(); the flag under
 * the mutex makes repeated calls do nothing.
 */
#include "service/sleepPreventer.h"

#include "platform/presence.h"

namespace qp::service {

SleepPreventer::SleepPreventer() {
    platform::presence().set_thread_execution_state(EXECUTION_STATE_CLEAR);
}

SleepPreventer::~SleepPreventer() {
    try {
        // An exception leaving a destructor would end the process, so it stops here.
        stop();
    } catch (...) {
    }
}

void SleepPreventer::start() {
    std::lock_guard lk(m_);
    if (_preventing) return;
    platform::presence().set_thread_execution_state(EXECUTION_STATE_PREVENT);
    _preventing = true;
}

void SleepPreventer::stop() {
    std::lock_guard lk(m_);
    if (!_preventing) return;
    platform::presence().set_thread_execution_state(EXECUTION_STATE_CLEAR);
    _preventing = false;
}

bool SleepPreventer::preventing() const {
    std::lock_guard lk(m_);
    return _preventing;
}

}  // namespace qp::service
