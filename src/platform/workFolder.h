// The one folder the elevated service writes, then runs, trusts or deletes
// in: on Windows "%ProgramData%\Quillpost" (from the known-folder API, never
// the environment) with a protected DACL, checked at every start; elsewhere
// the system's temporary folder, as before. Its "temp" child becomes the
// process's temporary folder, so the download folders, the temporary-file
// registry, browser profiles and the relaunch script all land inside it.
//
// The check is portable and decided on the folder's facts: Wine keeps no
// owner or DACL a program sets (it reads back the user and a default DACL),
// so under Wine only the record of the folder this service made can pass it;
// the owner and DACL rules are tested on their inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qp::platform {

inline constexpr const char* SYSTEM_SID = "S-1-5-18";
inline constexpr const char* ADMINISTRATORS_SID = "S-1-5-32-544";
inline constexpr const char* USERS_SID = "S-1-5-32-545";

// The folder's DACL as SDDL: owner Administrators; SYSTEM and Administrators
// full control, the machine's Users read and execute (the client reads the
// downloads), inherited by everything made inside; nothing inherited from
// the parent.
std::string work_folder_sddl();

// One access-allowed entry of a DACL as the check compares it.
struct AceFacts {
    std::uint8_t type = 0;   // ACCESS_ALLOWED_ACE_TYPE = 0
    std::uint8_t flags = 0;  // OBJECT_INHERIT 0x1 | CONTAINER_INHERIT 0x2 | INHERITED 0x10 ...
    std::uint32_t mask = 0;
    std::string sid;
    bool operator==(const AceFacts&) const = default;
};

// What is read of an existing folder.
struct FolderFacts {
    bool is_directory = false;
    bool is_reparse_point = false;  // a junction or a link in its place
    std::string owner_sid;
    bool dacl_protected = false;    // SE_DACL_PROTECTED
    std::vector<AceFacts> aces;     // in DACL order; an absent (NULL) DACL gives a null_dacl
    bool null_dacl = false;         // everyone may do everything
    std::uint64_t volume = 0, file_id = 0;  // which folder it is
};

// Where and which the folder is that this service made (kept where only
// administrators write: HKLM on Windows).
struct FolderRecord {
    std::filesystem::path path;
    std::uint64_t volume = 0, file_id = 0;
};

// Why an existing folder may not be used, or nothing when it may: the one
// the record names, or one owned by SYSTEM or Administrators whose DACL is
// protected (nothing inherited) and lets nobody else change it or what is in
// it (no entry but SYSTEM's and Administrators' allows writing, deleting, or
// changing the DACL or the owner; an entry of another kind is refused). A
// folder of an earlier version passes and is given the work folder's DACL; a
// folder another user made first does not: its owner could change its DACL
// at any time.
std::optional<std::string> refusal_of_work_folder(const FolderFacts& facts, const std::optional<FolderRecord>& record,
                                                  const std::filesystem::path& path);

// The folder chosen at start, with what went wrong on the way.
struct WorkFolder {
    std::filesystem::path root;    // empty: none could be made
    std::vector<std::string> errors;
};

// Finds or makes the work folder (Windows: "%ProgramData%\Quillpost", else
// "Quillpost.<random>" beside it when that is refused; elsewhere: the
// system's temporary folder) and makes its "temp" child the process's
// temporary folder. Never throws.
WorkFolder prepare_work_folder();
// The folder prepare_work_folder chose (empty before it ran).
const std::filesystem::path& work_folder();

}  // namespace qp::platform
