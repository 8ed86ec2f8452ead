// The service's one set of settings: its port and desktop, whom it trusts
// (the signer updates must carry, where update checks and error records go,
// an extra browser to start, which web origins may drive the API), how the
// sends are paced and bounded, where alerts go.
//
// They come from "quillpost.ini" beside the executable (an install under
// Program Files makes it writable by administrators only), with the built-in
// defaults for what the file does not set. Only the Linux build lets the
// environment override them: on Windows any program of the user can change
// the environment the elevated service starts with.
//
// File format: UTF-8 text (a leading byte-order mark is allowed), one
// `name = value` per line; blank lines, lines starting with `;` or `#` and
// section headers (`[...]`) are ignored. Unknown names and malformed lines
// are reported and skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pace.h"
#include "platform/processSlot.h"

namespace qp::service {

inline constexpr const char* SETTINGS_FILE_NAME = "quillpost.ini";
inline constexpr unsigned short DEFAULT_PORT = 5000;
inline constexpr std::uint64_t DEFAULT_MAX_BUFFERED_BYTES = 256ull << 20;

struct Settings {
    std::string publisher;     // subject name an update's signer must carry
    std::string update_url;    // update check address; empty: no checks
    std::string sls_endpoint;  // cloud log service host or base URL
    // False when sls_endpoint is "off": no ERROR record leaves the machine.
    bool remote_errors = true;
    // Whether the start writes its test ERROR record (which reaches the
    // cloud log when that is on).
    bool startup_test_record = true;
    std::string browser;       // extra browser executable; empty: none
    // The one version an update may bring although it is not newer ("2.0.3");
    // empty: none. Only the settings file can allow a downgrade.
    std::string allow_downgrade;
    // Web origins (scheme://host[:port], or "null") allowed without asking.
    std::vector<std::string> allowed_origins;
    bool any_origin = false;   // allowed_origins = *
    // The listening port on 127.0.0.1 as the file (or, on Linux,
    // QUILLPOST_PORT) sets it; none: DEFAULT_PORT.
    std::optional<unsigned short> port;
    // The desktop backend: "win32" or "sim" (the Linux build's
    // QUILLPOST_DESKTOP may choose it).
    std::string desktop;
    // How sends space their keys (pace.h).
    platform::Pace pace = platform::Pace::fixed;
    // What the request bodies being read at once may hold together, in bytes
    // (1 MB to 4 GB); a body that would pass it is refused with 503.
    std::uint64_t max_buffered_bytes = DEFAULT_MAX_BUFFERED_BYTES;
    // Window classes of the client, beside its main window, that are chat
    // windows and may take the keys of a send (a conversation opened in a
    // window of its own). Compared exactly; empty: only the main window.
    std::vector<std::string> chat_window_classes;
    // The send journal keeps records this many days, and at most this many.
    std::uint64_t journal_days = 30;
    std::uint64_t journal_max = 100'000;
    // The outbox's bounds: synchronous sends waiting for their turn,
    // asynchronous sends queued, and the megabytes their requests take.
    std::uint64_t max_waiting_sends = 1000;
    std::uint64_t max_queued_sends = 10'000;
    std::uint64_t max_queued_mb = 1024;
    // Alerts: where they are posted (an http(s) URL; empty: the tray only),
    // how long the client may be not ready, how many sends in a row may fail.
    std::string alert_webhook;
    std::chrono::minutes alert_after_minutes{30};
    std::uint64_t alert_failures = 5;

    // Where the values came from, for the start-up log.
    std::filesystem::path file;        // the file that was looked for
    bool file_read = false;            // it existed and was read
    std::vector<std::string> problems; // lines and values that were skipped
    std::vector<std::string> from_environment;  // names overridden (Linux)

    unsigned short listening_port() const { return port.value_or(DEFAULT_PORT); }
};

// Applies the text of a settings file to `s`. Never throws; what cannot be
// used is added to s.problems and leaves the value as it was.
void apply_settings_text(Settings& s, std::string_view text);

// An environment lookup: true with the value when the variable is set.
using EnvLookup = std::function<bool(const char* name, std::string& value)>;

// Applies QUILLPOST_PUBLISHER, QUILLPOST_UPDATE_URL, QUILLPOST_SLS_ENDPOINT,
// QUILLPOST_STARTUP_TEST_RECORD, QUILLPOST_BROWSER, QUILLPOST_ALLOWED_ORIGINS,
// QUILLPOST_PACE, QUILLPOST_MAX_BUFFERED_BYTES and
// QUILLPOST_CHAT_WINDOW_CLASSES where set.
void apply_environment(Settings& s, const EnvLookup& lookup);

// `defaults`, then the file (when it exists and is at most 64 KB), then, in
// the Linux build only, the environment.
Settings load_settings(const std::filesystem::path& file, Settings defaults);

// The process's environment where it may set settings (the Linux build,
// platform::environment_may_set_trust); on Windows a lookup that finds nothing.
EnvLookup process_environment();

// The port and the desktop of the Linux build's environment (QUILLPOST_PORT,
// "0" to "65535"; QUILLPOST_DESKTOP); the desktop defaults to the build's own
// backend. Throws std::invalid_argument naming a port that is not one.
void apply_port_and_desktop(Settings& s, const EnvLookup& lookup);

// Splits a list of window classes at commas; blanks around each are dropped,
// blanks inside are kept (class names may hold them). At most 32 names of at
// most 256 bytes each; false with `why` for a list beyond that.
bool parse_class_list(std::string_view text, std::vector<std::string>& out, std::string& why);

// The settings of the running service, set once at start by the runtime;
// read before that, they throw SlotError.
const Settings& settings();
platform::ProcessSlot<Settings>& settings_slot();

}  // namespace qp::service
