// The simulated desktop: processes, top-level windows, a foreground window, a
// clipboard with formats, and a simulated WeCom client that reacts like the
// real one to everything the service relies on:
//   Ctrl+A selects its input, Backspace deletes the selection, Ctrl+V pastes
//   the clipboard (text, picture or file) into the draft, Enter sends the
//   draft as one message.
// Keys reach the WeCom input only while its main window is the foreground
// window; otherwise they are recorded as lost.
//
// Tests and people set the scene and read the chat through `api` (served
// under /sim/ by the service in sim mode).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace qp::platform::sim {

struct SimWindow {
    WindowHandle handle = 0;
    std::string class_name;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool topmost = false;
    bool is_wecom_main = false;  // the simulated client's main window
};

struct ApiAnswer {
    int status = 200;
    nlohmann::ordered_json body;
};

class SimDesktop final : public Desktop {
public:
    SimDesktop();
    std::string name() const override { return "sim"; }

    void press(Key key) override;
    void chord(Chord chord) override;
    void alt_tap() override;

    void put_text(const std::string& utf8) override;
    std::string get_text() override;
    void write_clipboard(unsigned format, std::span<const std::uint8_t> data) override;

    std::vector<WindowInfo> enum_windows() override;
    std::string window_title(WindowHandle w) override;
    void com_initialize() override;
    void restore_window(WindowHandle w) override;
    void set_foreground_window(WindowHandle w) override;
    void bring_window_to_top(WindowHandle w) override;
    void set_topmost(WindowHandle w, bool topmost) override;
    WindowHandle foreground_window() override;
    void post_close(WindowHandle w) override;

    std::vector<std::string> process_names() override;

    bool is_admin() override;
    long long shell_execute_runas(const std::string& exe, const std::string& params) override;
    void error_box(const std::string& title, const std::string& text) override;
    void info_box(const std::string& title, const std::string& text) override;

    // /sim/<path> with a JSON body (null for GET).
    ApiAnswer api(const std::string& method, const std::string& path, const nlohmann::json& body);

    // Direct access for unit tests.
    nlohmann::ordered_json chat() const;
    nlohmann::ordered_json state() const;
    WindowHandle add_window(const std::string& class_name, const std::string& title, bool visible,
                            bool wecom_main = false);
    void reset_scene(const nlohmann::json& scene);

private:
    struct Part {
        std::string type;  // "text" | "image" | "file"
        std::string text;
        int width = 0, height = 0;
        int bits = 0;
        std::string hash;  // pictures: FNV-1a 64 of the RGB pixels
        std::string path;
    };
    struct Clip {
        unsigned format = 0;
        std::vector<std::uint8_t> bytes;
    };

    void event(const std::string& e);
    void latency() const;
    bool wecom_has_focus() const;
    SimWindow* find(WindowHandle w);
    SimWindow& must_find(WindowHandle w);
    void paste_into_draft();
    static nlohmann::ordered_json part_json(const Part& p);

    mutable std::mutex m_;
    std::vector<SimWindow> windows_;  // index 0 = top of the Z order
    WindowHandle next_handle_ = 0x10010;
    WindowHandle foreground_ = 0;
    std::vector<std::string> processes_;
    std::optional<Clip> clipboard_;
    std::vector<Part> draft_;
    bool draft_selected_ = false;
    std::vector<std::vector<Part>> chat_;
    std::vector<std::string> events_;
    std::vector<nlohmann::ordered_json> boxes_;
    // scene switches
    bool readback_wrong_ = false;
    std::atomic<int> op_latency_ms_{0};  // real delay of each key/clipboard call
    bool foreground_locked_ = false;
    bool admin_ = true;
    long long runas_result_ = 42;
    std::set<unsigned> failing_formats_;
    std::set<std::string> failing_keys_;  // keys whose press throws
    int com_inits_ = 0;
};

}  // namespace qp::platform::sim
