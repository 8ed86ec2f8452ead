#include "service/desktopPresence.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "logging/logConfig.h"
#include "picture/imageCodec.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "platform/sleeper.h"
#include "service/globalResources.h"
#include "service/press.h"
#include "service/settings.h"

namespace qp::service {

namespace {

// Console input mode bits (ENABLE_INSERT_MODE, ENABLE_QUICK_EDIT_MODE,
// ENABLE_EXTENDED_FLAGS).
constexpr std::uint32_t kInsertMode = 0x0020;
constexpr std::uint32_t kQuickEditMode = 0x0040;
constexpr std::uint32_t kExtendedFlags = 0x0080;

// What global_resources keeps of the tray icon: only the means to stop it.
struct TrayResource final : Stoppable {
    explicit TrayResource(std::shared_ptr<platform::TrayIcon> i) : icon(std::move(i)) {}
    void stop() override { icon->stop(); }
    std::shared_ptr<platform::TrayIcon> icon;
};

}  // namespace

bool show_tray_balloon(const std::string& title, const std::string& text, bool warning) {
    const auto held = std::dynamic_pointer_cast<TrayResource>(global_resources().tray_icon.load());
    return held && held->icon->show_balloon(title, text, warning);
}

void setup_console() {
    try {
        auto& presence = platform::presence();
        std::uint32_t mode = 0;
        if (!presence.get_stdin_console_mode(mode)) {
            log::warning("无法获取控制台模式");
            return;
        }
        mode &= ~(kQuickEditMode | kInsertMode);
        mode |= kExtendedFlags;
        presence.set_stdin_console_mode(mode);
        log::info("控制台快速编辑模式已禁用");
    } catch (const std::exception& e) {
        log::warning(std::string("禁用控制台快速编辑模式失败: ") + e.what());
    }
}

void delayed_popup(const std::vector<std::string>& args) {
    platform::pause_seconds(2);
    if (std::find(args.begin(), args.end(), "--updated") != args.end()) {
        log::info("程序检测到更新标记 (--updated)，跳过启动成功弹窗");
        return;
    }
    show_success_popup();
}

void show_success_popup() {
    try {
        // The box is owned by a hidden topmost window and blocks this thread
        // until the user closes it.
        platform::desktop().info_box("程序启动成功", "程序已成功启动！");
    } catch (const std::exception& e) {
        log::error(std::string("显示成功弹窗时出错: ") + e.what());
    }
}

platform::TrayPicture create_icon() {
    const auto path = get_resource_path(TRAY_PICTURE);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("tray picture not found: " + platform::path_to_utf8(path));
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const picture::Picture decoded = picture::decode_picture(bytes);
    platform::TrayPicture picture;
    picture.width = static_cast<int>(decoded.width);
    picture.height = static_cast<int>(decoded.height);
    picture.rgba.resize(std::size_t{decoded.width} * decoded.height * 4);
    const std::uint8_t* src = decoded.pixels.get();
    const bool bgr = decoded.order == picture::ChannelOrder::BGR;
    for (std::size_t i = 0, n = std::size_t{decoded.width} * decoded.height; i < n; ++i) {
        picture.rgba[4 * i + 0] = src[3 * i + (bgr ? 2 : 0)];
        picture.rgba[4 * i + 1] = src[3 * i + 1];
        picture.rgba[4 * i + 2] = src[3 * i + (bgr ? 0 : 2)];
        picture.rgba[4 * i + 3] = 0xFF;
    }
    return picture;
}

void show_web_interface(platform::TrayIcon&, const std::string&) {
    const std::string url = "http://127.0.0.1:" + std::to_string(settings().listening_port());
    try {
        platform::presence().open_in_browser(url);
    } catch (const std::exception& e) {
        log::warning("打开网页界面失败: " + std::string(e.what()));
    }
}

void on_quit(platform::TrayIcon& icon, const std::string&) {
    icon.stop();
    // Ends at once: no clean-up, nothing more logged. Lines already written
    // are flushed so none of them is lost.
    log::flush();
    std::fflush(stdout);
    std::_Exit(0);
}

void setup_tray() {
    auto icon = platform::presence().make_tray_icon(TRAY_ICON_NAME);
    // Kept for the clean-up before anything else can fail.
    global_resources().tray_icon.store(std::make_shared<TrayResource>(icon));
    icon->set_picture(create_icon());
    icon->set_title(TRAY_TITLE);
    icon->set_menu({{"打开网页界面", show_web_interface}, {"退出", on_quit}});
    icon->run();
}

void start_popup_and_tray_threads(const std::vector<std::string>& args) {
    std::thread([args] {
        try {
            delayed_popup(args);
        } catch (const std::exception& e) {
            std::cerr << "Exception in the pop-up thread: " << e.what() << std::endl;
        }
    }).detach();
    std::thread([] {
        try {
            setup_tray();
        } catch (const std::exception& e) {
            std::cerr << "Exception in the tray thread: " << e.what() << std::endl;
        }
    }).detach();
}

}  // namespace qp::service
