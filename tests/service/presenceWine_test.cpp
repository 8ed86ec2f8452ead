// Desktop presence of the real quillpost.exe under Wine: the start-up pop-up
// (found by its title, its text read, closed with OK), the tray icon and its
// menu's "退出", the signal path, and a missing tray picture.
//
// Without a system tray on the X server, Wine shows notification-area icons
// in a window of its own, "Wine System Tray": visible while at least one icon
// is shown, hidden when the last one is removed. The tests read the icon's
// presence from it and right-click the icon there.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <optional>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/serviceProcess.h"
#include "wine/support/wineHarness.h"

namespace {
using namespace qp::wine;
using json = nlohmann::json;

const char* const kPicture = "_multimodal_image_45973200U4712506e2b1.jpg";

fs::path presence_probe_exe() {
    const fs::path p = windows_build_dir() / "tests/service/windows/presence_probe.exe";
    if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: build the Windows tree first");
    return p;
}

// Every top-level window, as the probe sees it from inside the Wine desktop.
json windows(WineSession& session) {
    auto probe = session.start(presence_probe_exe(), {"windows"}, {}, {}, true);
    const auto line = probe->read_line(60s);
    probe->wait(30s);
    if (!line) throw std::runtime_error("presence_probe gave no answer");
    return json::parse(*line).at("windows");
}

json find_windows(WineSession& session, const std::string& cls, const std::string& title) {
    json out = json::array();
    for (const auto& w : windows(session))
        if (w["class"] == cls && w["title"] == title) out.push_back(w);
    return out;
}

json probe(WineSession& session, const std::vector<std::string>& args) {
    auto p = session.start(presence_probe_exe(), args, {}, {}, true);
    const auto line = p->read_line(60s);
    p->wait(30s);
    if (!line) throw std::runtime_error("presence_probe gave no answer");
    return json::parse(*line);
}

// The service's file of consent answers in the prefix, removed: the prefix
// outlives the test.
fs::path fresh_consent_memory(WineSession& session) {
    const std::string user = std::getenv("USER") ? std::getenv("USER") : "root";
    const fs::path memory = session.prefix() / "drive_c" / "users" / user / "AppData" / "Roaming" / "Quillpost" /
                            "origin_consent.json";
    fs::remove(memory);
    return memory;
}

bool press_ok(WineSession& session, std::uint64_t handle) {
    return probe(session, {"close", std::to_string(handle)}).value("ok", false);
}

// Wine's own tray window, when it shows at least one icon.
std::optional<std::uint64_t> shown_tray(WineSession& session) {
    for (const auto& w : windows(session))
        if (w["title"] == "Wine System Tray" && w["visible"].get<bool>()) return w["handle"].get<std::uint64_t>();
    return std::nullopt;
}

// quillpost.exe in a folder of its own, started with `args`.
class Service {
public:
    Service(WineSession& session, std::vector<std::string> args, bool with_picture = true,
            const std::function<void(const fs::path& dir)>& before_start = {})
        : dir_(session.scratch_dir("presence")) {
        const fs::path exe = service_exe();
        fs::copy_file(exe, dir_ / "quillpost.exe");
        for (const char* res : {"templates", "static"})
            if (fs::exists(exe.parent_path() / res))
                fs::copy(exe.parent_path() / res, dir_ / res, fs::copy_options::recursive);
        if (!with_picture) fs::remove(dir_ / "static" / kPicture);
        port_ = qp::test::free_port();
        write_settings_file(dir_, {{"port", std::to_string(port_)}});
        if (before_start) before_start(dir_);
        process_ = session.start(dir_ / "quillpost.exe", args, {}, dir_ / "wine.log");
        const bool up = eventually(
            [&] {
                if (!process_->running()) return true;
                try {
                    return qp::test::http_request(port_, "GET", "/health").status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            90s);
        if (!up || !process_->running())
            throw std::runtime_error("quillpost.exe did not answer /health (see " + dir_.string() + ")");
    }

    unsigned short port() const { return port_; }
    const fs::path& dir() const { return dir_; }
    int health() const { return qp::test::http_request(port_, "GET", "/health").status; }
    std::string log() const { return qp::test::read_file(dir_ / "logs" / "app.log"); }
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = 30s) const {
        return eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
    }
    // When the line holding `needle` was written (its own time stamp).
    std::chrono::system_clock::time_point logged_at(const std::string& needle) const {
        const std::string text = log();
        const auto at = text.find(needle);
        if (at == std::string::npos) throw std::runtime_error("not logged: " + needle);
        const auto line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        std::tm tm{};
        std::istringstream in(text.substr(line_start, 23));
        in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
        tm.tm_isdst = -1;
        const int millis = std::stoi(text.substr(line_start + 20, 3));
        return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
    }
    int interrupt_and_wait() {
        ::kill(process_->pid(), SIGINT);
        return process_->wait(60s);
    }
    int wait_exit(std::chrono::milliseconds timeout) { return process_->wait(timeout); }
    bool running() { return process_->running(); }

private:
    fs::path dir_;
    unsigned short port_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace

TEST(PresenceWine, PopUpAboutTwoSecondsAfterStartAndTrayIcon) {
    WineSession session;
    Service service(session, {});
    json boxes;
    // A message box exists a moment before it is shown: wait for it to be visible.
    ASSERT_TRUE(eventually(
        [&] {
            boxes = find_windows(session, "#32770", "程序启动成功");
            return !boxes.empty() && boxes[0]["visible"].get<bool>();
        },
        60s))
        << boxes.dump();
    const auto seen = std::chrono::system_clock::now();
    const auto started = service.logged_at("INFO - 程序正式启动");
    EXPECT_GE(seen - started, 2000ms) << "the pop-up waits 2 s after the start line";
    EXPECT_LT(seen - started, 20s);
    ASSERT_EQ(boxes.size(), 1u);
    const json box = boxes[0];
    EXPECT_NE(std::find(box["texts"].begin(), box["texts"].end(), "程序已成功启动！"), box["texts"].end())
        << box.dump();
    // Owned by a hidden window that stays on top.
    EXPECT_TRUE(box.value("owner_topmost", false)) << box.dump();
    EXPECT_FALSE(box.value("owner_visible", true)) << box.dump();
    // The service serves while the box stays open.
    EXPECT_EQ(service.health(), 200);

    // The tray icon is shown, its hidden window named after the icon.
    EXPECT_TRUE(shown_tray(session).has_value());
    EXPECT_EQ(find_windows(session, "QuillpostTrayWindow", "my_app").size(), 1u);

    ASSERT_TRUE(press_ok(session, box["handle"].get<std::uint64_t>()));
    EXPECT_TRUE(eventually([&] { return find_windows(session, "#32770", "程序启动成功").empty(); }, 30s));
    // Its hidden owner is destroyed with it.
    const auto owner = box.value("owner", std::uint64_t{0});
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& w : windows(session))
                if (w["handle"] == owner) return false;
            return true;
        },
        30s));
    EXPECT_EQ(service.health(), 200);
    EXPECT_EQ(service.log().find("显示成功弹窗时出错"), std::string::npos);
}

// A page's first request asks the user in a real message box, with the
// service's own button texts; the answer decides the request and is kept in
// the user's application-data folder.
TEST(PresenceWine, ConsentBoxAsksAndItsAnswerDecidesAndIsRemembered) {
    WineSession session;
    const fs::path memory = fresh_consent_memory(session);
    Service service(session, {"--updated"});
    // Consent comes before the key is looked at: past it, an unknown key is a quick 400.
    const auto press_from = [&](const std::string& origin) {
        return std::async(std::launch::async, [&service, origin] {
            return qp::test::http_request(service.port(), "POST", "/press", R"({"key": "noSuchAction"})",
                                          "application/json", {{"Origin", origin}});
        });
    };
    const auto answer_box = [&](const std::string& origin, const std::string& button) {
        json box;
        EXPECT_TRUE(eventually(
            [&] {
                const json boxes = find_windows(session, "#32770", "鹊邮");
                if (boxes.size() != 1 || !boxes[0]["visible"].get<bool>()) return false;
                box = boxes[0];
                return true;
            },
            60s))
            << origin;
        const std::string question = "允许 " + origin + " 通过鹊邮发送消息吗？";
        EXPECT_NE(std::find(box["texts"].begin(), box["texts"].end(), question), box["texts"].end()) << box.dump();
        int id = 0;
        std::vector<std::string> labels;
        for (const auto& b : box.value("buttons", json::array())) {
            labels.push_back(b["text"]);
            if (b["text"] == button) id = b["id"];
        }
        EXPECT_EQ(labels, (std::vector<std::string>{"允许", "拒绝"})) << box.dump();
        ASSERT_NE(id, 0) << box.dump();
        ASSERT_TRUE(probe(session, {"press", std::to_string(box["handle"].get<std::uint64_t>()), std::to_string(id)})
                        .value("ok", false));
    };

    const std::string denied = "http://denied.example:" + std::to_string(service.port());
    auto first = press_from(denied);
    answer_box(denied, "拒绝");
    const auto refused = first.get();
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.json().value("error", ""), "来源未获授权: " + denied);

    const std::string allowed = "http://allowed.example:" + std::to_string(service.port());
    auto second = press_from(allowed);
    answer_box(allowed, "允许");
    const auto passed = second.get();
    EXPECT_EQ(passed.status, 400) << passed.body;
    EXPECT_NE(passed.body.find("noSuchAction"), std::string::npos) << passed.body;
    EXPECT_TRUE(find_windows(session, "#32770", "鹊邮").empty());

    // Both answers hold without a box; the service serves on.
    EXPECT_EQ(press_from(denied).get().status, 403);
    EXPECT_EQ(press_from(allowed).get().status, 400);
    EXPECT_EQ(service.health(), 200);
    std::ifstream in(memory);
    ASSERT_TRUE(in) << memory;
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_NE(kept.str().find(allowed), std::string::npos) << kept.str();
    EXPECT_NE(kept.str().find(denied), std::string::npos) << kept.str();
}

// A page's first request while a send is typing: the consent box waits for
// the send (whose keys all reach the client), a send while the box is open
// still goes out, and nothing is remembered until a person clicks.
TEST(PresenceWine, TheConsentBoxTakesNoKeysOfASend) {
    WineSession session;
    const fs::path memory = fresh_consent_memory(session);
    FakeWeCom fake(session);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");
    const auto box_shown = [&] {
        const json boxes = find_windows(session, "#32770", "鹊邮");
        return boxes.size() == 1 && boxes[0]["visible"].get<bool>() ? boxes[0] : json();
    };

    auto send = std::async(std::launch::async, [&] {
        return service.post_json("/press", json({{"key", "sendText"}, {"text", "进行中的发送"}}).dump());
    });
    ASSERT_TRUE(service.wait_for_log("准备开始自动化操作"));
    const std::string origin = "http://race.example:" + std::to_string(service.port());
    auto page = std::async(std::launch::async, [&] {
        return qp::test::http_request(service.port(), "POST", "/press", R"({"key": "noSuchAction"})",
                                      "application/json", {{"Origin", origin}});
    });
    const auto sent = send.get();
    EXPECT_EQ(sent.status, 200) << sent.body;
    ASSERT_TRUE(fake.wait_for_messages(1));
    EXPECT_EQ(fake.transcript()[0]["parts"], json::array({{{"type", "text"}, {"text", "进行中的发送"}}}));

    json box;
    ASSERT_TRUE(eventually([&] { return !(box = box_shown()).is_null(); }, 60s)) << "shown once the send was done";
    EXPECT_FALSE(fs::exists(memory)) << "no answer was taken from the send's keys";
    EXPECT_EQ(page.wait_for(0s), std::future_status::timeout);
    // Wine has no foreground lock, so the box always takes the front here;
    // on Windows it may not, and this is the harder of the two cases.
    ProbeDesktop desktop(session);
    const qp::platform::WindowHandle box_window = box["handle"].get<std::uint64_t>();
    ASSERT_TRUE(eventually([&] { return desktop.foreground_window() == box_window; })) << "the box takes the front";

    // A composite while the box is open (and in front) brings WeCom forward
    // and sends; none of its keys reaches the box, the activation's Alt tap
    // included: that would open the box's system menu, whose loop takes no
    // click and outlasts the box's time limit.
    const auto during = service.post_json("/press", json({{"key", "sendMessage"}, {"text", "框开着时"}}).dump());
    EXPECT_EQ(during.status, 200) << during.body;
    ASSERT_TRUE(fake.wait_for_messages(2));
    EXPECT_EQ(fake.transcript()[1]["parts"], json::array({{{"type", "text"}, {"text", "框开着时"}}}));
    EXPECT_FALSE(box_shown().is_null()) << "the box is still there";
    ASSERT_FALSE(desktop.in_menu_mode(box_window)) << "a key of the send reached the box";
    EXPECT_FALSE(fs::exists(memory));

    std::this_thread::sleep_for(1200ms);  // the person reads the box after the send's last key
    box = box_shown();
    ASSERT_FALSE(box.is_null());
    int id = 0;
    for (const auto& b : box.value("buttons", json::array()))
        if (b["text"] == "允许") id = b["id"];
    ASSERT_NE(id, 0) << box.dump();
    ASSERT_TRUE(probe(session, {"press", std::to_string(box["handle"].get<std::uint64_t>()), std::to_string(id)})
                    .value("ok", false));
    const auto passed = page.get();
    EXPECT_EQ(passed.status, 400) << passed.body;  // past the consent: the unknown key
    std::ifstream in(memory);
    ASSERT_TRUE(in) << memory;
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_NE(kept.str().find(origin), std::string::npos) << kept.str();
}

// A person taps Alt on the question box and walks away: the box's system
// menu is open, and its menu loop would keep the box past its time limit
// (and the asking request waiting) until someone clicks.
TEST(PresenceWine, AQuestionEndsAtItsLimitWithItsSystemMenuOpen) {
    WineSession session;
    auto asker = session.start(presence_probe_exe(), {"ask", "4000"}, {}, {}, true);
    json box;
    ASSERT_TRUE(eventually([&] {
        const json found = find_windows(session, "#32770", "探针问题");
        if (found.size() == 1 && found[0]["visible"].get<bool>()) box = found[0];
        return !box.is_null();
    }, 30s)) << asker->read_line(1s).value_or("no box and no answer");
    const qp::platform::WindowHandle box_window = box["handle"].get<std::uint64_t>();
    ProbeDesktop desktop(session);
    ASSERT_TRUE(eventually([&] { return desktop.foreground_window() == box_window; }, 10s));
    desktop.raw_keys({{0x12, false}, {0x12, true}});  // VK_MENU down and up
    ASSERT_TRUE(eventually([&] { return desktop.in_menu_mode(box_window); }, 5s)) << "a lone Alt opens the menu";
    const auto line = asker->read_line(20s);
    ASSERT_TRUE(line.has_value()) << "the box outlived its limit";
    const json a = json::parse(*line);
    EXPECT_TRUE(a["answer"].is_null()) << *line;  // no answer: nobody clicked
    EXPECT_LT(a["elapsed_ms"].get<long long>(), 4000 + 2000) << *line;
    asker->wait(10s);
}

TEST(PresenceWine, UpdatedFlagShowsNoPopUp) {
    WineSession session;
    Service service(session, {"--updated"});
    ASSERT_TRUE(service.wait_for_log("INFO - 程序检测到更新标记 (--updated)，跳过启动成功弹窗"));
    EXPECT_TRUE(find_windows(session, "#32770", "程序启动成功").empty());
    EXPECT_TRUE(eventually([&] { return shown_tray(session).has_value(); }, 60s));
}

TEST(PresenceWine, QuitFromTheTrayMenuEndsAtOnceWithZero) {
    WineSession session;
    Service service(session, {"--updated"});
    std::optional<std::uint64_t> tray;
    ASSERT_TRUE(eventually([&] { return (tray = shown_tray(session)).has_value(); }, 60s));
    // Right-click the icon: its menu opens (two entries, "退出" last).
    json menu;
    ASSERT_TRUE(eventually(
        [&] {
            probe(session, {"rclick", std::to_string(*tray)});
            return eventually([&] { return (menu = probe(session, {"menu"})).value("ok", false); }, 5s);
        },
        60s));
    const auto rect = menu["rect"];
    const int x = (rect[0].get<int>() + rect[2].get<int>()) / 2;
    const int y = rect[3].get<int>() - 10;  // inside the last entry
    probe(session, {"click", std::to_string(x), std::to_string(y)});
    EXPECT_EQ(service.wait_exit(60s), 0);
    const std::string log = service.log();
    EXPECT_EQ(log.find("资源清理完成"), std::string::npos) << log;
    EXPECT_EQ(log.find("程序结束，开始清理资源"), std::string::npos) << log;
    EXPECT_TRUE(eventually([&] { return !shown_tray(session).has_value(); }, 30s)) << "the icon was removed";
}

TEST(PresenceWine, SignalStopsTrayAndPreventerAndLeavesJustPastedFilesListed) {
    WineSession session;
    // A downloaded file left registered, as file delivery leaves them: in a
    // "clip_" folder of the service's temporary folder (nothing else is ever
    // deleted), the "temp" of its work folder, which a first start names.
    std::string root;
    {
        Service first(session, {"--updated"});
        ASSERT_TRUE(first.wait_for_log("INFO - 工作文件夹: "));
        const std::string log = first.log();
        const auto at = log.find("INFO - 工作文件夹: ") + std::string("INFO - 工作文件夹: ").size();
        root = log.substr(at, log.find_first_of("\r\n", at) - at);
        EXPECT_EQ(first.interrupt_and_wait(), 0);
    }
    ASSERT_EQ(root.rfind("C:\\ProgramData\\", 0), 0u) << root;
    std::string rel = root.substr(3) + "\\temp";
    for (auto& c : rel)
        if (c == '\\') c = '/';
    const fs::path temp = session.prefix() / "drive_c" / rel;
    ASSERT_TRUE(fs::is_directory(temp)) << temp;
    fs::create_directories(temp / "clip_presence");
    const fs::path download = temp / "clip_presence" / "报表.txt";
    std::ofstream(download) << "sent earlier";
    const std::string listed = root + "\\temp\\clip_presence\\报表.txt";
    std::ofstream(temp / "sendfile_temp_files.json", std::ios::binary)
        << json{{"last_updated", "2026-01-01T00:00:00"}, {"files", {listed}}}.dump(2);

    Service service(session, {"--updated"});
    ASSERT_TRUE(eventually([&] { return shown_tray(session).has_value(); }, 60s));
    ASSERT_TRUE(fs::exists(download)) << "young files survive the periodic clean-up";
    EXPECT_EQ(service.interrupt_and_wait(), 0);
    const std::string log = service.log();
    const char* in_order[] = {"INFO - 接收到信号 2，开始清理资源...", "INFO - 开始清理资源...",
                              "INFO - 托盘图标已停止并清理", "INFO - 防止休眠程序已停止", "INFO - 资源清理完成",
                              "INFO - 程序结束，开始清理资源"};
    std::size_t at = 0;
    for (const char* line : in_order) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    EXPECT_TRUE(eventually([&] { return !shown_tray(session).has_value(); }, 30s)) << "the icon was removed";
    // Pasted moments ago, WeCom may still read it: the exit leaves it listed
    // for the next start's clean-up.
    EXPECT_NE(log.find("INFO - 🗑️ 保留 1 个两分钟内粘贴的文件"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(download));
    std::ifstream list(temp / "sendfile_temp_files.json", std::ios::binary);
    EXPECT_EQ(json::parse(list)["files"], json::array({listed}));
}

TEST(PresenceWine, MissingTrayPictureLeavesTheServiceServingWithoutIcon) {
    WineSession session;
    Service service(session, {"--updated"}, /*with_picture=*/false);
    ASSERT_TRUE(service.wait_for_log("INFO - 程序检测到更新标记 (--updated)"));
    EXPECT_FALSE(shown_tray(session).has_value());
    EXPECT_TRUE(find_windows(session, "QuillpostTrayWindow", "my_app").empty());
    EXPECT_EQ(service.health(), 200);
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.interrupt_and_wait(), 0);
    EXPECT_NE(service.log().find("INFO - 托盘图标已停止并清理"), std::string::npos);
}

// A second copy on a port in use: the readable error box and nothing else of
// it (no pop-up, no tray icon, no jobs), exit code 1 once the box is closed.
TEST(PresenceWine, ASecondCopyOnATakenPortShowsOnlyAReadableErrorBox) {
    WineSession session;
    Service first(session, {"--updated"});  // no pop-up of its own
    const fs::path dir = session.scratch_dir("presence_second");
    const fs::path exe = service_exe();
    fs::copy_file(exe, dir / "quillpost.exe");
    for (const char* res : {"templates", "static"})
        if (fs::exists(exe.parent_path() / res)) fs::copy(exe.parent_path() / res, dir / res, fs::copy_options::recursive);
    write_settings_file(dir, {{"port", std::to_string(first.port())}});
    auto second = session.start(dir / "quillpost.exe", {}, {}, dir / "wine.log");
    json boxes;
    ASSERT_TRUE(eventually([&] { return !(boxes = find_windows(session, "#32770", "启动失败")).empty(); }, 60s));
    ASSERT_EQ(boxes.size(), 1u);
    const std::string text = "程序启动失败: 端口 " + std::to_string(first.port()) + " 已被占用";
    EXPECT_NE(std::find(boxes[0]["texts"].begin(), boxes[0]["texts"].end(), text), boxes[0]["texts"].end())
        << boxes[0].dump();
    EXPECT_TRUE(find_windows(session, "#32770", "程序启动成功").empty());
    EXPECT_TRUE(press_ok(session, boxes[0]["handle"].get<std::uint64_t>()));
    EXPECT_EQ(second->wait(60s), 1);
    std::ifstream in(dir / "logs" / "app.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("ERROR - " + text), std::string::npos) << log;
    EXPECT_EQ(log.find("程序正式启动"), std::string::npos) << "nothing started before the port was bound";
    EXPECT_EQ(first.health(), 200);
}

// The log file under Windows' sharing rules. A reader that holds app.log
// without delete sharing makes the day's rotation fail: the records stay in
// app.log and the rotation is done at the first record after the reader let
// go, with nothing lost. And the service's own handle shares delete, so
// another program (or a second copy rotating) can rename app.log while the
// service has it open.
TEST(PresenceWine, LogRotationWaitsForAReaderWithoutDeleteSharingAndLosesNothing) {
    WineSession session;
    const std::string old_record = "2020-01-01 12:00:00,000 - logConfig - INFO - a record of an earlier day";
    std::unique_ptr<Process> reader;
    Service service(session, {"--updated"}, true, [&](const fs::path& dir) {
        fs::create_directories(dir / "logs");
        const fs::path log = dir / "logs" / "app.log";
        std::ofstream(log, std::ios::binary) << old_record << "\n";
        // Last written at noon of that day, whatever the time zone.
        std::tm noon{};
        noon.tm_year = 120;
        noon.tm_mon = 0;
        noon.tm_mday = 1;
        noon.tm_hour = 12;
        noon.tm_isdst = -1;
        const auto at = std::chrono::system_clock::from_time_t(std::mktime(&noon));
        fs::last_write_time(log, std::chrono::file_clock::from_sys(at));
        reader = session.start(presence_probe_exe(), {"hold", WineSession::windows_path(log), "rw"}, {}, {}, true);
        const auto line = reader->read_line(60s);
        if (!line || !json::parse(*line).value("ok", false))
            throw std::runtime_error("the reader could not open app.log: " + line.value_or("no answer"));
    });
    const fs::path logs = service.dir() / "logs";
    const fs::path dated = logs / "app.log.2020-01-01";

    // While the reader holds it, the rotation cannot rename app.log: the
    // records go on in app.log, the earlier day's record with them.
    EXPECT_TRUE(service.wait_for_log("INFO - 程序正式启动"));
    EXPECT_FALSE(fs::exists(dated));
    std::string text = qp::test::read_file(logs / "app.log");
    EXPECT_EQ(text.rfind(old_record, 0), 0u) << text;

    // The reader lets go; the next record completes the rotation.
    reader->write_line("done");
    EXPECT_EQ(reader->wait(30s), 0);
    const auto bad = qp::test::http_request(service.port(), "POST", "/press", "{\"key\": \"noSuchAction\"}",
                                            "application/json");
    EXPECT_EQ(bad.status, 400);
    ASSERT_TRUE(eventually([&] { return fs::exists(dated); }, 30s)) << qp::test::read_file(logs / "app.log");
    const std::string moved = qp::test::read_file(dated);
    EXPECT_EQ(moved.rfind(old_record, 0), 0u) << moved;
    EXPECT_NE(moved.find("INFO - 程序正式启动"), std::string::npos) << moved;
    ASSERT_TRUE(eventually([&] { return qp::test::read_file(logs / "app.log").find("noSuchAction") != std::string::npos; }, 30s));
    text = qp::test::read_file(logs / "app.log");
    EXPECT_EQ(text.find(old_record), std::string::npos) << "no record is in both files";
    EXPECT_EQ(text.find("程序正式启动"), std::string::npos) << "no record is in both files";

    // Another program renames app.log while the service holds it open, and
    // renames it back.
    const std::string log_path = WineSession::windows_path(logs / "app.log");
    const std::string aside = WineSession::windows_path(logs / "app.log.aside");
    const json moved_aside = probe(session, {"rename", log_path, aside});
    EXPECT_TRUE(moved_aside.value("ok", false)) << moved_aside.dump();
    if (moved_aside.value("ok", false)) {
        const json back = probe(session, {"rename", aside, log_path});
        EXPECT_TRUE(back.value("ok", false)) << back.dump();
    }
    EXPECT_EQ(service.health(), 200);
    EXPECT_EQ(service.interrupt_and_wait(), 0);
}

// Log lines on a console are written as UTF-16, so Chinese text shows
// whatever the console's code page (as UTF-8 bytes, Wine's default console
// code page turns them into mojibake). `script` gives the service a terminal
// of its own, which Wine makes its console.
TEST(PresenceWine, ConsoleShowsChineseLogLinesWhole) {
    WineSession session;
    const fs::path dir = session.scratch_dir("presence_console");
    fs::copy_file(service_exe(), dir / "quillpost.exe");
    write_settings_file(dir, {{"port", std::to_string(qp::test::free_port())}});
    const fs::path output = dir / "terminal.txt";
    Process::Options o;
    o.argv = {"script", "-qfec", "wine quillpost.exe --updated", "/dev/null"};
    o.env = session.env();
    o.output = output;
    o.cwd = dir;
    Process terminal(std::move(o));
    const bool shown = eventually(
        [&] { return qp::test::read_file(output).find("INFO - 程序正式启动") != std::string::npos || !terminal.running(); }, 90s);
    const std::string text = qp::test::read_file(output);
    ASSERT_TRUE(shown) << text;
    EXPECT_NE(text.find("root - INFO - 日志系统初始化完成"), std::string::npos) << text;
    EXPECT_NE(text.find("logConfig - INFO - 防止休眠程序正式执行"), std::string::npos) << text;
    EXPECT_NE(text.find("logConfig - INFO - 程序正式启动"), std::string::npos) << text;
}

// An alert shows a balloon beside the tray icon (Shell_NotifyIcon with
// NIF_INFO). Wine's own tray draws it as a topmost balloon tooltip owned by
// its tray window (its text cannot be read from another process; the sim
// tests check the text). A send that fails (no client runs here) is the
// alert, with alert_failures = 1.
TEST(PresenceWine, AnAlertShowsABalloonBesideTheTrayIcon) {
    WineSession session;
    Service service(session, {"--updated"}, true, [](const fs::path& dir) {
        std::ofstream(dir / "quillpost.ini", std::ios::app) << "alert_failures = 1\r\n";
    });
    std::optional<std::uint64_t> tray;
    ASSERT_TRUE(eventually([&] { return (tray = shown_tray(session)).has_value(); }, 60s));
    const auto balloons = [&] {
        json out = json::array();
        for (const auto& w : windows(session))
            if (w["class"] == "tooltips_class32" && w["visible"].get<bool>()) out.push_back(w);
        return out;
    };
    EXPECT_EQ(balloons().size(), 0u);
    const auto failed = qp::test::http_request(service.port(), "POST", "/press",
                                               json({{"key", "sendText"}, {"text", "x"}}).dump(), "application/json");
    EXPECT_EQ(failed.status, 400) << failed.body;
    ASSERT_TRUE(service.wait_for_log("📣 告警: ")) << service.log();
    json shown;
    EXPECT_TRUE(eventually([&] { return !(shown = balloons()).empty(); }, 30s)) << windows(session).size();
    if (!shown.empty()) {
        EXPECT_EQ(shown[0]["owner"], *tray) << shown;
        EXPECT_TRUE(shown[0]["topmost"].get<bool>()) << shown;
    }
    EXPECT_EQ(service.log().find("托盘气泡提示未能显示"), std::string::npos);
}
