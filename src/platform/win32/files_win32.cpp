// File-system steps on Windows: DACLs for the current user, MoveFileExW.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/utf.h"

namespace qp::platform {
namespace fs = std::filesystem;
namespace {

std::string system_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) text = utf16_to_utf8(std::u16string(buf, buf + n));
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return "[WinError " + std::to_string(code) + "] " + (text.empty() ? std::string("unknown error") : text);
}

[[noreturn]] void fail(const char* call) {
    const DWORD code = GetLastError();
    throw std::runtime_error(std::string(call) + ": " + system_text(code));
}

// The user SID of the process token, as a buffer that holds a TOKEN_USER.
std::vector<std::uint8_t> token_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("OpenProcessToken");
    std::unique_ptr<void, decltype(&CloseHandle)> guard(token, &CloseHandle);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) fail("GetTokenInformation");
    std::vector<std::uint8_t> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) fail("GetTokenInformation");
    return buf;
}

PSID user_sid(std::vector<std::uint8_t>& token_user_buf) {
    return reinterpret_cast<TOKEN_USER*>(token_user_buf.data())->User.Sid;
}

}  // namespace

bool create_private_directory(const fs::path& dir) {
    auto tu = token_user();
    LPWSTR sid_text = nullptr;
    if (!ConvertSidToStringSidW(user_sid(tu), &sid_text)) fail("ConvertSidToStringSidW");
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid_text + L")";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    std::unique_ptr<void, decltype(&LocalFree)> sd_guard(sd, &LocalFree);
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    if (CreateDirectoryW(dir.c_str(), &sa)) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) return false;
    throw fs::filesystem_error(system_text(code), dir, std::error_code(static_cast<int>(code), std::system_category()));
}

void restrict_file_to_current_user(const fs::path& file) {
    auto tu = token_user();
    PSID sid = user_sid(tu);

    // Read the current descriptor first: a file we cannot query is reported
    // as such rather than as a failed write.
    DWORD needed = 0;
    GetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0) fail("GetFileSecurity");
    std::vector<std::uint8_t> current(needed);
    if (!GetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, current.data(), needed, &needed))
        fail("GetFileSecurity");

    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    std::vector<std::uint8_t> acl_buf(acl_size);
    auto* acl = reinterpret_cast<PACL>(acl_buf.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION)) fail("InitializeAcl");
    if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sid))
        fail("AddAccessAllowedAce");

    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) fail("InitializeSecurityDescriptor");
    if (!SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) fail("SetSecurityDescriptorDacl");
    if (!SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, &sd)) fail("SetFileSecurity");
}

void replace_file(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        throw fs::filesystem_error(system_text(code), from, to,
                                   std::error_code(static_cast<int>(code), std::system_category()));
    }
}

std::string_view text_line_ending() { return "\r\n"; }

}  // namespace qp::platform
