// The service's own clipboard owner: a hidden message-only window on a thread
// of its own that announces clipboard content without data (delayed
// rendering) and hands the data over only to the reader it expects.
//
// How Win32 behaves here (also under Wine, across processes):
// - SetClipboardData(format, NULL) by the window that opened and emptied the
//   clipboard announces the format; a reader's GetClipboardData makes the
//   system send WM_RENDERFORMAT to that window, which answers with
//   SetClipboardData(format, data) without opening the clipboard.
// - Inside WM_RENDERFORMAT, GetOpenClipboardWindow() names the window the
//   reader opened the clipboard with (NULL when it gave none), and
//   GetWindowThreadProcessId on it gives the reading process.
// - Returning from WM_RENDERFORMAT without SetClipboardData gives that reader
//   nothing and leaves the format announced: the next reader's request comes
//   as another WM_RENDERFORMAT.
// - EmptyClipboard by anyone sends WM_DESTROYCLIPBOARD to the previous owner.
// - DestroyWindow on the owner sends WM_RENDERALLFORMATS first; what is not
//   rendered then is dropped from the clipboard.
// - A reader holds the clipboard open while it waits for WM_RENDERFORMAT, so
//   an owner that waits for the clipboard must go on answering its messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/clipboardBytes.h"

namespace qp::platform::win32 {

class ClipboardOwner {
public:
    ClipboardOwner();   // starts the owner thread and its window; throws DesktopError
    ~ClipboardOwner();  // ends the thread; what is still announced is dropped
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // False once the owner window is gone (its thread ended).
    bool alive() const;

    // open -> empty -> `format` announced -> private formats -> close, on the
    // owner's thread. Throws DesktopError, also when the owner window did not
    // take the call.
    void offer(UINT format, ClipboardBytes data);
    // True once the expected reader asked for the last offer's data; false
    // when it was replaced or `timeout` passed first.
    bool wait_read(std::chrono::milliseconds timeout);
    // The process whose read (or a child process's) gets the data; 0: nobody.
    void set_reader(DWORD pid);
    // The window that must have the foreground when the reader asks; null:
    // the foreground is not looked at.
    void set_reader_window(HWND w);
    // Image names of the readers refused since the last offer.
    std::vector<std::string> refused();
    // Drops the last offer and, while this window still owns the clipboard,
    // empties it. Throws DesktopError.
    void withdraw();

private:
    struct Pending {
        UINT format = 0;
        ClipboardBytes data;
        std::uint64_t id = 0;
    };
    struct OfferCall;
    struct WithdrawCall;

    static LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
    void run(std::promise<void>* ready);
    void do_offer(OfferCall& call);        // owner thread
    void do_withdraw(WithdrawCall& call);  // owner thread
    void open_clipboard();                 // owner thread; answers messages while it waits
    void render_request(UINT format);      // owner thread, in WM_RENDERFORMAT
    void render();                         // owner thread

    std::thread thread_;
    HWND hwnd_ = nullptr;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::optional<Pending> pending_;
    std::uint64_t offers_ = 0;
    std::uint64_t last_read_ = 0;
    DWORD reader_ = 0;
    HWND reader_window_ = nullptr;
    std::vector<std::string> refused_;
};

// The private formats written beside every piece of clipboard content. Call
// with the clipboard open and emptied by the caller. Throws DesktopError.
void set_private_formats();

}  // namespace qp::platform::win32
