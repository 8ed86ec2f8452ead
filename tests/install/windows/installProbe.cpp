// Windows side of the installer tests, run under Wine:
//   install_probe version <exe>   the exe's version resource as one JSON line
//                                 (GetFileVersionInfoW, VerQueryValueW)
//   install_probe dacl <name>     the DACL of the named event, as SDDL
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/commandFiles.h"

namespace {
using qp::testprog::utf8;

// Quotes s and puts a backslash before each quote and backslash, so C:\x becomes "C:\\x". Going
// byte by byte is fine for UTF-8, whose multi-byte characters contain neither of the two.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Returns 0, or 1 after printing an error object, so the caller gets a JSON line on stdout either
// way.
int version(const wchar_t* exe) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
    if (size == 0) return std::printf("{\"error\":\"GetFileVersionInfoSizeW %lu\"}\n", GetLastError()), 1;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(exe, 0, size, data.data()))
        return std::printf("{\"error\":\"GetFileVersionInfoW %lu\"}\n", GetLastError()), 1;
    // The field order is the layout of the resource's translation entry; tr points into data, so
    // data must outlive it.
    struct Translation {
        WORD language, codepage;
    }* tr = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len) ||
        len < sizeof(Translation))
        return std::printf("{\"error\":\"no translation\"}\n"), 1;
    wchar_t block[64];
    // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\, the block that holds
    // the strings.
    std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", tr->language, tr->codepage);
    std::string out = "{";
    for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion"}) {
        wchar_t* value = nullptr;
        UINT chars = 0;
        const std::wstring path = std::wstring(block) + name;
        // Stays empty when the resource lacks the string, so the name is still printed.
        std::string text;
        // The reported length can include the closing null, which is cut off: "1.2" reported as 4
        // characters yields 3.
        if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars) && value)
            text = utf8(std::wstring(value, chars && value[chars - 1] == 0 ? chars - 1 : chars));
        out += json_string(utf8(name)) + ":" + json_string(text) + ",";
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
        char v[64];
        // Each DWORD packs two 16-bit parts: 0x00010002 and 0x00030000 print as 1.2.3.0.
        std::snprintf(v, sizeof v, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
        out += "\"fixed\":" + json_string(v);
    }
    std::printf("%s}\n", out.c_str());
    return 0;
}

int dacl(const wchar_t* name) {
    // READ_CONTROL is enough to read the DACL. Opening never creates the event, so a wrong name is
    // reported as an error.
    HANDLE h = OpenEventW(READ_CONTROL, FALSE, name);
    if (!h) return std::printf("{\"error\":\"OpenEventW %lu\"}\n", GetLastError()), 1;
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL acl = nullptr;
    // acl points into sd, so only sd is freed. The call returns its error code directly, which is
    // why r is printed below and not GetLastError.
    const DWORD r = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd);
    if (r != ERROR_SUCCESS) return std::printf("{\"error\":\"GetSecurityInfo %lu\"}\n", r), 1;
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr))
        return std::printf("{\"error\":\"ConvertSecurityDescriptorToStringSecurityDescriptorW %lu\"}\n",
                           GetLastError()), 1;
    std::printf("{\"dacl\":%s}\n", json_string(utf8(text)).c_str());
    LocalFree(text);
    LocalFree(sd);
    CloseHandle(h);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"version") return version(argv[2]);
    if (argc == 3 && std::wstring(argv[1]) == L"dacl") return dacl(argv[2]);
    // Exit code 2 marks wrong usage, apart from the 1 of a failed query.
    std::fprintf(stderr, "usage: install_probe version <exe> | dacl <event name>\n");
    return 2;
}
