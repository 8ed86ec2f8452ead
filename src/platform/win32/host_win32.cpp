// Host facts on Windows. The C runtime's argv and getenv are in the ANSI code
// page; the wide Win32 calls give the real text.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <cwchar>
#include <stdexcept>

#include "platform/host.h"
#include "platform/utf.h"

namespace qp::platform {

namespace {
std::string narrow(const wchar_t* w, std::size_t n) { return utf16_to_utf8(std::u16string(w, w + n)); }
std::wstring wide(std::string_view s) {
    const std::u16string w = utf8_to_utf16(s);
    return std::wstring(w.begin(), w.end());
}
}  // namespace

std::filesystem::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) { buf.resize(n); return std::filesystem::path(buf); }
        buf.resize(buf.size() * 2);
    }
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

std::vector<std::string> process_arguments(int, char**) {
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    if (!wargv) return out;
    for (int i = 1; i < n; ++i) {
        const std::wstring w(wargv[i]);
        out.push_back(utf16_to_utf8(std::u16string(w.begin(), w.end())));
    }
    LocalFree(wargv);
    return out;
}

std::filesystem::path user_data_dir() {
    PWSTR raw = nullptr;
    // Gives the folder even when it does not exist yet; the string is the caller's to free.
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    std::filesystem::path out;
    if (SUCCEEDED(hr) && raw) out = std::filesystem::path(raw);
    CoTaskMemFree(raw);
    return out;
}

std::filesystem::path service_data_dir() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &raw);
    std::filesystem::path out;
    if (SUCCEEDED(hr) && raw) out = std::filesystem::path(raw) / L"Quillpost";
    CoTaskMemFree(raw);
    return out;
}

// GetTempPathW (and so std::filesystem) reads TMP first, then TEMP.
void set_temp_folder(const std::filesystem::path& dir) {
    ::SetEnvironmentVariableW(L"TMP", dir.wstring().c_str());
    ::SetEnvironmentVariableW(L"TEMP", dir.wstring().c_str());
}

std::string env(const char* name, const std::string& fallback) {
    const std::u16string wname16 = utf8_to_utf16(name);
    const std::wstring wname(wname16.begin(), wname16.end());
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return fallback;
    std::wstring buf(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    buf.resize(got);
    return utf16_to_utf8(std::u16string(buf.begin(), buf.end()));
}

std::string host_name() {
    DWORD n = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);  // asks for the size
    if (n == 0) throw std::runtime_error("无法读取主机名 " + std::to_string(GetLastError()));
    std::wstring buf(n, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n))
        throw std::runtime_error("无法读取主机名 " + std::to_string(GetLastError()));
    return narrow(buf.data(), n);
}

std::string host_ipv4(const std::string& name) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return {};
    std::string out;
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    ADDRINFOW* res = nullptr;
    if (GetAddrInfoW(wide(name).c_str(), nullptr, &hints, &res) == 0 && res) {
        wchar_t text[INET_ADDRSTRLEN] = {0};
        auto* in = reinterpret_cast<sockaddr_in*>(res->ai_addr);
        if (InetNtopW(AF_INET, &in->sin_addr, text, INET_ADDRSTRLEN)) out = narrow(text, wcslen(text));
        FreeAddrInfoW(res);
    }
    WSACleanup();
    return out;
}

void write_console(std::string_view utf8) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        // Redirected to a file or a pipe: the reader gets UTF-8 bytes.
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fflush(stdout);
        return;
    }
    // A console shows UTF-16 text whatever its code page (936 on Chinese
    // Windows would turn UTF-8 bytes into mojibake).
    std::fflush(stdout);
    const std::wstring w = wide(utf8);
    const wchar_t* at = w.data();
    DWORD left = static_cast<DWORD>(w.size());
    while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(out, at, left, &written, nullptr) || written == 0) break;
        at += written;
        left -= written;
    }
}

std::FILE* open_log_for_append(const std::filesystem::path& p) {
    // The C runtime's own sharing leaves out FILE_SHARE_DELETE, so while any
    // program has the file open it could not be renamed at midnight.
    const HANDLE h = CreateFileW(p.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY | _O_WRONLY);
    if (fd == -1) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "ab");
    if (!f) _close(fd);  // also closes the handle
    return f;
}

std::FILE* open_for_reading(const std::filesystem::path& p) { return _wfopen(p.wstring().c_str(), L"rb"); }

bool empty_file_in_place(const std::filesystem::path& p) {
    std::FILE* f = _wfopen(p.wstring().c_str(), L"wb");
    if (!f) return false;
    return std::fclose(f) == 0;
}

bool cut_file_to(const std::filesystem::path& p, std::uint64_t size) {
    const HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    const bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
}

// The same volume and file index through the open handle and through the
// path. A file whose folder was removed cannot be opened by its path any more.
bool file_still_at(std::FILE* open_file, const std::filesystem::path& p) {
    const HANDLE mine = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(open_file)));
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    if (mine == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(mine, &a)) return false;
    const HANDLE there = CreateFileW(p.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (there == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(there, &b);
    CloseHandle(there);
    return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow && a.nNumberOfLinks > 0;
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

// Nothing to do: the service starts programs either without inheritance
// (the update's hand-over) or with an explicit list of the handles they get
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST for a browser), so an inheritable
// socket handle never reaches them.
void keep_socket_from_children(std::uintptr_t) {}

bool listener_may_reuse_address() { return false; }

// A write to a closed pipe or socket fails with ERROR_NO_DATA or
// WSAECONNRESET; no signal ends the process.
void ignore_broken_pipe() {}

namespace {
std::function<void()>* g_console_stop = nullptr;  // set once, never freed

// Runs on a thread the system starts for the event. Returning would let the
// system end the process at once, cutting the send in progress: the handler
// asks for the stop and waits; the stop ends the process.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // Ctrl+C: SIGINT
    static std::atomic<bool> asked{false};
    if (g_console_stop && !asked.exchange(true)) (*g_console_stop)();
    if (event == CTRL_BREAK_EVENT) return TRUE;
    Sleep(INFINITE);
    return TRUE;
}
}  // namespace

void stop_on_console_close(std::function<void()> request_stop) {
    g_console_stop = new std::function<void()>(std::move(request_stop));
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The C runtime's malloc is the process heap: a block above its virtual
// allocation threshold (under 1 MB on x64) has pages of its own, released by
// the free, and free space beyond the decommit threshold is handed back.
void release_large_blocks_on_free() {}

}  // namespace qp::platform
