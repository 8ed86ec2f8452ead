// Task Scheduler 2.0 through COM, and the quit event/running mutex pair.
//
// Notes on how Win32 really behaves:
// - ITaskFolder::RegisterTask with TASK_LOGON_GROUP and no user runs the task
//   for whoever of that group logs on, in their own session; HighestAvailable
//   gives an administrator the full token without a consent prompt.
// - Objects in Global\ need SeCreateGlobalPrivilege to be created (SYSTEM,
//   services and Administrators hold it; a plain user outside session 0 does
//   not), so no unelevated program can make the quit event first.
// - A mutex whose owning thread ends is "abandoned": a waiter gets
//   WAIT_ABANDONED, which is how request_quit learns that the process ended.
// - Wine stores only its own defaults for a registered task (no triggers,
//   principal or action), so under Wine a task can be shown to exist, not
//   what it holds.
#include <windows.h>
#include <sddl.h>
#include <taskschd.h>
#include <wtsapi32.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/installHost.h"
#include "platform/win32/win32Api.h"

namespace qp::platform {
namespace {
using win32::narrow;
using win32::wide;

// TASK_RUN_USE_SESSION_ID; mingw-w64's taskschd.h lacks TASK_RUN_FLAGS.
constexpr LONG kRunUseSessionId = 0x4;

[[noreturn]] void com_fail(const char* call, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    throw std::runtime_error(std::string(call) + " 失败，错误 " + code);
}

void check(const char* call, HRESULT hr) {
    if (FAILED(hr)) com_fail(call, hr);
}

template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    T** put() { return &p; }
    T* operator->() const { return p; }
};

struct Bstr {
    BSTR b;
    explicit Bstr(const std::wstring& s) : b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    ~Bstr() { SysFreeString(b); }
};

// COM on this thread for the life of one call.
struct ComScope {
    HRESULT hr;
    ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// The root task folder of the local Task Scheduler.
void root_folder(ComPtr<ITaskService>& service, ComPtr<ITaskFolder>& folder) {
    check("CoCreateInstance(TaskScheduler)",
          CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                           reinterpret_cast<void**>(service.put())));
    VARIANT empty;
    VariantInit(&empty);
    check("ITaskService::Connect", service->Connect(empty, empty, empty, empty));
    Bstr root(L"\\");
    check("ITaskService::GetFolder", service->GetFolder(root.b, folder.put()));
}

struct LocalSd {
    PSECURITY_DESCRIPTOR sd = nullptr;
    LocalSd() {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(QUIT_OBJECTS_SDDL).c_str(), SDDL_REVISION_1,
                                                                  &sd, nullptr))
            throw std::runtime_error("ConvertStringSecurityDescriptorToSecurityDescriptorW 失败，错误 " +
                                     std::to_string(GetLastError()));
    }
    ~LocalSd() { LocalFree(sd); }
};

}  // namespace

void register_task(const std::string& name, const std::string& xml) {
    ComScope com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> folder;
    root_folder(service, folder);
    Bstr path(wide(name)), text(wide(xml));
    VARIANT empty;
    VariantInit(&empty);
    ComPtr<IRegisteredTask> task;
    check("ITaskFolder::RegisterTask", folder->RegisterTask(path.b, text.b, TASK_CREATE_OR_UPDATE, empty, empty,
                                                            TASK_LOGON_GROUP, empty, task.put()));
}

bool delete_task(const std::string& name) {
    ComScope com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> folder;
    root_folder(service, folder);
    Bstr path(wide(name));
    const HRESULT hr = folder->DeleteTask(path.b, 0);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return false;
    check("ITaskFolder::DeleteTask", hr);
    return true;
}

void run_task_in_console_session(const std::string& name) {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) throw std::runtime_error("没有用户登录到控制台");
    ComScope com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> folder;
    root_folder(service, folder);
    Bstr path(wide(name));
    ComPtr<IRegisteredTask> task;
    check("ITaskFolder::GetTask", folder->GetTask(path.b, task.put()));
    VARIANT empty;
    VariantInit(&empty);
    ComPtr<IRunningTask> running;
    check("IRegisteredTask::RunEx",
          task->RunEx(empty, kRunUseSessionId, static_cast<LONG>(session), nullptr, running.put()));
}

void start_quit_listener(std::function<void()> on_quit) {
    LocalSd sd;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.sd, FALSE};
    // Owned by the calling (main) thread until the process ends; never closed.
    HANDLE running = CreateMutexW(&sa, TRUE, wide(RUNNING_MUTEX_NAME).c_str());
    if (!running) throw std::runtime_error("CreateMutexW 失败，错误 " + std::to_string(GetLastError()));
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(running);
        throw std::runtime_error("另一个实例正在运行");
    }
    HANDLE quit = CreateEventW(&sa, FALSE, FALSE, wide(QUIT_EVENT_NAME).c_str());
    if (!quit) throw std::runtime_error("CreateEventW 失败，错误 " + std::to_string(GetLastError()));
    std::thread([quit, on_quit = std::move(on_quit)] {
        if (WaitForSingleObject(quit, INFINITE) == WAIT_OBJECT_0) on_quit();
    }).detach();
}

QuitResult request_quit(std::chrono::milliseconds wait) {
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, wide(RUNNING_MUTEX_NAME).c_str());
    if (!running) return GetLastError() == ERROR_ACCESS_DENIED ? QuitResult::refused : QuitResult::not_running;
    HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(QUIT_EVENT_NAME).c_str());
    if (!quit) {
        const DWORD e = GetLastError();
        CloseHandle(running);
        return e == ERROR_ACCESS_DENIED ? QuitResult::refused : QuitResult::not_running;
    }
    SetEvent(quit);
    CloseHandle(quit);
    const DWORD r = WaitForSingleObject(running, static_cast<DWORD>(wait.count()));
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(running);
    CloseHandle(running);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED ? QuitResult::ended : QuitResult::timed_out;
}

}  // namespace qp::platform
