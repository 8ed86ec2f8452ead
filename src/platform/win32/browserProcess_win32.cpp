// Browser processes on Windows: CreateProcessW with the DevTools pipe given
// as --remote-debugging-io-pipes=<read>,<write>. The child inherits exactly
// the handles of its pipe ends (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), runs in a
// job object that ends it with the service, and our ends are overlapped named
// pipes driven by the caller's event loop.
#include "platform/browserProcess.h"
#include "platform/asioPipeEnd.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <cwchar>

#include <boost/asio/windows/stream_handle.hpp>

#include "platform/host.h"
#include "platform/utf.h"
#include "platform/win32/win32Api.h"

namespace qp::platform {
namespace asio = boost::asio;

namespace {

// wchar_t is 16 bits on Windows, so the UTF-16 units copy over one to one, surrogate pairs
// included.
std::wstring to_wide(const std::string& s) {
    const std::u16string w = utf8_to_utf16(s);
    return std::wstring(w.begin(), w.end());
}

// Call it right after the failing function: a later API call can overwrite the thread's last
// error.
std::string last_error_text(const char* what) {
    return std::string(what) + " failed, error " + std::to_string(GetLastError());
}

using WinPipeEnd = AsioPipeEnd<boost::asio::windows::stream_handle>;

using Handle = win32::UniqueHandle;

// One pipe: our end overlapped (for the event loop), the child's end
// blocking and inheritable. `ours_reads` says which way the bytes flow.
struct PipePair {
    Handle ours, theirs;
};

PipePair make_pipe(bool ours_reads) {
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\quillpost-browser-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
    PipePair p;
    p.ours = Handle(CreateNamedPipeW(
        name.c_str(),
        (ours_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0,
        nullptr));
    if (!p.ours) throw BrowserLaunchError(last_error_text("CreateNamedPipeW"));
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The only instance is taken by us at once: no other process can connect.
    p.theirs = Handle(CreateFileW(name.c_str(), ours_reads ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!p.theirs) throw BrowserLaunchError(last_error_text("CreateFileW(pipe)"));
    return p;
}

// Command-line quoting that CommandLineToArgvW and the C runtime undo.
std::wstring quote(const std::wstring& arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote, so they are counted until the next
        // character is known. One backslash and a quote become three backslashes and a quote,
        // which parse back to the original two characters.
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes are doubled since the closing quote follows them; a single one would
    // escape that quote and run this argument into the next.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

class WinBrowserProcess final : public BrowserProcess {
public:
    ~WinBrowserProcess() override { kill(); }
    long pid() const override { return static_cast<long>(pid_); }
    bool running() override { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    void kill() override {
        for (auto* p : {in_.get(), out_.get(), err_.get()})
            if (p) p->close();
        if (job_) TerminateJobObject(job_.get(), 1);
        if (process_) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), 10000);
        }
        // TerminateJobObject returns before the helpers are gone; they may
        // still hold files of the profile that is removed next.
        if (job_) {
            const ULONGLONG deadline = GetTickCount64() + 10000;
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
            while (QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
                   info.ActiveProcesses > 0 && GetTickCount64() < deadline)
                Sleep(10);
        }
    }
    PipeEnd* devtools_reader() override { return in_.get(); }
    PipeEnd* devtools_writer() override { return out_.get(); }
    PipeEnd* stderr_reader() override { return err_.get(); }

    DWORD pid_ = 0;
    Handle process_, job_;
    std::unique_ptr<PipeEnd> in_, out_, err_;
};

// The elevated service starts what it finds here, so only places a program
// of the user cannot write count: HKLM's App Paths (HKCU's is the user's),
// and Program Files as the system names it (the ProgramFiles variables come
// from an environment the user sets; %LOCALAPPDATA% is the user's own).
std::optional<std::filesystem::path> app_path(const wchar_t* exe) {
    const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
    wchar_t buf[MAX_PATH * 2];
    // RegGetValueW takes the buffer size in bytes, not characters.
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring v = buf;
    // The registered path may be wrapped in quotes, which are not part of the file name.
    if (v.size() >= 2 && v.front() == L'"' && v.back() == L'"') v = v.substr(1, v.size() - 2);
    return std::filesystem::path(v);
}

std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = path;
    // The buffer has to be freed even when the call failed; freeing null does nothing.
    CoTaskMemFree(path);
    return out;
}

// Appends p only if it is a regular file not yet listed. equivalent() compares the files
// themselves, so two spellings of one path count once, and the earlier entry keeps its place.
void add_existing(std::vector<std::filesystem::path>& out, const std::filesystem::path& p) {
    std::error_code ec;
    if (p.empty() || !std::filesystem::is_regular_file(p, ec)) return;
    for (const auto& q : out)
        if (std::filesystem::equivalent(q, p, ec)) return;
    out.push_back(p);
}

void add_in(std::vector<std::filesystem::path>& out, REFKNOWNFOLDERID folder, const wchar_t* rel) {
    const std::filesystem::path base = known_folder(folder);
    // With an empty base the relative path would be looked up under the current directory.
    if (!base.empty()) add_existing(out, base / rel);
}

}  // namespace

std::unique_ptr<BrowserProcess> launch_browser(const asio::any_io_executor& executor,
                                               const BrowserLaunchOptions& options) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(options.executable, ec))
        throw BrowserLaunchError("找不到可执行文件: " + path_to_utf8(options.executable));

    PipePair to_browser, from_browser, err;
    std::vector<HANDLE> inherit;
    std::wstring cmd = quote(options.executable.wstring());
    for (const auto& a : options.arguments) cmd += L" " + quote(to_wide(a));
    if (options.devtools_pipe) {
        to_browser = make_pipe(false);
        from_browser = make_pipe(true);
        inherit.push_back(to_browser.theirs.get());
        inherit.push_back(from_browser.theirs.get());
        cmd += L" --remote-debugging-io-pipes=" +
               std::to_wstring(reinterpret_cast<std::uintptr_t>(to_browser.theirs.get())) + L"," +
               std::to_wstring(reinterpret_cast<std::uintptr_t>(from_browser.theirs.get()));
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    Handle nul;
    if (options.capture_stderr) {
        err = make_pipe(true);
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        nul = Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr));
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = nul.get();
        si.StartupInfo.hStdOutput = nul.get();
        si.StartupInfo.hStdError = err.theirs.get();
        inherit.push_back(err.theirs.get());
        if (nul) inherit.push_back(nul.get());
    }

    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
        throw BrowserLaunchError(last_error_text("InitializeProcThreadAttributeList"));
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!inherit.empty() &&
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
        throw BrowserLaunchError(last_error_text("UpdateProcThreadAttribute"));
    si.lpAttributeList = attrs;

    auto proc = std::make_unique<WinBrowserProcess>();
    // The job ends the browser and everything it starts with this process;
    // a browser that cannot be tied to it is not started at all.
    proc->job_ = Handle(CreateJobObjectW(nullptr, nullptr));
    if (!proc->job_) throw BrowserLaunchError(last_error_text("CreateJobObjectW"));
    {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(proc->job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            throw BrowserLaunchError(last_error_text("SetInformationJobObject"));
    }

    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> cmd_buf(cmd.begin(), cmd.end());
    cmd_buf.push_back(L'\0');
    const BOOL ok = CreateProcessW(options.executable.wstring().c_str(), cmd_buf.data(), nullptr, nullptr,
                                   inherit.empty() ? FALSE : TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                                   nullptr, &si.StartupInfo, &pi);
    if (!ok) throw BrowserLaunchError(last_error_text("CreateProcessW"));
    proc->process_ = Handle(pi.hProcess);
    proc->pid_ = pi.dwProcessId;
    if (!AssignProcessToJobObject(proc->job_.get(), pi.hProcess)) {
        const std::string why = last_error_text("AssignProcessToJobObject");
        TerminateProcess(pi.hProcess, 1);  // still suspended: it never ran
        CloseHandle(pi.hThread);
        throw BrowserLaunchError(why);
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    // The child has its copies; ours of its ends go now so that an ended
    // browser shows up as a broken pipe.
    to_browser.theirs.reset();
    from_browser.theirs.reset();
    err.theirs.reset();
    if (options.devtools_pipe) {
        proc->in_ = std::make_unique<WinPipeEnd>(executor, from_browser.ours.release());
        proc->out_ = std::make_unique<WinPipeEnd>(executor, to_browser.ours.release());
    }
    if (options.capture_stderr) proc->err_ = std::make_unique<WinPipeEnd>(executor, err.ours.release());
    return proc;
}

// Returns the installed candidates in order of preference, the registered path first; the list is
// empty when none exists. Edge looks in the x86 folder first, the other two in the regular one.
std::vector<std::filesystem::path> browser_locations(BrowserFamily family) {
    std::vector<std::filesystem::path> out;
    switch (family) {
    case BrowserFamily::Edge:
        if (auto p = app_path(L"msedge.exe")) add_existing(out, *p);
        add_in(out, FOLDERID_ProgramFilesX86, L"Microsoft\\Edge\\Application\\msedge.exe");
        add_in(out, FOLDERID_ProgramFiles, L"Microsoft\\Edge\\Application\\msedge.exe");
        break;
    case BrowserFamily::Chromium:
        if (auto p = app_path(L"chrome.exe")) add_existing(out, *p);
        add_in(out, FOLDERID_ProgramFiles, L"Google\\Chrome\\Application\\chrome.exe");
        add_in(out, FOLDERID_ProgramFilesX86, L"Google\\Chrome\\Application\\chrome.exe");
        break;
    case BrowserFamily::Firefox:
        if (auto p = app_path(L"firefox.exe")) add_existing(out, *p);
        add_in(out, FOLDERID_ProgramFiles, L"Mozilla Firefox\\firefox.exe");
        add_in(out, FOLDERID_ProgramFilesX86, L"Mozilla Firefox\\firefox.exe");
        break;
    }
    return out;
}

bool browser_sandbox_usable() { return true; }

bool process_exists(long pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Being denied access proves that a process with this id exists, so it counts as alive; other
    // errors count as gone.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
}

}  // namespace qp::platform
