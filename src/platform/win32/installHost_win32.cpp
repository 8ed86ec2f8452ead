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
#include <wrl/client.h>
#include <aclapi.h>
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

using Microsoft::WRL::ComPtr;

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
                           reinterpret_cast<void**>(service.GetAddressOf())));
    VARIANT empty;
    VariantInit(&empty);
    check("ITaskService::Connect", service->Connect(empty, empty, empty, empty));
    Bstr root(L"\\");
    check("ITaskService::GetFolder", service->GetFolder(root.b, folder.GetAddressOf()));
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

// The private namespace bound to the Administrators SID, made by the
// service or opened by the installer; nullptr where there is none (not
// supported, or not made yet). Kept open for the life of the process: the
// names in it live as long as a handle to it does.
HANDLE private_namespace(bool create, const SECURITY_ATTRIBUTES* sa) {
    HANDLE boundary = CreateBoundaryDescriptorW(wide(PRIVATE_NAMESPACE).c_str(), 0);
    if (!boundary) return nullptr;  // Wine 8 returns nothing here (and has no AddSIDToBoundaryDescriptor)
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    HANDLE ns = nullptr;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
        AddSIDToBoundaryDescriptor(&boundary, admins)) {
        if (create) ns = CreatePrivateNamespaceW(const_cast<SECURITY_ATTRIBUTES*>(sa), boundary,
                                                 wide(PRIVATE_NAMESPACE).c_str());
        if (!ns) ns = OpenPrivateNamespaceW(boundary, wide(PRIVATE_NAMESPACE).c_str());
    }
    DeleteBoundaryDescriptor(boundary);
    return ns;
}

std::string owner_of(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return {};
    std::string text;
    LPWSTR raw = nullptr;
    if (owner && ConvertSidToStringSidW(owner, &raw)) {
        text = narrow(raw);
        LocalFree(raw);
    }
    LocalFree(sd);
    return text;
}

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
                                                            TASK_LOGON_GROUP, empty, task.GetAddressOf()));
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
    check("ITaskFolder::GetTask", folder->GetTask(path.b, task.GetAddressOf()));
    VARIANT empty;
    VariantInit(&empty);
    ComPtr<IRunningTask> running;
    check("IRegisteredTask::RunEx",
          task->RunEx(empty, kRunUseSessionId, static_cast<LONG>(session), nullptr, running.GetAddressOf()));
}

void start_quit_listener(std::function<void()> on_quit, std::string* problems) {
    LocalSd sd;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.sd, FALSE};
    const auto note = [&](const std::string& text) {
        if (problems) *problems += (problems->empty() ? "" : "; ") + text;
    };
    const HANDLE ns = private_namespace(true, &sa);  // never closed
    const std::string mutex_name = ns ? RUNNING_MUTEX_PRIVATE_NAME : RUNNING_MUTEX_NAME;
    const std::string event_name = ns ? QUIT_EVENT_PRIVATE_NAME : QUIT_EVENT_NAME;
    // Owned by the calling (main) thread until the process ends; never closed.
    HANDLE running = CreateMutexW(&sa, TRUE, wide(mutex_name).c_str());
    if (!running) throw std::runtime_error("CreateMutexW 失败，错误 " + std::to_string(GetLastError()));
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        const std::string owner = owner_of(running);
        if (squatted_object(true, owner)) {
            // Made first by another program: not ours to hold or to trust.
            // The listening port already keeps a second copy out.
            CloseHandle(running);
            note("运行标记 " + mutex_name + " 已被其他程序占用（所有者 " + owner + "），已忽略");
        } else {
            CloseHandle(running);
            throw std::runtime_error("另一个实例正在运行");
        }
    }
    HANDLE quit = CreateEventW(&sa, FALSE, FALSE, wide(event_name).c_str());
    if (!quit) throw std::runtime_error("CreateEventW 失败，错误 " + std::to_string(GetLastError()));
    if (GetLastError() == ERROR_ALREADY_EXISTS && squatted_object(true, owner_of(quit))) {
        // Whoever made it could set it at will: it is never waited on.
        const std::string owner = owner_of(quit);
        CloseHandle(quit);
        note("退出事件 " + event_name + " 已被其他程序占用（所有者 " + owner + "），不予理会，安装程序将不能请求本服务退出");
        return;
    }
    std::thread([quit, on_quit = std::move(on_quit)] {
        if (WaitForSingleObject(quit, INFINITE) == WAIT_OBJECT_0) on_quit();
    }).detach();
}

QuitResult request_quit(std::chrono::milliseconds wait) {
    // The service's namespace first; the global names where there is none.
    const HANDLE ns = private_namespace(false, nullptr);
    const std::string mutex_name = ns ? RUNNING_MUTEX_PRIVATE_NAME : RUNNING_MUTEX_NAME;
    const std::string event_name = ns ? QUIT_EVENT_PRIVATE_NAME : QUIT_EVENT_NAME;
    struct CloseNamespace {
        HANDLE h;
        ~CloseNamespace() {
            if (h) ClosePrivateNamespace(h, 0);
        }
    } close_ns{ns};
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, wide(mutex_name).c_str());
    if (!running) return GetLastError() == ERROR_ACCESS_DENIED ? QuitResult::refused : QuitResult::not_running;
    HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(event_name).c_str());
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
