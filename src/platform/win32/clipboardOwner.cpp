#include "platform/win32/clipboardOwner.h"

#include <cstring>
#include <future>
#include <string>

#include "platform/desktop.h"
#include "platform/win32/win32Api.h"

namespace qp::platform::win32 {
namespace {

constexpr UINT WM_QP_OFFER = WM_APP + 1;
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
    std::vector<std::uint8_t> data;
    std::string error;  // empty: done
};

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
    case WM_RENDERFORMAT:
        // A program asked for the data: hand it over (the clipboard is
        // already open on the reader's behalf, so no OpenClipboard here).
        {
            std::lock_guard lk(self->m_);
            if (!self->pending_ || self->pending_->format != static_cast<UINT>(wp)) return 0;
        }
        self->render(false);
        return 0;
    case WM_RENDERALLFORMATS:
        // The owner is going away: leave the content readable.
        if (OpenClipboard(h)) {
            if (GetClipboardOwner() == h) self->render(true);
            CloseClipboard();
        }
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

// `all`: the WM_RENDERALLFORMATS hand-over, which is no reader's request.
void ClipboardOwner::render(bool all) {
    Pending p;
    {
        std::lock_guard lk(m_);
        if (!pending_) return;
        p = std::move(*pending_);
        pending_.reset();
        if (!all) last_read_ = p.id;
    }
    cv_.notify_all();
    try {
        set_clipboard_copy(p.format, p.data.data(), p.data.size());
    } catch (const DesktopError&) {
        // The reader gets nothing; it was still a read request.
    }
}

void ClipboardOwner::do_offer(OfferCall& call) {
    try {
        // Another process may hold the clipboard for a moment; try for ~0.5 s.
        for (int i = 0;; ++i) {
            if (OpenClipboard(hwnd_)) break;
            if (i == 25) fail("OpenClipboard");
            Sleep(20);
        }
        struct Closer {
            ~Closer() { CloseClipboard(); }
        } closer;
        {
            std::lock_guard lk(m_);
            pending_.reset();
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

void ClipboardOwner::offer(UINT format, std::vector<std::uint8_t> data) {
    OfferCall call{format, std::move(data), {}};
    // The owner thread only pumps its own window, so this cannot hang on a
    // stranger; a timed send could return while the thread still uses `call`.
    SendMessageW(hwnd_, WM_QP_OFFER, 0, reinterpret_cast<LPARAM>(&call));
    if (!call.error.empty()) throw DesktopError(call.error);
}

bool ClipboardOwner::wait_read(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    const std::uint64_t id = offers_;
    if (id == 0) return false;
    cv_.wait_for(lk, timeout, [&] { return last_read_ == id || !pending_ || pending_->id != id; });
    return last_read_ == id;
}

}  // namespace qp::platform::win32
