// What the installer asks of the service, on its inputs: the logon task's
// definition, the settings file's lines, the shipped settings template, and
// the real binary's --configure-settings.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "logging/aliyunSls.h"
#include "service/settings.h"
#include "service/install.h"
#include "support/files.h"
#include "update/update.h"

namespace qp::service {
namespace {
namespace fs = std::filesystem;

// The definition as Task Scheduler reads it: parsed as XML, so layout and
// attribute order are the builder's own business.
boost::property_tree::ptree parse_task(const std::string& xml) {
    std::istringstream in(xml);
    boost::property_tree::ptree doc;
    boost::property_tree::read_xml(in, doc, boost::property_tree::xml_parser::trim_whitespace);
    return doc.get_child("Task");
}

TEST(AutostartTask, RunsTheExeAtEveryUsersLogonWithTheirHighestRights) {
    const auto task = parse_task(autostart_task_xml(R"(C:\Program Files\Quillpost\quillpost.exe)",
                                                    R"(C:\Program Files\Quillpost)"));
    EXPECT_EQ(task.get<std::string>("<xmlattr>.xmlns"), "http://schemas.microsoft.com/windows/2004/02/mit/task");
    const std::pair<const char*, const char*> must_hold[] = {
        {"Triggers.LogonTrigger.Enabled", "true"},
        {"Principals.Principal.<xmlattr>.id", "Users"},
        {"Principals.Principal.GroupId", "S-1-5-32-545"},  // BUILTIN\Users
        {"Principals.Principal.RunLevel", "HighestAvailable"},
        {"Settings.ExecutionTimeLimit", "PT0S"},
        {"Settings.RestartOnFailure.Interval", "PT1M"},
        {"Settings.RestartOnFailure.Count", "3"},
        {"Settings.DisallowStartIfOnBatteries", "false"},
        {"Settings.StopIfGoingOnBatteries", "false"},
        {"Settings.MultipleInstancesPolicy", "IgnoreNew"},
        {"Actions.<xmlattr>.Context", "Users"},
        {"Actions.Exec.Command", R"(C:\Program Files\Quillpost\quillpost.exe)"},
        {"Actions.Exec.WorkingDirectory", R"(C:\Program Files\Quillpost)"},
    };
    for (const auto& [path, value] : must_hold) EXPECT_EQ(task.get<std::string>(path, "(missing)"), value) << path;
    // One trigger only, one action, and no stored user or password.
    EXPECT_EQ(task.get_child("Triggers").size(), 1u);
    EXPECT_EQ(task.get_child("Actions").count("Exec"), 1u);
    EXPECT_FALSE(task.get_child_optional("Principals.Principal.UserId"));
}

TEST(AutostartTask, PathsSurviveTheXmlUnchanged) {
    const std::string paths[] = {
        R"(D:\R&D\<x>\quillpost.exe)",
        R"(C:\It's "here"\quillpost.exe)",
        R"(C:\程序\鹊邮\quillpost.exe)",
    };
    for (const auto& path : paths) {
        const auto task = parse_task(autostart_task_xml(path, path + "-dir"));
        EXPECT_EQ(task.get<std::string>("Actions.Exec.Command"), path);
        EXPECT_EQ(task.get<std::string>("Actions.Exec.WorkingDirectory"), path + "-dir");
    }
}

TEST(SettingsLines, SetOneNameAndKeepEveryOtherLine) {
    struct Case {
        const char* what;
        std::string text, name, value, expected;
    } cases[] = {
        {"the template's commented line", "; x\n; port = 5000\n; allowed_origins =\n", "port", "5123",
         "; x\nport = 5123\n; allowed_origins =\n"},
        {"an active line wins over a commented one", "; port = 5000\nport = 6000\n", "port", "7000",
         "; port = 5000\nport = 7000\n"},
        {"a longer name is another setting", "; port_extra = 1\n", "port", "5123",
         "; port_extra = 1\nport = 5123\n"},
        {"added at the end of a file without a final line break", "publisher = X", "port", "5123",
         "publisher = X\nport = 5123\n"},
        {"an empty file", "", "allowed_origins", "https://a.example", "allowed_origins = https://a.example\n"},
        {"CR LF files stay CR LF", "; a\r\n;port=5000\r\n", "port", "80", "; a\r\nport = 80\r\n"},
        {"a comment mentioning the name is not its line", "; the port below\n", "port", "80",
         "; the port below\nport = 80\n"},
        // The service reads a line with a stray carriage return before it
        // as the setting; so must the installer, or the file ends with two.
        {"a stray carriage return before the name", "publisher = X\n\rport = 6000\n", "port", "7000",
         "publisher = X\nport = 7000\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(set_setting_line(c.text, c.name, c.value), c.expected) << c.what;
}

// The template the installer ships: every line commented out, and with the
// comment marks removed it sets exactly the built-in values.
TEST(SettingsTemplate, ListsEverySettingWithItsBuiltInValue) {
    const std::string text = qp::test::read_file(QP_SETTINGS_TEMPLATE);
    ASSERT_FALSE(text.empty());
    Settings as_shipped;
    apply_settings_text(as_shipped, text);
    EXPECT_TRUE(as_shipped.problems.empty());
    EXPECT_EQ(as_shipped.publisher, "");  // nothing is set while commented out

    std::string uncommented, port_line;
    std::istringstream in(text);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t eq = line.find(" =");
        if (line.rfind("; ", 0) != 0 || eq == std::string::npos || line.find(' ', 2) != eq) continue;
        names.push_back(line.substr(2, eq - 2));
        // The listening port is read by the Windows build from this file.
        if (names.back() == "port") port_line = line.substr(2);
        else uncommented += line.substr(2) + "\n";
    }
    EXPECT_EQ(names, (std::vector<std::string>{"publisher", "update_url", "sls_endpoint", "startup_test_record", "browser",
                                               "allowed_origins", "port", "pace", "max_buffered_bytes",
                                               "chat_window_classes", "journal_days", "journal_max",
                                               "max_waiting_sends", "max_queued_sends", "max_queued_mb",
                                               "alert_webhook", "alert_after_minutes", "alert_failures"}));
    Settings built_in;
    apply_settings_text(built_in, uncommented);
    EXPECT_TRUE(built_in.problems.empty()) << (built_in.problems.empty() ? "" : built_in.problems.front());
    EXPECT_EQ(built_in.publisher, update::DEFAULT_PUBLISHER);
    EXPECT_EQ(built_in.update_url, update::DEFAULT_UPDATE_URL);
    EXPECT_EQ(built_in.sls_endpoint, logging::DEFAULT_SLS_ENDPOINT);
    EXPECT_TRUE(built_in.remote_errors);
    EXPECT_TRUE(built_in.startup_test_record);
    EXPECT_EQ(built_in.alert_webhook, "");
    EXPECT_EQ(built_in.alert_after_minutes, std::chrono::minutes(30));
    EXPECT_EQ(built_in.alert_failures, 5u);
    EXPECT_EQ(built_in.browser, "");
    EXPECT_TRUE(built_in.allowed_origins.empty());
    EXPECT_FALSE(built_in.any_origin);
    EXPECT_EQ(built_in.pace, platform::Pace::fixed);
    EXPECT_EQ(built_in.max_buffered_bytes, DEFAULT_MAX_BUFFERED_BYTES);
    EXPECT_TRUE(built_in.chat_window_classes.empty());
    EXPECT_EQ(port_line, "port = 5000");
}

// The real binary beside a copy of the template, as the installer runs it.
class ConfigureSettings : public ::testing::Test {
protected:
    fs::path dir = fs::path(QP_TEST_WORK_DIR) / ("configure_" + std::to_string(::getpid()));
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(QUILLPOST_BIN, dir / "quillpost");
        fs::copy_file(QP_SETTINGS_TEMPLATE, dir / "quillpost.ini");
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }
    int run(const std::string& args, std::string& output) { return run_mode("--configure-settings " + args, output); }
    int run_mode(const std::string& mode_and_args, std::string& output) {
        FILE* p = ::popen(("'" + (dir / "quillpost").string() + "' " + mode_and_args + " 2>&1").c_str(), "r");
        char buf[512];
        output.clear();
        while (std::fgets(buf, sizeof buf, p)) output += buf;
        const int status = ::pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// A Task Scheduler that refuses (here: the Linux build has none) fails only
// the registration step: a line says so, the pending file is left beside the
// exe for the service's next start (which the Wine install test shows
// registering it), and a registration that works removes it again.
TEST_F(ConfigureSettings, ARefusedTaskRegistrationLeavesThePendingFile) {
    std::string out;
    EXPECT_EQ(run_mode("--register-autostart", out), 1) << out;
    EXPECT_NE(out.find("WARNING: 无法注册登录时启动的计划任务 Quillpost"), std::string::npos) << out;
    EXPECT_NE(out.find("服务下次启动时将重新注册"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_regular_file(dir / "autostart.pending"));
}

// The start menu's status page shortcut: it runs before any desktop of a
// service exists, and opens the page at the port the settings file names.
TEST_F(ConfigureSettings, TheStatusPageShortcutOpensThePageAtTheSettingsPort) {
    std::string out;
    ASSERT_EQ(run("port=5123", out), 0) << out;
    const fs::path journal = dir / "presence.jsonl";
    const std::string scene = "QUILLPOST_SIM_SCENE='{\"presence_journal\": \"" + journal.string() + "\"}' ";
    FILE* p = ::popen((scene + "'" + (dir / "quillpost").string() + "' --open-status-page 2>&1").c_str(), "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(qp::test::read_file(journal).find(R"({"call":"open","url":"http://127.0.0.1:5123/"})"), std::string::npos)
        << qp::test::read_file(journal) << out;
}

TEST_F(ConfigureSettings, WritesTheGivenValuesAndRefusesWhatTheServiceWouldNotUse) {
    const std::string shipped = qp::test::read_file(dir / "quillpost.ini");
    std::string out;
    // Empty properties leave the file alone.
    EXPECT_EQ(run("port= allowed_origins=", out), 0) << out;
    EXPECT_EQ(qp::test::read_file(dir / "quillpost.ini"), shipped);
    // Wrong values fail the step and change nothing.
    for (const char* bad : {"port=70000", "port=0", "port=50a", "'allowed_origins=https://ok.example, not an origin'",
                            "publisher=Someone"}) {
        EXPECT_EQ(run(bad, out), 1) << bad;
        EXPECT_FALSE(out.empty());
        EXPECT_EQ(qp::test::read_file(dir / "quillpost.ini"), shipped) << bad;
    }
    EXPECT_EQ(run("port=5123 'allowed_origins=https://crm.example.com, http://localhost:8080'", out), 0) << out;
    const std::string written = qp::test::read_file(dir / "quillpost.ini");
    EXPECT_NE(written.find("\r\nport = 5123\r\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\r\nallowed_origins = https://crm.example.com, http://localhost:8080\r\n"),
              std::string::npos);
    EXPECT_EQ(written.find("; port ="), std::string::npos);
    Settings s;
    apply_settings_text(s, written);
    EXPECT_EQ(s.allowed_origins, (std::vector<std::string>{"https://crm.example.com", "http://localhost:8080"}));
    EXPECT_FALSE(fs::exists(dir / "quillpost.ini.new"));
}

}  // namespace
}  // namespace qp::service
