// File-system steps on Windows: DACLs for the current user, MoveFileExW.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/protectedAcl.h"
#include "platform/utf.h"
#include "platform/win32/win32Api.h"

namespace qp::platform {
namespace fs = std::filesystem;
namespace {

// Turns a Win32 error code into one line of text. System messages end in a line break, so trailing
// CR, LF and spaces are cut. A code without a message still gives its number, as in "[WinError
// 99999] unknown error". The calls made here can change the thread's last error, so callers pass a
// code they have already saved.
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
    // Read before any string is built, since an allocation could overwrite it. For the same reason
    // fail() has to come straight after the call that failed.
    const DWORD code = GetLastError();
    throw std::runtime_error(std::string(call) + ": " + system_text(code));
}

// The user SID of the process token, as a buffer that holds a TOKEN_USER.
std::vector<std::uint8_t> token_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("OpenProcessToken");
    const win32::UniqueHandle guard(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) fail("GetTokenInformation");
    std::vector<std::uint8_t> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) fail("GetTokenInformation");
    return buf;
}

// The SID lies inside the buffer, so the pointer is good only while the caller keeps that vector
// alive and unresized. The non-const reference also stops a temporary from being passed.
PSID user_sid(std::vector<std::uint8_t>& token_user_buf) {
    return reinterpret_cast<TOKEN_USER*>(token_user_buf.data())->User.Sid;
}

}  // namespace

// True when the folder was made here, false when the name was already taken; what exists then
// keeps its own permissions. The DACL goes in with the creation itself, so the folder never exists
// with inherited rights first.
bool create_private_directory(const fs::path& dir) {
    auto tu = token_user();
    LPWSTR sid_text = nullptr;
    if (!ConvertSidToStringSidW(user_sid(tu), &sid_text)) fail("ConvertSidToStringSidW");
    // D:P is a protected DACL, which takes no inheritable entries from the parent. Its one entry
    // allows (A) full file access (FA) to the user's SID, and OICI passes it on to files and
    // subfolders created inside.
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

namespace {

// The rules themselves are composed in portable code (protectedAcl.cpp) and
// tested on Linux: Wine's wineserver stores no DACL a program sets, so a
// Wine test cannot read them back.
std::wstring protected_sddl_for_token(bool inherit) {
    // The SID goes from UTF-16 to UTF-8 because protected_sddl works on narrow strings; the result
    // is widened again for the Win32 parser. `inherit` is true for a folder and false for a single
    // file.
    auto tu = token_user();
    LPWSTR sid_text = nullptr;
    if (!ConvertSidToStringSidW(user_sid(tu), &sid_text)) fail("ConvertSidToStringSidW");
    const std::string sid = utf16_to_utf8(std::u16string(sid_text, sid_text + lstrlenW(sid_text)));
    LocalFree(sid_text);
    const std::string sddl = platform::protected_sddl(sid, inherit);
    return std::wstring(sddl.begin(), sddl.end());  // ASCII only
}

using SecurityDescriptor = std::unique_ptr<void, decltype(&LocalFree)>;

// The system allocates the descriptor with LocalAlloc; the returned pointer owns it and frees it
// with LocalFree. Callers keep it in a local for as long as a raw pointer to it or into it is in
// use.
SecurityDescriptor descriptor_from(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    return SecurityDescriptor(sd, &LocalFree);
}

}  // namespace

// Same contract as create_private_directory, but the rules come from protected_sddl. An existing
// name gives false and its DACL is not brought up to date.
bool create_protected_directory(const fs::path& dir) {
    const SecurityDescriptor sd = descriptor_from(protected_sddl_for_token(true));
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
    if (CreateDirectoryW(dir.c_str(), &sa)) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) return false;
    throw fs::filesystem_error(system_text(code), dir, std::error_code(static_cast<int>(code), std::system_category()));
}

void protect_file(const fs::path& file) {
    const SecurityDescriptor sd = descriptor_from(protected_sddl_for_token(false));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // `dacl` points into the descriptor and is not a copy, so `sd` must outlive the
    // SetNamedSecurityInfoW call below.
    if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) fail("GetSecurityDescriptorDacl");
    // The call takes a non-const name, hence the local copy.
    std::wstring name = file.wstring();
    // The PROTECTED flag cuts the file off from its folder's inheritable entries. Owner, group and
    // SACL are passed as null and stay as they are. The error comes back as the return value, not
    // through GetLastError, so fail() would not fit here.
    const DWORD r = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
    if (r != ERROR_SUCCESS) throw std::runtime_error("SetNamedSecurityInfo: " + system_text(r));
}

// Replaces the file's DACL with a single entry that gives the current user read and write access.
// Nothing is merged from the old list.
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

    // ACCESS_ALLOWED_ACE ends in a DWORD that is already the start of the SID, so it is subtracted
    // to avoid counting it twice. For a SID with five subauthorities (28 bytes) that is 8 + 12 - 4
    // + 28 = 44 bytes.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    std::vector<std::uint8_t> acl_buf(acl_size);
    auto* acl = reinterpret_cast<PACL>(acl_buf.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION)) fail("InitializeAcl");
    if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sid))
        fail("AddAccessAllowedAce");

    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) fail("InitializeSecurityDescriptor");
    // The descriptor only points at the ACL, so `acl_buf` has to live until SetFileSecurityW
    // returns.
    if (!SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) fail("SetSecurityDescriptorDacl");
    if (!SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, &sd)) fail("SetFileSecurity");
}

// Moves `from` over `to`, replacing an existing file. MOVEFILE_COPY_ALLOWED is left out, so a move
// to another volume fails instead of turning into a copy and a delete.
void replace_file(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        throw fs::filesystem_error(system_text(code), from, to,
                                   std::error_code(static_cast<int>(code), std::system_category()));
    }
}

std::string_view text_line_ending() { return "\r\n"; }

namespace {

// Like fail(), but the exception carries the path and the error code. It reads the last error, so
// nothing that might change it may run between the failed call and this one.
[[noreturn]] void fail_path(const char* what, const fs::path& p) {
    const DWORD code = GetLastError();
    throw fs::filesystem_error(std::string(what) + ": " + system_text(code), p,
                               std::error_code(static_cast<int>(code), std::system_category()));
}

// Windows uses the first code when the last name is missing and the second when a folder on the
// way to it is.
bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// NtCreateFile with a RootDirectory: an entry opened relative to a folder's
// handle is the entry of that very folder, whatever its path names now.
struct NtUnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct NtObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    NtUnicodeString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
struct NtIoStatusBlock {
    union {
        LONG Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using NtCreateFileFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, NtObjectAttributes*, NtIoStatusBlock*, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
constexpr ULONG NT_FILE_OPEN = 1;
constexpr ULONG NT_FILE_DIRECTORY_FILE = 0x1, NT_FILE_SYNCHRONOUS_IO_NONALERT = 0x20, NT_FILE_NON_DIRECTORY_FILE = 0x40,
                NT_FILE_OPEN_FOR_BACKUP_INTENT = 0x4000, NT_FILE_OPEN_REPARSE_POINT = 0x200000;
constexpr ULONG NT_OBJ_CASE_INSENSITIVE = 0x40;
constexpr LONG NT_NOT_FOUND = static_cast<LONG>(0xC0000034), NT_PATH_NOT_FOUND = static_cast<LONG>(0xC000003A),
               NT_IS_A_DIRECTORY = static_cast<LONG>(0xC00000BA), NT_NOT_A_DIRECTORY = static_cast<LONG>(0xC0000103);

enum class Opened { ok, missing, wrong_kind };

// Opens the entry `name` (one path component) of the folder `parent`,
// never following a reparse point. `folder`: a folder is wanted, else a file.
Opened open_relative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, bool folder, HANDLE& out,
                     const fs::path& shown) {
    static const auto nt_create =
        reinterpret_cast<NtCreateFileFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile"));
    if (!nt_create) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        fail_path("无法打开", shown);
    }
    std::wstring buffer = name;
    NtUnicodeString us{static_cast<USHORT>(buffer.size() * sizeof(wchar_t)),
                       static_cast<USHORT>(buffer.size() * sizeof(wchar_t)), buffer.data()};
    NtObjectAttributes oa{sizeof(NtObjectAttributes), parent, &us, NT_OBJ_CASE_INSENSITIVE, nullptr, nullptr};
    NtIoStatusBlock io{};
    const ULONG options = NT_FILE_OPEN_REPARSE_POINT | NT_FILE_SYNCHRONOUS_IO_NONALERT |
                          (folder ? NT_FILE_DIRECTORY_FILE | NT_FILE_OPEN_FOR_BACKUP_INTENT : NT_FILE_NON_DIRECTORY_FILE);
    const LONG status = nt_create(&out, access | SYNCHRONIZE, &oa, &io, nullptr, 0, share, NT_FILE_OPEN, options,
                                  nullptr, 0);
    if (status == 0) return Opened::ok;
    out = INVALID_HANDLE_VALUE;
    if (status == NT_NOT_FOUND || status == NT_PATH_NOT_FOUND) return Opened::missing;
    if (status == NT_IS_A_DIRECTORY || status == NT_NOT_A_DIRECTORY) return Opened::wrong_kind;
    SetLastError(static_cast<DWORD>(status));
    fail_path("无法打开", shown);
}

bool is_reparse_or_not(HANDLE h, bool want_folder, const fs::path& shown) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) fail_path("无法读取信息", shown);
    const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || is_folder != want_folder;
}

// Folds A-Z only; other letters keep their case, so "Ä" and "ä" stay different.
std::wstring lower_ascii(std::wstring s) {
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

}  // namespace

NewFile::NewFile(const fs::path& path, bool plain_folder_only) : path_(path) {
    // The folder is opened as itself (not what a reparse point names) and
    // without FILE_SHARE_DELETE: while we hold it, nobody can rename or
    // remove it and put a junction in its place.
    HANDLE dir = INVALID_HANDLE_VALUE;
    if (plain_folder_only) {
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. Reading
        // attributes is the only access needed.
        dir = CreateFileW(path.parent_path().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (dir == INVALID_HANDLE_VALUE) fail_path("无法打开下载目录", path.parent_path());
        BY_HANDLE_FILE_INFORMATION info{};
        const bool plain = GetFileInformationByHandle(dir, &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (!plain) {
            // A constructor that throws gets no destructor call, so the folder handle is closed by
            // hand.
            CloseHandle(dir);
            throw fs::filesystem_error("下载目录不是普通目录（可能是链接或交接点）", path.parent_path(),
                                       std::make_error_code(std::errc::not_a_directory));
        }
    }
    // CREATE_NEW fails on any existing name, link or not; nothing is followed.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    // Closing the folder handle could overwrite the error of the create, so it is saved here and
    // put back before it is examined.
    const DWORD create_error = GetLastError();
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
    SetLastError(create_error);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Both "exists" codes become the portable file_exists, so a caller can recognise a taken
        // name without knowing Win32 codes. Other codes stay system errors.
        const auto ec = (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
                            ? std::make_error_code(std::errc::file_exists)
                            : std::error_code(static_cast<int>(code), std::system_category());
        throw fs::filesystem_error("无法创建文件: " + system_text(code), path, ec);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

// Closes what close() has not. A failure here goes unreported, so a caller who must know calls
// close() first.
NewFile::~NewFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void NewFile::write(std::string_view data) {
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    while (!data.empty()) {
        // WriteFile counts in a DWORD, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
        // is written as 1, 1 and 0.5. The loop advances by what was really written, not by what
        // was asked.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, data.data(), chunk, &written, nullptr)) fail_path("写入文件失败", path_);
        data.remove_prefix(written);
    }
}

void NewFile::flush_to_disk() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) fail_path("写入磁盘失败", path_);
}

void NewFile::close() {
    if (handle_ == -1) return;
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Cleared before closing: if the close fails and throws, the destructor must not close the
    // same handle again.
    handle_ = -1;
    if (!CloseHandle(h)) fail_path("关闭文件失败", path_);
}

RemoveOutcome remove_plain_file(const fs::path& dir, const fs::path& name) {
    // Every level of the folder's path is opened relative to the one above
    // it, from the drive down, and none may be a reparse point (a junction or
    // a link put in place of a folder anywhere on the way). The folder is
    // held without delete sharing, so it cannot be renamed or replaced while
    // the file is opened in it, through its handle, and deleted through the
    // file's own handle: exactly what was checked goes, and no path is
    // followed a second time. (Wine 8 makes no junctions, so the Wine tests
    // show the handle-relative deletion, not a refused junction.)
    const fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir);
    win32::UniqueHandle level(CreateFileW(absolute.root_path().c_str(), FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
    if (!level) {
        if (is_missing(GetLastError())) return RemoveOutcome::missing;
        fail_path("无法打开目录", absolute.root_path());
    }
    fs::path so_far = absolute.root_path();
    const fs::path rel = absolute.relative_path();
    std::size_t left = static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
    for (const auto& part : rel) {
        if (part.empty()) {
            --left;
            continue;
        }
        so_far /= part;
        const bool last = --left == 0;
        HANDLE next = INVALID_HANDLE_VALUE;
        // The folder the file lies in is held without delete sharing.
        const ULONG share = last ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        switch (open_relative(level.get(), part.native(), FILE_READ_ATTRIBUTES | FILE_TRAVERSE, share, true, next, so_far)) {
            case Opened::missing: return RemoveOutcome::missing;
            case Opened::wrong_kind: return RemoveOutcome::not_a_plain_file;
            case Opened::ok: break;
        }
        win32::UniqueHandle opened(next);
        if (is_reparse_or_not(opened.get(), true, so_far)) return RemoveOutcome::not_a_plain_file;
        level = std::move(opened);  // the level above is closed, this one kept
    }

    const fs::path file = absolute / name;
    HANDLE fh = INVALID_HANDLE_VALUE;
    switch (open_relative(level.get(), name.native(), DELETE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, fh, file)) {
        case Opened::missing: return RemoveOutcome::missing;
        case Opened::wrong_kind: return RemoveOutcome::not_a_plain_file;
        case Opened::ok: break;
    }
    const win32::UniqueHandle f(fh);
    if (is_reparse_or_not(f.get(), false, file)) return RemoveOutcome::not_a_plain_file;
    // Deleting through the handle removes exactly what was checked.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(f.get(), FileDispositionInfo, &disposition, sizeof(disposition)))
        fail_path("无法删除文件", file);
    return RemoveOutcome::removed;
}

// Compares text only, without touching the disk: "C:\A" equals "c:\a", but "C:/a" does not equal
// "C:\a".
bool same_path_text(const fs::path& a, const fs::path& b) { return lower_ascii(a.native()) == lower_ascii(b.native()); }

CrossProcessLock::CrossProcessLock(const fs::path& key, std::chrono::milliseconds wait) {
    // Named after the key, case folded as the file system folds it; "Local\"
    // keeps it to this logon session. A mutex another program holds forever
    // costs us `wait`, no more.
    std::uint64_t h = 1469598103934665603ull;
    // Hashing gives a name of fixed length without the key's backslashes, which are not allowed
    // after the "Local\" prefix. The product wraps modulo 2^64. Processes meet on the same mutex
    // only if they compute this identically.
    for (wchar_t c : lower_ascii(key.native())) {
        h ^= static_cast<std::uint16_t>(c);
        h *= 1099511628211ull;
    }
    std::wstring name = L"Local\\QuillpostLock-";
    // Sixteen hex digits, highest first, with leading zeros kept: 0x1f becomes "000000000000001f".
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(h >> shift) & 0xF];
    // Opens the mutex if another process has already created it. Ownership is not requested here,
    // so it comes only from the wait below.
    const HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!m) return;
    handle_ = reinterpret_cast<std::intptr_t>(m);
    // The cap keeps a huge wait from being cut down by the cast or reaching INFINITE (0xFFFFFFFF):
    // 3000000000 ms becomes 2147483646.
    const DWORD r = WaitForSingleObject(m, static_cast<DWORD>(std::min<long long>(wait.count(), 0x7FFFFFFE)));
    // WAIT_ABANDONED: the last holder died holding it; the file it guarded is
    // whole anyway (it is only ever replaced by a rename).
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

CrossProcessLock::~CrossProcessLock() {
    if (handle_ == -1) return;
    const HANDLE m = reinterpret_cast<HANDLE>(handle_);
    // A mutex belongs to the thread that waited for it, so the lock must be destroyed on the
    // thread that built it. After a timeout there is nothing to release, only the handle to close.
    if (held_) ReleaseMutex(m);
    CloseHandle(m);
}

}  // namespace qp::platform
