// A desktop that hands every call to another one: a test derives from it and
// overrides only what it hooks (a process list, a window dying mid-run, the
// boxes), everything else behaving as the desktop beneath.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace qp::test {

class ForwardingDesktop : public platform::Desktop {
public:
    explicit ForwardingDesktop(platform::Desktop& inner) : inner_(inner) {}
    using WindowHandle = platform::WindowHandle;

    std::string name() const override { return inner_.name(); }
    void press(platform::Key k) override { inner_.press(k); }
    void chord(platform::Chord c) override { inner_.chord(c); }
    void alt_tap() override { inner_.alt_tap(); }
    void put_text(const std::string& t) override { inner_.put_text(t); }
    std::string get_text() override { return inner_.get_text(); }
    void write_clipboard(unsigned f, std::span<const std::uint8_t> d) override { inner_.write_clipboard(f, d); }
    void offer_clipboard(unsigned f, platform::ClipboardBytes d) override { inner_.offer_clipboard(f, std::move(d)); }
    bool wait_offer_read(std::chrono::milliseconds t) override { return inner_.wait_offer_read(t); }
    void set_clipboard_reader(std::uint32_t pid) override { inner_.set_clipboard_reader(pid); }
    void set_clipboard_reader_window(WindowHandle w) override { inner_.set_clipboard_reader_window(w); }
    std::vector<std::string> refused_readers() override { return inner_.refused_readers(); }
    void withdraw_offer() override { inner_.withdraw_offer(); }
    platform::InputDesktopFacts input_desktop() override { return inner_.input_desktop(); }
    std::vector<platform::WindowInfo> enum_windows() override { return inner_.enum_windows(); }
    std::string window_title(WindowHandle w) override { return inner_.window_title(w); }
    void com_initialize() override { inner_.com_initialize(); }
    void restore_window(WindowHandle w) override { inner_.restore_window(w); }
    void show_window(WindowHandle w) override { inner_.show_window(w); }
    void set_foreground_window(WindowHandle w) override { inner_.set_foreground_window(w); }
    void bring_window_to_top(WindowHandle w) override { inner_.bring_window_to_top(w); }
    void set_topmost(WindowHandle w, bool t) override { inner_.set_topmost(w, t); }
    WindowHandle foreground_window() override { return inner_.foreground_window(); }
    platform::WindowFacts describe_window(WindowHandle w) override { return inner_.describe_window(w); }
    bool window_responds(WindowHandle w, std::chrono::milliseconds t) override { return inner_.window_responds(w, t); }
    bool has_focus_window(WindowHandle w) override { return inner_.has_focus_window(w); }
    bool in_menu_mode(WindowHandle w) override { return inner_.in_menu_mode(w); }
    bool wait_input_idle(WindowHandle w, std::chrono::milliseconds t) override { return inner_.wait_input_idle(w, t); }
    void cancel_menu_mode(WindowHandle w) override { inner_.cancel_menu_mode(w); }
    void post_close(WindowHandle w) override { inner_.post_close(w); }
    std::optional<std::chrono::milliseconds> user_idle_time() override { return inner_.user_idle_time(); }
    std::vector<std::string> process_names() override { return inner_.process_names(); }
    bool is_admin() override { return inner_.is_admin(); }
    long long shell_execute_runas(const std::string& exe, const std::string& params) override {
        return inner_.shell_execute_runas(exe, params);
    }
    void error_box(const std::string& title, const std::string& text) override { inner_.error_box(title, text); }
    void info_box(const std::string& title, const std::string& text) override { inner_.info_box(title, text); }

protected:
    platform::Desktop& inner_;
};

}  // namespace qp::test
