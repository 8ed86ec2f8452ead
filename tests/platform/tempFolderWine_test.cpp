// quillpost.exe under Wine started with %TEMP% and %TMP% naming a folder that
// does not exist, a file, or the user's own folder: it starts, serves, and
// uses none of them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/localHttpServer.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;

// The Linux path of a path on the prefix's drive C: ("C:\users\...").
fs::path on_drive_c(const WineSession& session, std::string windows) {
    if (windows.size() < 3 || (windows[0] != 'C' && windows[0] != 'c') || windows.compare(1, 2, ":\\") != 0) return {};
    std::string rest = windows.substr(3);
    for (auto& c : rest)
        if (c == '\\') c = '/';
    return session.prefix() / "drive_c" / rest;
}

// The service keeps what it writes, runs, trusts or deletes in its work
// folder under %ProgramData% (from the known-folder API), whatever the user's
// %TEMP% says: a folder that does not exist, a file, or an ordinary folder
// of the user, which is left untouched. Its downloads and the temporary-file
// registry are there; so is every temporary file (the process's TEMP is the
// work folder's "temp", which the browser profiles and the relaunch script
// use too). Wine keeps no DACL or owner a program sets, so which folder may
// be used is decided by the record the service keeps in HKLM here; the
// owner and DACL rules are tested on their inputs (workFolder_test.cpp).
TEST(TempFolderUnderWine, EverythingTheServiceWritesLivesInItsWorkFolderNotInTemp) {
    WineSession session;
    const fs::path scratch = session.scratch_dir("temp_cases");
    const fs::path missing = scratch / "no-such-folder";
    const fs::path file = scratch / "a-file";
    const fs::path users = scratch / "user-temp";
    std::ofstream(file) << "not a folder";
    fs::create_directories(users);
    test::LocalHttpServer server;
    server.on("/report.bin", [](const test::SeenRequest&) {
        return test::Reply::text(std::string(5000, 'r'), "application/octet-stream");
    });
    const struct {
        const char* name;
        fs::path temp;
    } cases[] = {{"missing", missing}, {"a file", file}, {"the user's own folder", users}};
    std::string first_root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWeCom fake(session);
        WineService::Options opts;
        opts.windows_env = {{"TEMP", WineSession::windows_path(c.temp)}, {"TMP", WineSession::windows_path(c.temp)}};
        WineService svc(session, opts);
        ASSERT_TRUE(svc.wait_for_log("INFO - 程序正式启动"));
        std::string root;
        for (const auto& l : svc.log_lines())
            if (const auto at = l.find("INFO - 工作文件夹: "); at != std::string::npos)
                root = l.substr(at + std::string("INFO - 工作文件夹: ").size());
        ASSERT_EQ(root.rfind("C:\\ProgramData\\Quillpost", 0), 0u) << root;
        if (first_root.empty()) first_root = root;
        EXPECT_EQ(root, first_root) << "the recorded folder is kept from one start to the next";
        for (const auto& l : svc.log_lines()) EXPECT_EQ(l.find("系统临时文件夹不可用"), std::string::npos) << l;

        const auto a = svc.post_json("/press", json({{"key", "sendFile"}, {"url", server.url("/report.bin")}}).dump());
        ASSERT_EQ(a.status, 200) << a.body;
        ASSERT_TRUE(fake.wait_for_messages(1));
        const std::string dropped = fake.transcript().at(0)["parts"][0]["path"].get<std::string>();
        EXPECT_EQ(dropped.rfind(root + "\\temp\\clip_", 0), 0u) << dropped;
        EXPECT_TRUE(fs::exists(on_drive_c(session, dropped)));
        EXPECT_TRUE(fs::exists(on_drive_c(session, root + "\\temp\\sendfile_temp_files.json")));

        // What the environment named is left as it was.
        EXPECT_FALSE(fs::exists(missing));
        std::ifstream still(file);
        std::string text;
        std::getline(still, text);
        EXPECT_EQ(text, "not a folder");
        EXPECT_TRUE(fs::is_empty(users)) << "nothing of the service in the user's temporary folder";
    }
}

}  // namespace
}  // namespace qp::wine
