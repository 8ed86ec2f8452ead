#include "platform/win32/clipboardOwner.h"

#include <cstring>
#include <future>
#include <string>

#include "platform/desktop.h"
#include "platform/win32/win32Api.h"

namespace qp::platform::win32 {
namespace {

constexpr UINT WM_QP_OFFER = WM_APP + 1;
constexpr UINT WM_QP_WITHDRAW = WM_APP + 2;
constexpr wchar_t kClassName[] = L"QuillpostClipboardOwner";

// A copy of `data` in global memory, handed to the open clipboard as `format`.
void set_clipboard_copy(UINT format, const void* data, std::size_t size) {
    GlobalMemory memory(size);
    {
        GlobalLockGuard lock(memory.get());
        if (size) std::memcpy(lock.data(), data, size);
    }
    set_clipboard_data(format, memory);
}

}  // namespace

struct ClipboardOwner::OfferCall {
    UINT format = 0;
    ClipboardBytes data;
    bool taken = false;  // the owner window ran it
    std::string error;   // empty: done
};

struct ClipboardOwner::WithdrawCall {
    bool taken = false;
    std::string error;
};

namespace {
// Waits up to `ms` while answering the thread's messages (sent ones included),
// so a reader that holds the clipboard open for our WM_RENDERFORMAT is served.
void pump_for(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));  // for the thread's own loop
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    }
}
}  // namespace

void set_private_formats() {
    for (const auto& f : PRIVATE_CLIPBOARD_FORMATS) {
        const UINT id = RegisterClipboardFormatW(wide(f.name).c_str());
        if (!id) fail("RegisterClipboardFormatW");
        const DWORD value = f.value;
        set_clipboard_copy(id, &value, sizeof value);
    }
}

ClipboardOwner::ClipboardOwner() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(&ready); });
    try {
        started.get();
    } catch (...) {
        thread_.join();
        throw;
    }
}

ClipboardOwner::~ClipboardOwner() {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
}

bool ClipboardOwner::alive() const { return hwnd_ && IsWindow(hwnd_); }

void ClipboardOwner::run(std::promise<void>* ready) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // fails harmlessly when a previous owner registered it
    const HWND h = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), this);
    if (!h) {
        ready->set_exception(std::make_exception_ptr(
            DesktopError("CreateWindowExW failed, error " + std::to_string(GetLastError()))));
        return;
    }
    hwnd_ = h;
    ready->set_value();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

LRESULT CALLBACK ClipboardOwner::window_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        SetWindowLongPtrW(h, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
        return DefWindowProcW(h, msg, wp, lp);
    }
    auto* self = reinterpret_cast<ClipboardOwner*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (!self) return DefWindowProcW(h, msg, wp, lp);
    switch (msg) {
    case WM_QP_OFFER:
        self->do_offer(*reinterpret_cast<OfferCall*>(lp));
        return 0;
    case WM_QP_WITHDRAW:
        self->do_withdraw(*reinterpret_cast<WithdrawCall*>(lp));
        return 0;
    case WM_RENDERFORMAT:
        self->render_request(static_cast<UINT>(wp));
        return 0;
    case WM_RENDERALLFORMATS:
        // The owner is going away: no reader asked, so nothing is handed
        // over; the announced format goes with it.
        return 0;
    case WM_DESTROYCLIPBOARD: {
        // Someone emptied the clipboard: our data is no longer wanted.
        std::lock_guard lk(self->m_);
        self->pending_.reset();
        self->cv_.notify_all();
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(h);
        return 0;
    case WM_DESTROY: {
        std::lock_guard lk(self->m_);
        self->pending_.reset();
        self->cv_.notify_all();
        PostQuitMessage(0);
        return 0;
    }
    }
    return DefWindowProcW(h, msg, wp, lp);
}

// A program asked for the data (the clipboard is already open on its
// behalf, so no OpenClipboard here). Only the expected reader's process or a
// child of it gets it; any other gets nothing, is named, and the format stays
// announced for the client's own read.
void ClipboardOwner::render_request(UINT format) {
    DWORD expected = 0;
    HWND chat = nullptr;
    {
        std::lock_guard lk(m_);
        if (!pending_ || pending_->format != format) return;
        expected = reader_;
        chat = reader_window_;
    }
    DWORD reader = 0;
    if (const HWND opener = GetOpenClipboardWindow()) GetWindowThreadProcessId(opener, &reader);
    std::string image;
    bool allowed = false;
    try {
        for (const ProcessEntry& p : process_snapshot()) {
            if (reader == 0 || p.pid != reader) continue;  // no opener window: nobody we can name
            image = p.image;
            allowed = expected != 0 && (p.pid == expected || p.parent == expected);
            break;
        }
    } catch (const DesktopError&) {
        allowed = false;  // a reader that cannot be named is not the client
    }
    // The client reading while another of its windows is in front pastes
    // into that window, not into the chat.
    if (allowed && chat && GetForegroundWindow() != chat) {
        allowed = false;
        image += NOT_UNDER_CHAT_WINDOW;
    }
    if (!allowed) {
        std::lock_guard lk(m_);
        refused_.push_back(image);
        return;
    }
    render();
}

void ClipboardOwner::render() {
    Pending p;
    {
        std::lock_guard lk(m_);
        if (!pending_) return;
        p = std::move(*pending_);
        pending_.reset();
        last_read_ = p.id;
    }
    cv_.notify_all();
    try {
        set_clipboard_copy(p.format, p.data.data(), p.data.size());
    } catch (const DesktopError&) {
        // The reader gets nothing; it was still a read request.
    }
}

// Another process may hold the clipboard for a moment; try for ~0.5 s,
// answering messages meanwhile.
void ClipboardOwner::open_clipboard() {
    for (int i = 0;; ++i) {
        if (OpenClipboard(hwnd_)) return;
        if (i == 25) fail("OpenClipboard");
        pump_for(20);
    }
}

void ClipboardOwner::do_offer(OfferCall& call) {
    call.taken = true;
    try {
        open_clipboard();
        struct Closer {
            ~Closer() { CloseClipboard(); }
        } closer;
        {
            std::lock_guard lk(m_);
            pending_.reset();
            refused_.clear();
        }
        empty_clipboard();  // our WM_DESTROYCLIPBOARD for the previous offer runs here
        {
            std::lock_guard lk(m_);
            pending_ = Pending{call.format, std::move(call.data), ++offers_};
        }
        SetLastError(ERROR_SUCCESS);
        // A null handle announces the format; the call returns NULL for it.
        if (!SetClipboardData(call.format, nullptr) && GetLastError() != ERROR_SUCCESS) fail("SetClipboardData");
        set_private_formats();
    } catch (const std::exception& e) {
        std::lock_guard lk(m_);
        pending_.reset();
        call.error = e.what();
    }
}

void ClipboardOwner::offer(UINT format, ClipboardBytes data) {
    OfferCall call{format, std::move(data), false, {}};
    // The owner thread only pumps its own window, so this cannot hang on a
    // stranger; a timed send could return while the thread still uses `call`.
    SendMessageW(hwnd_, WM_QP_OFFER, 0, reinterpret_cast<LPARAM>(&call));
    // A window that is gone takes nothing: nothing was announced, and the
    // clipboard still holds what it held before.
    if (!call.taken) throw DesktopError("clipboard owner window did not take the offer, error " +
                                        std::to_string(GetLastError()));
    if (!call.error.empty()) throw DesktopError(call.error);
}

void ClipboardOwner::do_withdraw(WithdrawCall& call) {
    call.taken = true;
    {
        std::lock_guard lk(m_);
        pending_.reset();
    }
    cv_.notify_all();
    try {
        open_clipboard();
        struct Closer {
            ~Closer() { CloseClipboard(); }
        } closer;
        // Someone else's content since then is left alone.
        if (GetClipboardOwner() == hwnd_) empty_clipboard();
    } catch (const std::exception& e) {
        call.error = e.what();
    }
}

void ClipboardOwner::withdraw() {
    WithdrawCall call;
    SendMessageW(hwnd_, WM_QP_WITHDRAW, 0, reinterpret_cast<LPARAM>(&call));
    if (!call.taken) throw DesktopError("clipboard owner window did not take the withdrawal");
    if (!call.error.empty()) throw DesktopError(call.error);
}

void ClipboardOwner::set_reader(DWORD pid) {
    std::lock_guard lk(m_);
    reader_ = pid;
}

void ClipboardOwner::set_reader_window(HWND w) {
    std::lock_guard lk(m_);
    reader_window_ = w;
}

std::vector<std::string> ClipboardOwner::refused() {
    std::lock_guard lk(m_);
    return refused_;
}

bool ClipboardOwner::wait_read(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    const std::uint64_t id = offers_;
    if (id == 0) return false;
    cv_.wait_for(lk, timeout, [&] { return last_read_ == id || !pending_ || pending_->id != id; });
    return last_read_ == id;
}

}  // namespace qp::platform::win32
