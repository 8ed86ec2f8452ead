// Starting a headless browser as a child process and talking to it through
// pipes. The capture driver decides which browser and which arguments; this
// layer only knows how a process and its pipes are made on each system.
//
// The DevTools pipe: the browser reads commands on one pipe and writes
// answers on another. On Linux those are its file descriptors 3 and 4 and the
// switch is --remote-debugging-pipe; on Windows the two handle numbers go on
// the command line (--remote-debugging-io-pipes=<read>,<write>) and the child
// inherits exactly those handles. The switch is added here, never by callers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace qp::platform {

struct BrowserLaunchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Our end of one pipe direction, driven by the caller's event loop. Handlers
// run on that loop; after close() pending operations end with an error.
class PipeEnd {
public:
    using Handler = std::function<void(std::error_code, std::size_t)>;
    virtual ~PipeEnd() = default;
    virtual void async_read_some(std::span<char> buffer, Handler handler) = 0;
    // Writes the whole buffer (or fails).
    virtual void async_write(std::span<const char> buffer, Handler handler) = 0;
    virtual void close() = 0;
};

struct BrowserLaunchOptions {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // after the program name, UTF-8
    bool devtools_pipe = false;          // connect the DevTools pipe (adds its switch)
    bool capture_stderr = false;         // the browser's standard error as a pipe
    // The browser's temporary folder (TMPDIR; Linux only), so the folders it
    // makes there go with its profile; empty: the service's own.
    std::filesystem::path temp_dir;
};

class BrowserProcess {
public:
    virtual ~BrowserProcess() = default;  // ends the process when still running
    virtual long pid() const = 0;
    // True while the process has not ended (never blocks).
    virtual bool running() = 0;
    // Ends the process and whatever it started; waits until it is gone.
    virtual void kill() = 0;
    // Present only when asked for at launch.
    virtual PipeEnd* devtools_reader() = 0;  // messages from the browser
    virtual PipeEnd* devtools_writer() = 0;  // messages to the browser
    virtual PipeEnd* stderr_reader() = 0;
};

// Starts the browser; throws BrowserLaunchError when the process cannot be
// made (a missing executable included). The child is tied to this process:
// it is ended when the service ends, however the service ends.
std::unique_ptr<BrowserProcess> launch_browser(const boost::asio::any_io_executor& executor,
                                               const BrowserLaunchOptions& options);

enum class BrowserFamily { Edge, Chromium, Firefox };

// Where this system keeps the given browser, most likely first; only paths
// that exist are listed.
std::vector<std::filesystem::path> browser_locations(BrowserFamily family);

// Whether a Chromium-family browser started by this process can run its
// sandbox. Not on Linux as root: Chromium refuses to start there unless told
// to run without it.
bool browser_sandbox_usable();

// Whether a process with this id exists (used to tell a killed run's left
// over profile folders from a running one's).
bool process_exists(long pid);

}  // namespace qp::platform
