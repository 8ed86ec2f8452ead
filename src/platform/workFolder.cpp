#include "platform/workFolder.h"

namespace qp::platform {

std::string work_folder_sddl() {
    // FA: full access; 0x1200a9: read, execute and synchronize, no write, no
    // delete, no change of the DACL or the owner.
    return std::string("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
}

namespace {

// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_DELETE_CHILD,
// FILE_WRITE_ATTRIBUTES, DELETE, WRITE_DAC, WRITE_OWNER, MAXIMUM_ALLOWED,
// GENERIC_ALL and GENERIC_WRITE: what lets a holder change the folder or
// what is in it.
constexpr std::uint32_t CHANGE_RIGHTS =
    0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x02000000 | 0x10000000 | 0x40000000;
constexpr std::uint8_t ACCESS_ALLOWED = 0, ACCESS_DENIED = 1;

bool is_admin(const std::string& sid) { return sid == SYSTEM_SID || sid == ADMINISTRATORS_SID; }

}  // namespace

std::optional<std::string> refusal_of_work_folder(const FolderFacts& f, const std::optional<FolderRecord>& record,
                                                  const std::filesystem::path& path) {
    if (!f.is_directory) return "不是文件夹";
    if (f.is_reparse_point) return "是链接或联接点";
    if (record && record->path == path && record->volume == f.volume && record->file_id == f.file_id)
        return std::nullopt;  // the folder this service made
    if (!is_admin(f.owner_sid)) return "所有者是 " + f.owner_sid;
    if (f.null_dacl) return "没有访问控制列表（任何人都可修改）";
    if (!f.dacl_protected) return "权限继承自上级文件夹";
    for (const auto& ace : f.aces) {
        if (ace.type == ACCESS_DENIED) continue;
        if (ace.type != ACCESS_ALLOWED) return "含有无法判断的权限项";
        if ((ace.mask & CHANGE_RIGHTS) && !is_admin(ace.sid)) return "允许 " + ace.sid + " 修改";
    }
    return std::nullopt;
}

}  // namespace qp::platform
