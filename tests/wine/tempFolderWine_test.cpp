// quillpost.exe under Wine started with %TEMP% and %TMP% naming a folder that
// does not exist, or a file: it starts, serves, and its first log line says
// where its temporary files go instead.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {

// The Linux path of a path on the prefix's drive C: ("C:\users\...").
fs::path on_drive_c(const WineSession& session, std::string windows) {
    if (windows.size() < 3 || (windows[0] != 'C' && windows[0] != 'c') || windows.compare(1, 2, ":\\") != 0) return {};
    std::string rest = windows.substr(3);
    for (auto& c : rest)
        if (c == '\\') c = '/';
    return session.prefix() / "drive_c" / rest;
}

TEST(TempFolderUnderWine, AMissingOrUnusableTemporaryFolderIsReplacedAndTheServiceServes) {
    WineSession session;
    const fs::path scratch = session.scratch_dir("temp_cases");
    const fs::path missing = scratch / "no-such-folder";
    const fs::path file = scratch / "a-file";
    std::ofstream(file) << "not a folder";
    const struct {
        const char* name;
        fs::path temp;
    } cases[] = {{"missing", missing}, {"a file", file}};
    const std::string marker = "临时文件写入: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WineService::Options opts;
        opts.windows_env = {{"TEMP", WineSession::windows_path(c.temp)}, {"TMP", WineSession::windows_path(c.temp)}};
        WineService svc(session, opts);
        EXPECT_EQ(svc.get("/health").status, 200);
        ASSERT_TRUE(svc.wait_for_log("INFO - 程序正式启动"));

        const auto lines = svc.log_lines();
        ASSERT_FALSE(lines.empty());
        const std::string& first = lines[0];
        EXPECT_NE(first.find("root - WARNING - 系统临时文件夹不可用"), std::string::npos) << first;
        const auto at = first.find(marker);
        ASSERT_NE(at, std::string::npos) << first;
        // The application-data folder's "Quillpost\temp", made at start.
        const std::string instead = first.substr(at + marker.size());
        EXPECT_NE(instead.find("\\AppData\\Roaming\\Quillpost\\temp"), std::string::npos) << first;
        EXPECT_TRUE(fs::is_directory(on_drive_c(session, instead))) << instead;

        // What the environment named is left as it was.
        EXPECT_FALSE(fs::exists(missing));
        std::ifstream still(file);
        std::string text;
        std::getline(still, text);
        EXPECT_EQ(text, "not a folder");
    }
}

}  // namespace
}  // namespace qp::wine
