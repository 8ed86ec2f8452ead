// The simulated desktop: processes, top-level windows, a foreground window, a
// clipboard with formats, and a simulated WeCom client that reacts like the
// real one to everything the service relies on:
//   Ctrl+A selects its input, Backspace deletes the selection, Ctrl+V pastes
//   the clipboard (text, picture or file) into the draft, Enter sends the
//   draft as one message.
// Keys reach the WeCom input only while its main window is the foreground
// window; otherwise they are recorded as lost. The keyboard has a key state
// (what GetAsyncKeyState reads), and keys act with the modifiers that are
// down: Enter or Backspace with Ctrl held is not Enter or Backspace.
// Like an ordinary window the client leaves Alt to the system: a lone Alt
// reaching it opens its keyboard menu, and while that menu is open every key
// goes to the menu until Esc, Alt, WM_CANCELMODE or a change of foreground
// ends it. A hung client (scene "hung") answers no message and handles the
// keys that reach it only once it is going again.
// Keys reach the input only while its input has the focus within the window
// (scene "input_focused") and while the input desktop is the user's own (not
// the lock screen or a secure desktop); otherwise they are lost as well.
//
// The clipboard models delayed rendering: an offer holds its data back until
// a reader (the client's Ctrl+V) asks for it, and that request is what
// wait_offer_read sees. Every write carries the private formats. A scene can
// make the client read its pastes late (paste_read_delay_ms): its keys are
// then handled in order on a thread of its own, each Ctrl+V that late, from
// whatever the clipboard holds by then — as a busy client does.
//
// Readers are processes: the client reads as WXWork.exe (or, with scene
// "client_reader": "helper", through a child process of it), and a scene's
// "clipboard_monitor" ({"image": "ClipMon.exe", "honours_exclusion": bool})
// is a program that reads every clipboard change as it happens, like
// clipboard managers and clipboard sync do; one that honours the exclusion
// formats leaves the service's content alone. A delayed offer hands its data
// only to the reader set_clipboard_reader names (or a child of it); any other
// reader gets nothing and the format stays announced.
// A scene's "foreground_thief" ({"when": "before_paste" | "after_paste",
// "class", "title"}) opens another program's window on top at the client's
// first Ctrl+V: before it (the paste lands there) or after it was read.
//
// Tests and people set the scene and read the chat through `api` (served
// under /sim/ by the service in sim mode).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/keys.h"

namespace qp::platform::sim {

struct SimWindow {
    WindowHandle handle = 0;
    std::string class_name;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool topmost = false;
    bool is_wecom_main = false;  // the simulated client's main window
    std::uint32_t pid = 0;       // the process that owns it
    // Another window of the client (settings, search, a profile): an edit
    // field with the focus that takes the keys when the window is in front.
    std::string edit_text;
    bool edit_selected = false;
};

struct SimProcess {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::string image;
};

struct ApiAnswer {
    int status = 200;
    nlohmann::ordered_json body;
};

class SimDesktop final : public Desktop {
public:
    SimDesktop();
    ~SimDesktop() override;
    std::string name() const override { return "sim"; }

    void press(Key key) override;
    void chord(Chord chord) override;
    void alt_tap() override;

    void put_text(const std::string& utf8) override;
    std::string get_text() override;
    void write_clipboard(unsigned format, std::span<const std::uint8_t> data) override;
    void offer_clipboard(unsigned format, ClipboardBytes data) override;
    bool wait_offer_read(std::chrono::milliseconds timeout) override;
    void set_clipboard_reader(std::uint32_t pid) override;
    void set_clipboard_reader_window(WindowHandle w) override;
    std::vector<std::string> refused_readers() override;
    void withdraw_offer() override;
    InputDesktopFacts input_desktop() override;

    std::vector<WindowInfo> enum_windows() override;
    std::string window_title(WindowHandle w) override;
    void com_initialize() override;
    void restore_window(WindowHandle w) override;
    void show_window(WindowHandle w) override;
    void set_foreground_window(WindowHandle w) override;
    void bring_window_to_top(WindowHandle w) override;
    void set_topmost(WindowHandle w, bool topmost) override;
    WindowHandle foreground_window() override;
    WindowFacts describe_window(WindowHandle w) override;
    bool window_responds(WindowHandle w, std::chrono::milliseconds timeout) override;
    bool has_focus_window(WindowHandle w) override;
    bool wait_input_idle(WindowHandle w, std::chrono::milliseconds timeout) override;
    bool in_menu_mode(WindowHandle w) override;
    void cancel_menu_mode(WindowHandle w) override;
    void post_close(WindowHandle w) override;

    std::vector<std::string> process_names() override;
    std::optional<std::chrono::milliseconds> user_idle_time() override;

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
                            bool wecom_main = false, const std::string& process = "app.exe");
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
        ClipboardBytes bytes;
        std::uint64_t offer = 0;  // non-zero: a delayed offer, rendered on first read
        bool rendered = false;
        std::vector<std::string> private_formats;  // registered names written beside it
    };

    // SendInput and GetAsyncKeyState of the simulated desktop.
    class Keys final : public Keyboard {
    public:
        explicit Keys(SimDesktop& d) : d_(d) {}
        std::size_t send(std::span<const KeyEvent> events) override { return d_.insert_keys(events); }
        bool is_down(std::uint16_t vk) override { return d_.key_is_down(vk); }

    private:
        SimDesktop& d_;
    };
    // A key as it reached the client, with the keys that were down then.
    struct QueuedKey {
        KeyEvent key;
        std::set<std::uint16_t> down;
    };

    std::size_t insert_keys(std::span<const KeyEvent> events);
    bool key_is_down(std::uint16_t vk);
    void deliver(const KeyEvent& e);                                         // m_ held
    void client_key(const KeyEvent& e, const std::set<std::uint16_t>& down);  // m_ held
    void editor_key(SimWindow& w, std::uint16_t k, const std::set<std::uint16_t>& down);  // m_ held
    SimWindow* client_window_in_front();                                      // m_ held
    std::chrono::milliseconds sim_now() const;  // the clock the user types by
    void user_catch_up();                       // m_ held: what the typing user typed by now
    void user_char(char c);                     // m_ held
    void client_loop();                                                      // the slow reader's thread
    void leave_menu(const std::string& why);                                 // m_ held
    void set_hung(bool hung);
    void event(const std::string& e);
    void latency() const;
    bool wecom_has_focus() const;
    bool keys_reach_input() const;
    SimWindow* find(WindowHandle w);
    SimWindow& must_find(WindowHandle w);
    void paste_into_draft();
    // As the reader `pid`: renders a pending offer for the expected reader;
    // null for an empty clipboard and for an offer refused to this reader.
    const Clip* read_clipboard(std::uint32_t pid);               // m_ held
    bool reader_allowed(std::uint32_t pid) const;                 // m_ held
    std::uint32_t process_of(const std::string& image);           // m_ held; started when missing
    const SimProcess* find_process(std::uint32_t pid) const;      // m_ held
    void clipboard_changed();                                     // m_ held: the monitor's turn
    void steal_foreground();                                      // m_ held
    static nlohmann::ordered_json part_json(const Part& p);

    mutable std::mutex m_;
    std::vector<SimWindow> windows_;  // index 0 = top of the Z order
    WindowHandle next_handle_ = 0x10010;
    WindowHandle foreground_ = 0;
    std::vector<SimProcess> processes_;
    std::uint32_t next_pid_ = 5000;
    std::uint32_t client_pid_ = 0;   // WXWork.exe
    std::uint32_t client_reader_ = 0;  // the process the client reads the clipboard through
    std::uint32_t monitor_pid_ = 0;  // a clipboard monitor, 0: none
    bool monitor_honours_exclusion_ = false;
    std::uint32_t expected_reader_ = 0;
    WindowHandle reader_window_ = 0;  // the read counts only while it is in front
    std::vector<std::string> refused_;  // readers refused since the last offer
    nlohmann::json thief_;              // foreground_thief, null once it struck
    std::optional<Clip> clipboard_;
    std::uint64_t offers_ = 0;
    std::uint64_t last_read_offer_ = 0;
    std::condition_variable offer_read_;
    std::vector<Part> draft_;
    // Time the client spent hashing pasted pictures: work of the simulated
    // chat, not of the service, reported on its own (/sim/clock) so that
    // benchmarks can take it out of the service's time.
    std::chrono::nanoseconds pixel_hash_time_{0};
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
    // keyboard and the client's key handling
    Keys keys_{*this};
    std::set<std::uint16_t> down_;            // keys down, one side each (LCONTROL, not CONTROL)
    std::vector<int> input_cuts_;             // per SendInput call: how many events go in (-1: all)
    bool swallows_alt_ = false;               // the client handles Alt itself (no keyboard menu)
    bool lone_alt_ = false;                   // Alt went down with no key since
    bool menu_mode_ = false;
    std::string menu_exit_ = "any";           // "any": WM_CANCELMODE or Esc; "escape": only Esc; "never"
    bool hung_ = false;
    // The client stops responding when this many pastes went in (-1: never).
    int hangs_after_pastes_ = -1;
    int pastes_handled_ = 0;
    std::vector<QueuedKey> queued_;           // keys that reached the client while it hung
    bool input_focused_ = true;               // the client's input has the focus within its window
    std::optional<bool> session_locked_ = false;
    std::optional<std::string> input_desktop_name_ = std::string("Default");
    // A client that reads late handles its keys in order on a thread of its
    // own, each Ctrl+V paste_read_delay_ms_ after it arrived.
    struct SlowKey {
        QueuedKey key;
        std::uint64_t scene = 0;
    };
    int paste_read_delay_ms_ = 0;
    // Every key the client gets waits this long in its queue (real time)
    // before its thread handles it: a busy client, whose menu opens only
    // after the lone Alt is taken from the queue.
    int key_lag_ms_ = 0;
    // A user typing (scene "typing_user"): from start_ms after the scene,
    // one character of `text` every interval_ms, for duration_ms, into
    // whatever window is in front, on the clock of the service's pauses.
    struct TypingUser {
        std::chrono::milliseconds start{0}, interval{200}, duration{0};
        std::string text = "abc";
        int typed = 0;
    };
    std::optional<TypingUser> typist_;
    std::chrono::milliseconds scene_start_{0};
    std::optional<std::chrono::milliseconds> last_user_input_;
    std::deque<SlowKey> slow_keys_;
    std::condition_variable slow_cv_;
    std::thread slow_thread_;
    std::uint64_t scene_ = 0;
    bool stopping_ = false;
};

}  // namespace qp::platform::sim
