// The bytes of one piece of clipboard content, in a vector whose resize and
// sized construction leave the new bytes as they come from the allocator,
// not zero-filled: a bitmap of tens of megabytes is then written once, by
// its decoder, instead of twice. Whoever sizes such a vector writes every
// byte of it before it is read (padding included).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace qp::platform {

// std::allocator, except that constructing an element without arguments
// default-initialises it (which, for bytes, leaves them unwritten).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ClipboardBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

inline ClipboardBytes clipboard_bytes(std::span<const std::uint8_t> data) {
    return ClipboardBytes(data.begin(), data.end());
}

}  // namespace qp::platform
