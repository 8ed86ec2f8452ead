// The service's own clipboard owner: a hidden message-only window on a thread
// of its own that announces clipboard content without data (delayed
// rendering) and hands the data over when a program asks for it.
//
// How Win32 behaves here (also under Wine, across processes):
// - SetClipboardData(format, NULL) by the window that opened and emptied the
//   clipboard announces the format; a reader's GetClipboardData makes the
//   system send WM_RENDERFORMAT to that window, which answers with
//   SetClipboardData(format, data) without opening the clipboard.
// - EmptyClipboard by anyone sends WM_DESTROYCLIPBOARD to the previous owner.
// - DestroyWindow on the owner sends WM_RENDERALLFORMATS first, so what was
//   announced stays readable after the owner is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <windows.h>

namespace qp::platform::win32 {

class ClipboardOwner {
public:
    ClipboardOwner();   // starts the owner thread and its window; throws DesktopError
    ~ClipboardOwner();  // renders what is still announced, then ends the thread
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // open -> empty -> `format` announced -> private formats -> close, on the
    // owner's thread. Throws DesktopError.
    void offer(UINT format, std::vector<std::uint8_t> data);
    // True once a reader asked for the last offer's data; false when it was
    // replaced or `timeout` passed first.
    bool wait_read(std::chrono::milliseconds timeout);

private:
    struct Pending {
        UINT format = 0;
        std::vector<std::uint8_t> data;
        std::uint64_t id = 0;
    };
    struct OfferCall;

    static LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
    void run(std::promise<void>* ready);
    void do_offer(OfferCall& call);  // owner thread
    void render(bool all);           // owner thread

    std::thread thread_;
    HWND hwnd_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Pending> pending_;
    std::uint64_t offers_ = 0;
    std::uint64_t last_read_ = 0;
};

// The private formats written beside every piece of clipboard content. Call
// with the clipboard open and emptied by the caller. Throws DesktopError.
void set_private_formats();

}  // namespace qp::platform::win32
