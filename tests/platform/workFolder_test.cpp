// The work folder's check, decided on what is read of a folder: Wine keeps
// no owner or DACL a program sets, so the rules are shown here on their
// inputs, as Windows would report them.
#include <gtest/gtest.h>

#include <functional>

#include "platform/installHost.h"
#include "platform/workFolder.h"

namespace qp::platform {
namespace {

constexpr std::uint8_t OICI = 0x1 | 0x2;
constexpr std::uint32_t FULL = 0x1F01FF, READ_EXECUTE = 0x1200A9, MODIFY = 0x1301BF;
const std::string USER = "S-1-5-21-1-2-3-1001";

FolderFacts protected_folder() {
    FolderFacts f;
    f.is_directory = true;
    f.owner_sid = ADMINISTRATORS_SID;
    f.dacl_protected = true;
    f.aces = {{0, OICI, FULL, SYSTEM_SID}, {0, OICI, FULL, ADMINISTRATORS_SID}, {0, OICI, READ_EXECUTE, USERS_SID}};
    f.volume = 7;
    f.file_id = 42;
    return f;
}

TEST(WorkFolderCheck, OnlyAFolderNobodyButAdministratorsCanChangeIsUsed) {
    const std::filesystem::path here = "C:\\ProgramData\\Quillpost";
    struct Case {
        const char* name;
        std::function<void(FolderFacts&)> change;
        bool usable;
    };
    const Case cases[] = {
        {"made by the service", [](FolderFacts&) {}, true},
        {"owned by SYSTEM", [](FolderFacts& f) { f.owner_sid = SYSTEM_SID; }, true},
        {"an earlier version's DACL (the user may read)",
         [](FolderFacts& f) { f.aces.push_back({0, OICI, READ_EXECUTE, USER}); }, true},
        {"a deny entry", [](FolderFacts& f) { f.aces.push_back({1, OICI, FULL, USER}); }, true},
        {"made first by the user", [](FolderFacts& f) { f.owner_sid = USER; }, false},
        {"owned by Users", [](FolderFacts& f) { f.owner_sid = USERS_SID; }, false},
        {"inherits ProgramData's entries", [](FolderFacts& f) { f.dacl_protected = false; }, false},
        {"no DACL at all", [](FolderFacts& f) { f.null_dacl = true; f.aces.clear(); }, false},
        {"Users may write", [](FolderFacts& f) { f.aces[2].mask = MODIFY; }, false},
        {"the user may change the DACL", [](FolderFacts& f) { f.aces.push_back({0, 0, 0x40000, USER}); }, false},
        {"the user may delete children", [](FolderFacts& f) { f.aces.push_back({0, OICI, 0x40, USER}); }, false},
        {"everyone generic all", [](FolderFacts& f) { f.aces.push_back({0, OICI, 0x10000000, "S-1-1-0"}); }, false},
        {"an entry of another kind", [](FolderFacts& f) { f.aces.push_back({9, 0, 0, USER}); }, false},
        {"a junction in its place", [](FolderFacts& f) { f.is_reparse_point = true; }, false},
        {"a file", [](FolderFacts& f) { f.is_directory = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderFacts f = protected_folder();
        c.change(f);
        const auto refusal = refusal_of_work_folder(f, std::nullopt, here);
        EXPECT_EQ(!refusal.has_value(), c.usable) << refusal.value_or("");
        if (refusal) EXPECT_FALSE(refusal->empty());
    }
}

TEST(WorkFolderCheck, TheRecordedFolderIsTheOneThisServiceMade) {
    const std::filesystem::path here = "C:\\ProgramData\\Quillpost";
    FolderFacts as_wine_reads_it = protected_folder();  // the user as owner, a default DACL
    as_wine_reads_it.owner_sid = USER;
    as_wine_reads_it.dacl_protected = false;
    const FolderRecord record{here, 7, 42};
    EXPECT_FALSE(refusal_of_work_folder(as_wine_reads_it, record, here));
    // Another folder put in its place (another id), or the record of another path.
    FolderFacts swapped = as_wine_reads_it;
    swapped.file_id = 43;
    EXPECT_TRUE(refusal_of_work_folder(swapped, record, here));
    EXPECT_TRUE(refusal_of_work_folder(as_wine_reads_it, FolderRecord{"C:\\ProgramData\\Other", 7, 42}, here));
    // A link is refused even when it carries the recorded id.
    FolderFacts link = protected_folder();
    link.is_reparse_point = true;
    EXPECT_TRUE(refusal_of_work_folder(link, record, here));
}

// The quit event and the running mutex, where no private namespace can be
// made (Wine): one that already existed is used only when an administrator's
// process made it.
TEST(NamedObjectCheck, AnObjectMadeFirstByAnotherProgramIsSquatted) {
    EXPECT_FALSE(squatted_object(false, USER)) << "made by this service";
    EXPECT_FALSE(squatted_object(true, ADMINISTRATORS_SID));
    EXPECT_FALSE(squatted_object(true, SYSTEM_SID));
    EXPECT_TRUE(squatted_object(true, USER));
    EXPECT_TRUE(squatted_object(true, USERS_SID));
    EXPECT_TRUE(squatted_object(true, "")) << "an owner that cannot be read";
}

}  // namespace
}  // namespace qp::platform
