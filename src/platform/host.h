// Facts about the running process and host that every backend answers the
// same way whatever desktop is simulated.
#pragma once

#include <functional>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qp::platform {

std::filesystem::path executable_path();
inline std::filesystem::path executable_dir() { return executable_path().parent_path(); }
// This process's id (as the desktop's window descriptions give it).
long current_process_id();

// The process's arguments after the program path, as UTF-8.
std::vector<std::string> process_arguments(int argc, char** argv);

// The user's own folder for application data: the roaming AppData folder on
// Windows, $XDG_DATA_HOME (when absolute) or ~/.local/share elsewhere. Empty
// when it cannot be found.
std::filesystem::path user_data_dir();

// The folder of the service's own data (the send journal's database), the
// same for every user of the machine: "%ProgramData%\\Quillpost" on Windows,
// "$XDG_DATA_HOME/Quillpost" (or ~/.local/share/Quillpost) elsewhere. Empty
// when it cannot be found.
std::filesystem::path service_data_dir();

// Makes `dir` this process's temporary folder (TMPDIR; TMP and TEMP on
// Windows), for itself and the programs it starts.
void set_temp_folder(const std::filesystem::path& dir);
// Environment variable as UTF-8; `fallback` when unset.
std::string env(const char* name, const std::string& fallback = {});

// The computer's host name as UTF-8 (Windows: the DNS host name read through
// the wide API, so a Chinese computer name arrives whole). Throws
// std::runtime_error when it cannot be read.
std::string host_name();
// The first IPv4 address `name` resolves to, as dotted text; empty when it
// does not resolve.
std::string host_ipv4(const std::string& name);

// Writes UTF-8 text to standard output. On Windows, when standard output is a
// console, the text is written as UTF-16 (WriteConsoleW), which every console
// code page shows correctly; redirected output gets the UTF-8 bytes.
void write_console(std::string_view utf8);

// Opens (creating) a log file for appending. On Windows the file is shared for
// reading, writing and deleting, so another program may read it while the
// service writes, and a rotation may rename it while such a reader has it
// open. nullptr on failure.
std::FILE* open_log_for_append(const std::filesystem::path& p);
// Opens an existing file for reading, binary, close-on-exec; nullptr on failure.
std::FILE* open_for_reading(const std::filesystem::path& p);
// Cuts a file to length zero in place (the same file, not a new one); false
// when it cannot be opened for that.
bool empty_file_in_place(const std::filesystem::path& p);
// Cuts the file at the path back to `size` bytes; false when it cannot.
bool cut_file_to(const std::filesystem::path& p, std::uint64_t size);
// Whether the open file is still the file at the path: false once it (or its
// folder) was removed or renamed away, or another file took its name.
bool file_still_at(std::FILE* open_file, const std::filesystem::path& p);

// The local calendar time of `t` (thread-safe).
std::tm local_time(std::time_t t);

// Keeps a socket of the service out of every program it starts (a browser, the
// update's hand-over).
void keep_socket_from_children(std::uintptr_t native_socket);
// Whether a listening socket may ask for address reuse: on POSIX that only lets
// it bind over connections still in TIME_WAIT; on Windows SO_REUSEADDR would
// let another program bind the same port and take its connections.
bool listener_may_reuse_address();

// A write to a pipe or socket whose reader is gone (a browser that just died)
// fails with an error instead of ending the process. POSIX only: Windows has
// no such signal.
void ignore_broken_pipe();

// The console window being closed (or Ctrl+Break in it) asks for a stop the
// way SIGTERM does: `request_stop` is called, and the system is kept from
// ending the process until the process ends itself. Windows only (POSIX
// delivers SIGHUP/SIGTERM, handled as signals); Windows gives a closing
// console's process about five seconds before it ends it regardless.
void stop_on_console_close(std::function<void()> request_stop);

// Blocks of a megabyte or more (screenshots, decoded pictures, request bodies)
// go back to the system when they are freed. By default glibc raises its
// thresholds to the largest block freed so far and keeps up to twice that
// free in every thread's arena: a capture that cut its pieces on 15 picture
// workers held 190 MB after it had ended. The price is fresh pages for each
// such block (about 2.5 ms for a 1920x1080 picture's bitmap). Called once at
// start.
void release_large_blocks_on_free();

// UTF-8 <-> platform path without surprises on Windows.
std::filesystem::path path_from_utf8(const std::string& s);
std::string path_to_utf8(const std::filesystem::path& p);

}  // namespace qp::platform
