// A small Windows program for the self-update tests under Wine.
//   update_probe.exe --trust-root <cert.der>   adds a certificate to the
//                                              machine's Root store
//   update_probe.exe --dacl <path> <out.txt>   writes the DACL of a file or
//                                              folder, read back through
//                                              GetSecurityInfo, as SDDL
//   update_probe.exe --hold <path> <seconds>   opens a file without delete
//                                              sharing (nobody may rename or
//                                              replace it) and keeps it open
//                                              that long
//   update_probe.exe [args...]                 the "new version": writes its
//                                              command line to
//                                              update_probe_started.txt beside
//                                              itself and exits
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--trust-root") {
        std::ifstream f(argv[2], std::ios::binary);
        const std::vector<char> der((std::istreambuf_iterator<char>(f)), {});
        if (der.empty()) return 2;
        if (!CertAddEncodedCertificateToSystemStoreW(L"Root", reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size())))
            return 3;
        return 0;
    }
    if (argc == 4 && std::wstring(argv[1]) == L"--dacl") {
        const HANDLE h = CreateFileW(argv[2], READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 4;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                        nullptr, &sd);
        CloseHandle(h);
        if (r != ERROR_SUCCESS) return 5;
        LPWSTR text = nullptr;
        if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                  &text, nullptr))
            return 6;
        const int len = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), len, nullptr, nullptr);
        LocalFree(text);
        LocalFree(sd);
        std::ofstream(argv[3], std::ios::binary) << utf8;
        return 0;
    }
    if (argc == 4 && std::wstring(argv[1]) == L"--hold") {
        const HANDLE h = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 7;
        Sleep(static_cast<DWORD>(_wtoi(argv[3])) * 1000);
        CloseHandle(h);
        return 0;
    }
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe, n);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"update_probe_started.txt";
    const wchar_t* cmd = GetCommandLineW();
    const int len = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, cmd, -1, utf8.data(), len, nullptr, nullptr);
    std::ofstream out(path.c_str(), std::ios::binary);
    out << utf8;
    return 0;
}
