// One object the whole process shares (the desktop, the settings, the ports
// no page may reach, ...). The service's runtime (service/runtime.h) puts each
// in place once, in its documented order, before the threads that read it
// start; a second set, or a read before the set, is a wiring fault and throws
// SlotError naming the object instead of handing out a default or a null.
//
// A slot made with a built-in value reads that value until it is set (the
// pace, the chat window classes): the parts that use it work on their own in
// a unit test, and the running service still sets it exactly once.
//
// Tests do not set slots directly: a ScopedRuntime puts what a test needs in
// place and restores what was there when it ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qp::platform {

struct SlotError : std::logic_error {
    using std::logic_error::logic_error;
};

template <class T>
class ProcessSlot {
public:
    // `what` names the object in the fault's message ("the desktop").
    explicit ProcessSlot(const char* what) : what_(what) {}
    ProcessSlot(const char* what, T built_in) : what_(what), built_in_(std::move(built_in)) {}
    ProcessSlot(const ProcessSlot&) = delete;
    ProcessSlot& operator=(const ProcessSlot&) = delete;

    void set(T value) {
        std::lock_guard lk(mutex_);
        if (value_) throw SlotError(std::string(what_) + " is set twice: the runtime sets it once, at start");
        if (is_null(value)) throw SlotError(std::string(what_) + " is set to nothing");
        value_.emplace(std::move(value));
    }

    // The value; the built-in one while none is set; SlotError when neither.
    const T& get() const {
        if (value_) return *value_;
        if (built_in_) return *built_in_;
        throw SlotError(std::string(what_) + " is read before it is set: the runtime sets it at start");
    }
    T& get() { return const_cast<T&>(std::as_const(*this).get()); }

    bool is_set() const { return value_.has_value(); }
    const char* what() const { return what_; }

    // Puts `value` in place (nothing: none set) and returns what was there;
    // only ScopedRuntime uses it.
    std::optional<T> exchange(std::optional<T> value) {
        std::lock_guard lk(mutex_);
        std::swap(value, value_);
        return value;
    }

private:
    template <class U>
    static bool is_null(const U& v) {
        if constexpr (requires { v == nullptr; }) return v == nullptr;
        else return false;
    }

    const char* what_;
    std::optional<T> built_in_;
    std::optional<T> value_;
    std::mutex mutex_;
};

// What one test puts in the process's slots; on destruction every slot it
// touched gets back what it had, the last set first.
class ScopedRuntime {
public:
    ScopedRuntime() = default;
    ScopedRuntime(const ScopedRuntime&) = delete;
    ScopedRuntime& operator=(const ScopedRuntime&) = delete;
    ~ScopedRuntime() {
        for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) (*it)();
    }

    // Sets `slot` to `value` (replacing what a test or the runtime put there)
    // for this object's life.
    template <class T, class V>
    ScopedRuntime& set(ProcessSlot<T>& slot, V&& value) {
        auto previous = std::make_shared<std::optional<T>>(slot.exchange(T(std::forward<V>(value))));
        restores_.push_back([&slot, previous] { slot.exchange(std::move(*previous)); });
        return *this;
    }

    // Leaves `slot` unset (its built-in value, if any, is read) for this
    // object's life.
    template <class T>
    ScopedRuntime& clear(ProcessSlot<T>& slot) {
        auto previous = std::make_shared<std::optional<T>>(slot.exchange(std::nullopt));
        restores_.push_back([&slot, previous] { slot.exchange(std::move(*previous)); });
        return *this;
    }

private:
    std::vector<std::function<void()>> restores_;
};

}  // namespace qp::platform
