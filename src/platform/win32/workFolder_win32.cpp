// The work folder on Windows: "%ProgramData%\Quillpost" from the known-folder
// API, made with the protected DACL and owner Administrators, checked when it
// exists (platform/workFolder.h), recorded in HKLM once made.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <random>

#include "platform/host.h"
#include "platform/utf.h"
#include "platform/win32/win32Api.h"
#include "platform/workFolder.h"

namespace qp::platform {
namespace fs = std::filesystem;
namespace {

constexpr const wchar_t* RECORD_KEY = L"SOFTWARE\\Quillpost";

fs::path g_root;

std::wstring wide(const std::string& s) {
    const std::u16string u = utf8_to_utf16(s);
    return std::wstring(u.begin(), u.end());
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(text)));
    LocalFree(text);
    return out;
}

fs::path program_data() {
    PWSTR raw = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &raw)) && raw) out = raw;
    CoTaskMemFree(raw);
    return out;
}

// The folder's facts, read through one handle of the folder itself (a link
// in its place is opened as the link, not followed).
std::optional<FolderFacts> read_facts(const fs::path& dir, std::string& why) {
    const win32::UniqueHandle h(CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
    if (!h) {
        why = "无法打开（错误 " + std::to_string(GetLastError()) + "）";
        return std::nullopt;
    }
    FolderFacts f;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) {
        why = "无法读取属性（错误 " + std::to_string(GetLastError()) + "）";
        return std::nullopt;
    }
    f.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.is_reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    f.volume = info.dwVolumeSerialNumber;
    f.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd);
    if (r != ERROR_SUCCESS) {
        why = "无法读取权限（错误 " + std::to_string(r) + "）";
        return std::nullopt;
    }
    std::unique_ptr<void, decltype(&LocalFree)> keep(sd, &LocalFree);
    f.owner_sid = sid_text(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(sd, &control, &revision)) f.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
    f.null_dacl = dacl == nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        AceFacts ace;
        ace.type = header->AceType;
        ace.flags = header->AceFlags;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
            ace.mask = allowed->Mask;
            ace.sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
        }
        f.aces.push_back(std::move(ace));
    }
    return f;
}

std::optional<FolderRecord> read_record() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RECORD_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return std::nullopt;
    FolderRecord rec;
    wchar_t path[MAX_PATH * 2] = {0};
    DWORD size = sizeof(path) - sizeof(wchar_t), type = 0;
    bool ok = RegQueryValueExW(key, L"WorkFolder", nullptr, &type, reinterpret_cast<BYTE*>(path), &size) ==
                  ERROR_SUCCESS && type == REG_SZ;
    rec.path = path;
    for (auto [name, field] : {std::pair{L"WorkFolderVolume", &rec.volume}, std::pair{L"WorkFolderId", &rec.file_id}}) {
        DWORD n = sizeof(std::uint64_t);
        ok = ok && RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(field), &n) == ERROR_SUCCESS &&
             type == REG_QWORD;
    }
    RegCloseKey(key);
    return ok ? std::optional<FolderRecord>(rec) : std::nullopt;
}

void write_record(const fs::path& dir, const FolderFacts& f) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, RECORD_KEY, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    const std::wstring path = dir.wstring();
    RegSetValueExW(key, L"WorkFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"WorkFolderVolume", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&f.volume), sizeof(f.volume));
    RegSetValueExW(key, L"WorkFolderId", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&f.file_id), sizeof(f.file_id));
    RegCloseKey(key);
}

// Creates `dir` with the work folder's descriptor; false when something is
// there already.
bool create_work_dir(const fs::path& dir, std::string& why) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::u16string sddl = utf8_to_utf16(work_folder_sddl());
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(sddl.c_str()), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
        why = "无法生成权限（错误 " + std::to_string(GetLastError()) + "）";
        return false;
    }
    std::unique_ptr<void, decltype(&LocalFree)> keep(sd, &LocalFree);
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    if (CreateDirectoryW(dir.c_str(), &sa)) return true;
    const DWORD code = GetLastError();
    why = code == ERROR_ALREADY_EXISTS ? std::string() : "无法创建（错误 " + std::to_string(code) + "）";
    return false;
}

// Gives a folder that passed the check the work folder's exact DACL.
void reapply_dacl(const fs::path& dir) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::u16string sddl = utf8_to_utf16(work_folder_sddl());
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(sddl.c_str()), SDDL_REVISION_1,
                                                              &sd, nullptr))
        return;
    std::unique_ptr<void, decltype(&LocalFree)> keep(sd, &LocalFree);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return;
    std::wstring name = dir.wstring();
    SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, dacl, nullptr);
}

std::string random_suffix() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string s;
    for (int i = 0; i < 8; ++i) s += alphabet[pick(rng)];
    return s;
}

// Finds or makes a usable folder among `tries`; the first usable one wins.
fs::path settle(const std::vector<fs::path>& tries, const std::optional<FolderRecord>& record,
                std::vector<std::string>& errors) {
    constexpr bool record_it = true;
    for (const auto& dir : tries) {
        std::string why;
        if (create_work_dir(dir, why)) {
            if (record_it)
                if (const auto f = read_facts(dir, why)) write_record(dir, *f);
            return dir;
        }
        if (why.empty()) {  // it exists: may it be used?
            const auto facts = read_facts(dir, why);
            if (facts) {
                const auto refusal = refusal_of_work_folder(*facts, record, dir);
                if (!refusal) {
                    const bool ours = record && record->path == dir;
                    if (!ours) {
                        reapply_dacl(dir);
                        if (record_it) write_record(dir, *facts);
                    }
                    return dir;
                }
                why = *refusal;
            }
        }
        errors.push_back("工作文件夹不可用: " + path_to_utf8(dir) + "（" + why + "），改用新的文件夹");
    }
    return {};
}

}  // namespace

WorkFolder prepare_work_folder() {
    WorkFolder out;
    try {
        const fs::path base = program_data();
        if (base.empty()) {
            out.errors.push_back("找不到 ProgramData 文件夹，无法创建工作文件夹");
            return out;
        }
        const auto record = read_record();
        std::vector<fs::path> tries;
        if (record && record->path.parent_path() == base) tries.push_back(record->path);
        if (tries.empty() || tries.front() != base / L"Quillpost") tries.push_back(base / L"Quillpost");
        for (int i = 0; i < 5; ++i) tries.push_back(base / (L"Quillpost." + wide(random_suffix())));
        out.root = settle(tries, record, out.errors);
        if (out.root.empty()) return out;
        // Inside the protected folder only administrators can have made it:
        // it is used when it is a folder and no link stands in its place.
        fs::path temp;
        for (int i = 0; i < 4 && temp.empty(); ++i) {
            const fs::path dir = out.root / (i == 0 ? std::wstring(L"temp") : L"temp." + wide(random_suffix()));
            std::string why;
            if (create_work_dir(dir, why)) {
                temp = dir;
            } else if (why.empty()) {
                const auto f = read_facts(dir, why);
                if (f && f->is_directory && !f->is_reparse_point) temp = dir;
                else out.errors.push_back("临时文件夹不可用: " + path_to_utf8(dir) + "（" + (why.empty() ? "是链接或不是文件夹" : why) + "）");
            }
        }
        if (temp.empty()) {
            out.root.clear();
            return out;
        }
        set_temp_folder(temp);
        g_root = out.root;
    } catch (const std::exception& e) {
        out.errors.push_back(std::string("无法准备工作文件夹: ") + e.what());
        out.root.clear();
    }
    return out;
}

const fs::path& work_folder() { return g_root; }

}  // namespace qp::platform
