// The MSI as installer/BuildMsi.cmake builds it for the `installer` target,
// from the Windows build's quillpost.exe: its tables read back with msiinfo,
// and its signatures (and the packaged exe's) checked with osslsigncode
// against the test CA.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/testPki.h"
#include "wine/support/wineHarness.h"

namespace qp::install_test {
namespace {
namespace fs = std::filesystem;
using Row = std::vector<std::string>;

// Output and exit code of a shell command.
int capture(const std::string& cmd, std::string& out) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    out.clear();
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path work_dir(const std::string& name) {
    const fs::path d = fs::path(QP_TEST_WORK_DIR) / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Builds the package as the `installer` target does; `pfx` empty: unsigned.
fs::path build_msi(const fs::path& work, const std::string& version, const fs::path& pfx = {}) {
    const fs::path out = work / ("Quillpost-" + version + "-x64.msi");
    std::string cmd = "cmake -DEXE='" + wine::service_exe().string() + "' -DSOURCE_DIR='" QP_SOURCE_DIR
                      "' -DINI='" QP_SETTINGS_TEMPLATE "' -DVERSION=" + version + " -DOUT='" + out.string() +
                      "' -DWORK='" + (work / "msi-work").string() + "'";
    if (!pfx.empty()) cmd += " -DPFX='" + pfx.string() + "' -DPASSWORD_FILE='" + pfx.string() + ".pass'";
    std::string log;
    if (capture(cmd + " -P '" QP_SOURCE_DIR "/installer/BuildMsi.cmake'", log) != 0)
        throw std::runtime_error("BuildMsi.cmake failed: " + log);
    return out;
}

// A table as msiinfo exports it: three header lines, then tab-separated rows.
std::vector<Row> table(const fs::path& msi, const std::string& name) {
    std::string text;
    if (capture("msiinfo export '" + msi.string() + "' " + name, text) != 0)
        throw std::runtime_error("msiinfo export " + name + ": " + text);
    std::vector<Row> rows;
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (n < 3) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Row r;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            r.push_back(line.substr(at, tab - at));
        r.push_back(line.substr(at));
        rows.push_back(r);
    }
    return rows;
}

// Rows keyed by their first column.
std::map<std::string, Row> keyed(const std::vector<Row>& rows) {
    std::map<std::string, Row> m;
    for (const auto& r : rows) m[r.at(0)] = r;
    return m;
}

TEST(Msi, TablesInstallTheFilesShortcutsAndTaskAndKeepTheSettingsOnUpgrade) {
    const fs::path work = work_dir("msi_tables");
    const fs::path msi = build_msi(work, QP_PROJECT_VERSION);

    const auto props = keyed(table(msi, "Property"));
    EXPECT_EQ(props.at("ProductVersion").at(1), QP_PROJECT_VERSION);
    EXPECT_EQ(props.at("ProductName").at(1), "鹊邮 Quillpost");
    EXPECT_EQ(props.at("UpgradeCode").at(1), "{65D6FB37-AE5D-46A5-BE6C-D6BBEC6E6F2A}");
    EXPECT_EQ(props.at("ALLUSERS").at(1), "1");
    const std::string secure = props.at("SecureCustomProperties").at(1);
    for (const char* p : {"PORT", "ALLOWED_ORIGINS", "WIX_UPGRADE_DETECTED"})
        EXPECT_NE((";" + secure + ";").find(std::string(";") + p + ";"), std::string::npos) << secure;

    // quillpost.exe, the settings template and every shipped resource.
    std::vector<std::string> expected = {"quillpost.exe", "quillpost.ini"};
    for (const char* folder : {"templates", "static"})
        for (const auto& e : fs::directory_iterator(fs::path(QP_SOURCE_DIR) / folder))
            expected.push_back(e.path().filename().string());
    std::vector<std::string> files;
    for (const auto& r : table(msi, "File")) files.push_back(r.at(2));
    std::sort(expected.begin(), expected.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expected);
    const auto dirs = keyed(table(msi, "Directory"));
    EXPECT_EQ(dirs.at("INSTALLDIR").at(1), "ProgramFiles64Folder");
    EXPECT_EQ(dirs.at("INSTALLDIR").at(2), "Quillpost");
    // The executable carries its file version: an unversioned row never
    // replaces a versioned file on disk (after a self-update, or an older
    // package's copy), the higher version does.
    EXPECT_EQ(keyed(table(msi, "File")).at("quillpost.exe").at(4), std::string(QP_PROJECT_VERSION) + ".0");
    // The settings file is never overwritten (128), 64-bit (256).
    EXPECT_EQ(keyed(table(msi, "Component")).at("SettingsFile").at(3), "384");

    const auto shortcuts = keyed(table(msi, "Shortcut"));
    ASSERT_EQ(shortcuts.size(), 2u);
    for (const auto& [id, name, args] : {std::tuple{"StartService", "鹊邮 Quillpost", ""},
                                         std::tuple{"StatusPage", "鹊邮状态页", "--open-status-page"}}) {
        const Row& r = shortcuts.at(id);
        EXPECT_EQ(r.at(1), "ProgramMenuFolder");
        EXPECT_EQ(r.at(2), name);
        EXPECT_EQ(r.at(4), "[#quillpost.exe]");  // not advertised
        EXPECT_EQ(r.at(5), args);
    }

    // Deferred (0x400), as LocalSystem (0x800), quillpost.exe from the
    // package (18); 0x40: a failure does not stop the installer (a refused
    // task registration is retried by the service at its next start).
    const auto actions = keyed(table(msi, "CustomAction"));
    const std::map<std::string, std::pair<std::string, std::string>> want = {
        {"QuitRunning", {"3154", "--quit-running"}},
        {"UnregisterAutostart", {"3154", "--unregister-autostart"}},
        {"ConfigureSettings", {"3090", R"(--configure-settings "port=[PORT]" "allowed_origins=[ALLOWED_ORIGINS]")"}},
        {"RegisterAutostart", {"3154", "--register-autostart"}},
        {"StartAutostart", {"3154", "--start-autostart"}},
    };
    // Beside them, the Programs list's install location, set once costing
    // resolved INSTALLDIR (51: a property from formatted text).
    ASSERT_EQ(actions.size(), want.size() + 1);
    EXPECT_EQ(actions.at("SetARPINSTALLLOCATION"), (Row{"SetARPINSTALLLOCATION", "51", "ARPINSTALLLOCATION", "[INSTALLDIR]", ""}));
    const auto properties = keyed(table(msi, "Property"));
    EXPECT_GT(std::stoi(properties.at("ARPSIZE").at(1)), 1000) << "KB of the staged files";
    // The entry's icon names a row of the Icon table, whose stream is the
    // program's icon file.
    ASSERT_EQ(properties.at("ARPPRODUCTICON").at(1), "quillpost.ico");
    EXPECT_EQ(keyed(table(msi, "Icon")).at("quillpost.ico"), (Row{"quillpost.ico", "Icon.quillpost.ico"}));
    std::string extracted;
    ASSERT_EQ(capture("msiinfo extract '" + msi.string() + "' Icon.quillpost.ico | cmp - '" QP_SOURCE_DIR
                      "/src/service/quillpost.ico'",
                      extracted),
              0)
        << extracted;
    const auto removed = keyed(table(msi, "RemoveFile"));
    EXPECT_EQ(removed.at("RemovePendingAutostart"),
              (Row{"RemovePendingAutostart", "Executable", "autostart.pending", "INSTALLDIR", "2"}));
    for (const auto& [id, type_command] : want) {
        EXPECT_EQ(actions.at(id).at(1), type_command.first) << id;
        EXPECT_EQ(actions.at(id).at(2), "quillpost.exe") << id;
        EXPECT_EQ(actions.at(id).at(3), type_command.second) << id;
    }

    const auto seq = keyed(table(msi, "InstallExecuteSequence"));
    const auto at = [&](const char* a) { return std::stoi(seq.at(a).at(2)); };
    // The service is asked to end and the task removed before any file goes.
    EXPECT_LT(at("InstallInitialize"), at("QuitRunning"));
    EXPECT_LT(at("QuitRunning"), at("UnregisterAutostart"));
    EXPECT_LT(at("UnregisterAutostart"), at("RemoveFiles"));
    EXPECT_LT(at("InstallFiles"), at("ConfigureSettings"));
    // The old version goes after the new one's files are in place: shared
    // components (the edited settings file) stay. The task is registered and
    // started after that removal, which cannot undo them.
    EXPECT_LT(at("ConfigureSettings"), at("InstallExecute"));
    EXPECT_LT(at("InstallExecute"), at("RemoveExistingProducts"));
    EXPECT_LT(at("RemoveExistingProducts"), at("RegisterAutostart"));
    EXPECT_LT(at("RegisterAutostart"), at("StartAutostart"));
    EXPECT_LT(at("CostFinalize"), at("SetARPINSTALLLOCATION"));
    EXPECT_LT(at("SetARPINSTALLLOCATION"), at("InstallValidate"));
    EXPECT_LT(at("StartAutostart"), at("InstallFinalize"));
    // Removing the old version during an upgrade leaves the new copy's
    // service and task alone.
    EXPECT_EQ(seq.at("QuitRunning").at(1), "(Installed OR WIX_UPGRADE_DETECTED) AND NOT UPGRADINGPRODUCTCODE");
    EXPECT_EQ(seq.at("UnregisterAutostart").at(1), R"(REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE)");
    EXPECT_EQ(seq.at("RegisterAutostart").at(1), R"(NOT REMOVE="ALL")");

    const auto upgrade = table(msi, "Upgrade");
    ASSERT_EQ(upgrade.size(), 2u);
    const auto older = std::find_if(upgrade.begin(), upgrade.end(),
                                     [](const Row& r) { return r.at(6) == "WIX_UPGRADE_DETECTED"; });
    ASSERT_NE(older, upgrade.end());
    EXPECT_EQ(older->at(0), "{65D6FB37-AE5D-46A5-BE6C-D6BBEC6E6F2A}");
    EXPECT_EQ(older->at(2), QP_PROJECT_VERSION);  // every older version, this one excluded
    EXPECT_NE(table(msi, "LaunchCondition").at(0).at(0).find("NOT WIX_DOWNGRADE_DETECTED"), std::string::npos);

    // Unsigned without a certificate.
    std::string out;
    EXPECT_NE(capture("osslsigncode verify -in '" + msi.string() + "'", out), 0) << out;
    fs::remove_all(work);
}

TEST(Msi, ExeAndPackageAreSignedWithTheGivenCertificate) {
    const fs::path work = work_dir("msi_signed");
    const test::Pki pki(work / "pki", "Quillpost Test Root CA");
    const fs::path pfx = pki.pfx("Quillpost Test Publisher", "pfx pass phrase");
    const fs::path msi = build_msi(work, QP_PROJECT_VERSION, pfx);
    for (const fs::path& f : {work / "msi-work/stage/quillpost.exe", msi}) {
        std::string out;
        EXPECT_EQ(capture("osslsigncode verify -CAfile '" + (pki.dir / "ca.pem").string() + "' -in '" + f.string() + "'",
                          out),
                  0)
            << f << "\n" << out;
        EXPECT_NE(out.find("Signature verification: ok"), std::string::npos) << out;
        EXPECT_NE(out.find("Quillpost Test Publisher"), std::string::npos) << out;
        EXPECT_NE(out.find("Message digest algorithm  "), std::string::npos) << out;
        EXPECT_NE(out.find(": SHA256\n"), std::string::npos) << out;
    }
    // Another CA does not vouch for them.
    const test::Pki stranger(work / "stranger", "Unknown Root CA");
    std::string out;
    EXPECT_NE(capture("osslsigncode verify -CAfile '" + (stranger.dir / "ca.pem").string() + "' -in '" + msi.string() +
                          "'",
                      out),
              0);
    fs::remove_all(work);
}

}  // namespace
}  // namespace qp::install_test
