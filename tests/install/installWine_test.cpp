// The MSI under Wine, in one scenario (each msiexec run takes seconds):
// install an older package silently with a port, read back the files, the
// Start menu shortcuts and the logon task, run the installed service and
// compare its version resource with /api/info, upgrade to this version
// (the running service is asked to end through its quit event and the
// administrator's edited settings file stays), then uninstall.
//
// What Wine does not let this show: it stores no task definition (only that
// a task of that name exists: its trigger and run level are checked on the
// XML the service builds, in install_unit_tests), it runs no logon tasks,
// and it does not enforce the quit event's DACL (every Wine process is an
// administrator): the DACL is read back instead. The installer's start of
// the task is turned off here (QP_NO_START=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {

fs::path install_probe_exe() {
    const fs::path p = windows_build_dir() / "tests/install/windows/install_probe.exe";
    if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: build the Windows tree first");
    return p;
}

// As the `installer` target builds it, unsigned.
fs::path build_msi(const fs::path& work, const std::string& version) {
    fs::create_directories(work);
    const fs::path out = work / ("Quillpost-" + version + "-x64.msi");
    const std::string cmd = "cmake -DEXE='" + service_exe().string() + "' -DSOURCE_DIR='" QP_SOURCE_DIR
                            "' -DINI='" QP_SETTINGS_TEMPLATE "' -DVERSION=" + version + " -DOUT='" + out.string() +
                            "' -DWORK='" + (work / "msi-work").string() + "' -P '" QP_SOURCE_DIR
                            "/installer/BuildMsi.cmake' > '" + (work / "build.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("BuildMsi.cmake failed: see " + work.string());
    return out;
}

class Installer {
public:
    explicit Installer(WineSession& s) : session_(s) {}
    // msiexec's exit code; its verbose log goes to `log`.
    int run(const std::vector<std::string>& args, const fs::path& log) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"/qn", "/l*v", WineSession::windows_path(log)});
        return session_.start("msiexec", a)->wait(180s);
    }

private:
    WineSession& session_;
};

nlohmann::json probe_json(WineSession& session, const std::vector<std::string>& args, const fs::path& out) {
    auto p = session.start(install_probe_exe(), args, {}, out);
    if (p->wait(60s) != 0) throw std::runtime_error("install_probe failed: " + qp::test::read_file(out));
    return nlohmann::json::parse(qp::test::read_file(out));
}

bool contains(const fs::path& file, const std::string& needle) { return qp::test::read_file(file).find(needle) != std::string::npos; }

TEST(InstallerUnderWine, InstallsUpgradesKeepingTheSettingsAndUninstalls) {
    WineSession session;
    const fs::path work = session.scratch_dir("installer");
    const fs::path old_msi = build_msi(work / "old", "0.9.0");
    const fs::path new_msi = build_msi(work / "new", QP_PROJECT_VERSION);
    const fs::path drive_c = session.prefix() / "drive_c";
    const fs::path program = drive_c / "Program Files/Quillpost";
    const fs::path task = drive_c / "windows/system32/tasks/Quillpost";
    // Windows puts a per-machine package's shortcuts into the common Start
    // menu; Wine's msi resolves ProgramMenuFolder to the user's one.
    const auto shortcut = [&](const std::string& name) {
        if (fs::exists(drive_c / "ProgramData/Microsoft/Windows/Start Menu/Programs" / name)) return true;
        for (const auto& u : fs::directory_iterator(drive_c / "users"))
            if (fs::exists(u.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs" / name)) return true;
        return false;
    };
    Installer msi(session);
    // Whatever happens below, the prefix is left without the product.
    struct Leave {
        Installer& msi;
        fs::path work, old_msi, new_msi;
        ~Leave() {
            msi.run({"/x", WineSession::windows_path(new_msi)}, work / "cleanup-new.log");
            msi.run({"/x", WineSession::windows_path(old_msi)}, work / "cleanup-old.log");
        }
    } leave{msi, work, old_msi, new_msi};

    // --- install, silently, with a port and allowed origins ---
    const unsigned short port = test::free_port();
    ASSERT_EQ(msi.run({"/i", WineSession::windows_path(old_msi), "PORT=" + std::to_string(port),
                       "ALLOWED_ORIGINS=https://crm.example.com", "QP_NO_START=1"},
                      work / "install.log"),
              0)
        << "see " << work / "install.log";
    for (const char* f : {"quillpost.exe", "quillpost.ini", "templates/index.html", "templates/test.html", "templates/openapi.json"})
        EXPECT_TRUE(fs::is_regular_file(program / f)) << f;
    EXPECT_FALSE(fs::is_empty(program / "static"));
    const fs::path ini = program / "quillpost.ini";
    EXPECT_TRUE(contains(ini, "\r\nport = " + std::to_string(port) + "\r\n")) << qp::test::read_file(ini);
    EXPECT_TRUE(contains(ini, "\r\nallowed_origins = https://crm.example.com\r\n"));
    EXPECT_TRUE(contains(ini, "; publisher = Quillpost"));  // the commented template
    EXPECT_TRUE(shortcut("鹊邮 Quillpost.lnk"));
    EXPECT_TRUE(shortcut("鹊邮状态页.lnk"));
    EXPECT_TRUE(fs::exists(task)) << "the logon task was not registered";
    // The Programs list's entry names the install folder and a size.
    {
        const fs::path out = work / "uninstall-keys.txt";
        session.start("reg", {"query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"}, {},
                      out)
            ->wait(60s);
        const std::string keys = qp::test::read_file(out);
        const std::size_t at = keys.find("InstallLocation");
        ASSERT_NE(at, std::string::npos) << keys;
        const std::size_t entry_start = keys.rfind("HKEY_", at);
        const std::string entry = keys.substr(entry_start, keys.find("HKEY_", at) - entry_start);
        EXPECT_NE(entry.find("C:\\Program Files\\Quillpost"), std::string::npos) << entry;
        // ARPSIZE is the entry's "Size" in KB (Wine leaves EstimatedSize at 0).
        const std::size_t size_at = entry.find("    Size    REG_SZ    ");
        ASSERT_NE(size_at, std::string::npos) << entry;
        EXPECT_GT(std::atoll(entry.c_str() + size_at + 22), 1000) << entry;
        // The entry's icon: Windows Installer caches the package's icon and
        // names it as the product's icon (ProductIcon; Windows also copies it
        // into the entry's DisplayIcon, Wine does not).
        const fs::path products = work / "products.txt";
        session.start("reg", {"query", "HKCR\\Installer\\Products", "/s"}, {}, products)->wait(60s);
        const std::string published = qp::test::read_file(products);
        const std::string key = "    ProductIcon    REG_SZ    ";
        const std::size_t icon_at = published.find(key);
        ASSERT_NE(icon_at, std::string::npos) << published;
        const std::size_t from = icon_at + key.size();
        const std::string icon = published.substr(from, published.find_first_of("\r\n", from) - from);
        ASSERT_TRUE(icon.starts_with("C:\\") && icon.ends_with("quillpost.ico")) << published;
        std::string below_c = icon.substr(3);
        std::replace(below_c.begin(), below_c.end(), '\\', '/');
        EXPECT_EQ(qp::test::read_file(drive_c / below_c), qp::test::read_file(fs::path(QP_SOURCE_DIR) / "src/service/quillpost.ico")) << icon;
    }

    // The administrator's own edit: no cloud log service from this test.
    std::ofstream(ini, std::ios::app) << "sls_endpoint = http://127.0.0.1:9\r\n; edited after install\r\n";

    // --- the installed service: its version resource is what /api/info says ---
    // It listens on the PORT the package wrote into quillpost.ini: the
    // Windows build takes no port from the environment.
    // An install whose task registration was refused left the pending file:
    // the service's start registers the task and removes the file.
    ASSERT_EQ(session.start(program / "quillpost.exe", {"--unregister-autostart"})->wait(60s), 0);
    ASSERT_FALSE(fs::exists(task));
    std::ofstream(program / "autostart.pending") << "refused\n";
    auto service = session.start(program / "quillpost.exe", {}, {}, work / "service.log");
    const auto get = [&](const std::string& target) { return test::http_request(port, "GET", target); };
    ASSERT_TRUE(eventually(
        [&] {
            try {
                return get("/health").status == 200;
            } catch (const std::exception&) {
                return !service->running();
            }
        },
        90s));
    ASSERT_TRUE(service->running()) << qp::test::read_file(work / "service.log");
    EXPECT_TRUE(eventually([&] { return fs::exists(task) && !fs::exists(program / "autostart.pending"); }, 20s))
        << "the pending logon task was not registered at the start";
    const std::string version = get("/api/info").json()["version"];
    EXPECT_EQ(version, QP_PROJECT_VERSION);
    const auto resource = probe_json(session, {"version", WineSession::windows_path(program / "quillpost.exe")},
                                     work / "version.json");
    EXPECT_EQ(resource["FileVersion"], version) << resource;
    EXPECT_EQ(resource["ProductVersion"], version);
    EXPECT_EQ(resource["fixed"], version + ".0");
    EXPECT_EQ(resource["CompanyName"], "Quillpost");
    EXPECT_EQ(resource["ProductName"], "鹊邮 Quillpost");
    EXPECT_NE(resource["FileDescription"], "");
    // Only SYSTEM and Administrators may set the quit event.
    const auto dacl = probe_json(session, {"dacl", "Global\\QuillpostQuit"}, work / "dacl.json");
    EXPECT_EQ(dacl["dacl"], "D:P(A;;GA;;;SY)(A;;GA;;;BA)") << dacl;

    // --- upgrade: the service is asked to end, the edited settings stay ---
    ASSERT_EQ(msi.run({"/i", WineSession::windows_path(new_msi), "QP_NO_START=1"}, work / "upgrade.log"), 0)
        << "see " << work / "upgrade.log";
    EXPECT_EQ(service->wait(30s), 0) << "the running service did not end cleanly";
    const std::string log = qp::test::read_file(program / "logs/app.log");
    EXPECT_NE(log.find("收到安装程序的退出请求"), std::string::npos);
    EXPECT_NE(log.find("资源清理完成"), std::string::npos);
    EXPECT_TRUE(contains(ini, "; edited after install")) << qp::test::read_file(ini);
    EXPECT_TRUE(contains(ini, "\r\nport = " + std::to_string(port) + "\r\n"));
    EXPECT_TRUE(fs::is_regular_file(program / "quillpost.exe"));
    EXPECT_TRUE(shortcut("鹊邮 Quillpost.lnk"));
    EXPECT_TRUE(fs::exists(task));
    EXPECT_NE(qp::test::read_file(work / "upgrade.log").find("RemoveExistingProducts"), std::string::npos);

    // --- uninstall: program, shortcuts and task go; the user's data stays ---
    fs::path user_data;
    for (const auto& u : fs::directory_iterator(drive_c / "users"))
        if (fs::exists(u.path() / "AppData/Roaming")) user_data = u.path() / "AppData/Roaming/Quillpost";
    ASSERT_FALSE(user_data.empty());
    fs::create_directories(user_data);
    std::ofstream(user_data / "origin_consent.json") << R"({"allowed": [], "denied": []})";
    ASSERT_EQ(msi.run({"/x", WineSession::windows_path(new_msi)}, work / "uninstall.log"), 0)
        << "see " << work / "uninstall.log";
    for (const char* f : {"quillpost.exe", "quillpost.ini", "templates", "static"})
        EXPECT_FALSE(fs::exists(program / f)) << f;
    if (fs::exists(program)) {  // only the service's own logs may stay
        for (const auto& e : fs::directory_iterator(program)) EXPECT_EQ(e.path().filename(), "logs");
    }
    EXPECT_FALSE(shortcut("鹊邮 Quillpost.lnk"));
    EXPECT_FALSE(shortcut("鹊邮状态页.lnk"));
    EXPECT_FALSE(fs::exists(task)) << "the logon task was not deleted";
    EXPECT_TRUE(fs::exists(user_data / "origin_consent.json"));
}

}  // namespace
}  // namespace qp::wine
