// Host facts on Windows. The C runtime's argv and getenv are in the ANSI code
// page; the wide Win32 calls give the real text.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/host.h"
#include "platform/utf.h"

namespace qp::platform {

std::filesystem::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) { buf.resize(n); return std::filesystem::path(buf); }
        buf.resize(buf.size() * 2);
    }
}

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

}  // namespace qp::platform
