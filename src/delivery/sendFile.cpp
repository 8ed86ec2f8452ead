#include "delivery/sendFile.h"
#include "delivery/requestFields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "delivery/dib.h"
#include "delivery/tempFileRegistry.h"
#include "logging/logConfig.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/sleeper.h"
#include "platform/utf.h"

namespace qp::delivery {
namespace fs = std::filesystem;
using platform::desktop;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// "clip_" and eight random characters, created for the current user only.
fs::path make_download_dir() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    const fs::path base = system_temp_dir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = DOWNLOAD_DIR_PREFIX;
        for (int i = 0; i < 8; ++i) name += alphabet[pick(rng)];
        const fs::path dir = base / name;
        if (platform::create_private_directory(dir)) return dir;
    }
    throw fs::filesystem_error("无法创建下载目录", base, std::make_error_code(std::errc::file_exists));
}

void write_body(const fs::path& path, const std::string& body) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        const int err = errno ? errno : EIO;
        throw fs::filesystem_error("无法写入文件", path, std::error_code(err, std::generic_category()));
    }
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) throw fs::filesystem_error("写入文件失败", path, std::error_code(EIO, std::generic_category()));
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The file steps of a download whose content is neither text nor picture.
void save_and_drop_file(const std::string& url, const std::string& body) {
    const std::string name = file_name_from_url(url);
    const fs::path dir = make_download_dir();
    try {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    } catch (const std::exception& e) {
        log::warning(std::string("无法修改目录权限: ") + e.what());
    }
    const fs::path file = (dir / platform::path_from_utf8(name)).make_preferred();
    try {
        write_body(file, body);
        fix_windows_permissions(file);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    } catch (const fs::filesystem_error& e) {
        if (!is_permission_error(e.code())) throw;
        log::error(std::string("权限错误: ") + e.what());
    }
    add_temp_file(platform::path_to_utf8(file));
    _copy_file_to_clipboard(file);
    log::info("📋 文件已复制到剪贴板（可直接粘贴）");
}

}  // namespace

std::unique_ptr<net::HttpSession> create_session_with_retries() {
    auto s = std::make_unique<net::HttpSession>();
    net::RetryPolicy p;
    p.total = DOWNLOAD_RETRIES;
    p.backoff_factor = DOWNLOAD_BACKOFF_FACTOR;
    p.status_forcelist = {429, 500, 502, 503, 504};
    p.allowed_methods = {"GET"};
    s->mount_retries(std::move(p));
    s->set_header("User-Agent", DOWNLOAD_USER_AGENT);
    return s;
}

std::string file_name_from_url(std::string_view url) {
    url = url.substr(0, std::min(url.find('?'), url.find('#')));
    const auto slash = url.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") name = DEFAULT_DOWNLOAD_NAME;
    return name;
}

std::vector<std::uint8_t> drop_files_block(std::u16string_view path) {
    std::vector<std::uint8_t> block;
    block.reserve(20 + 2 * (path.size() + 2));
    put_le32(block, 20);  // pFiles
    put_le32(block, 0);   // pt.x
    put_le32(block, 0);   // pt.y
    put_le32(block, 0);   // fNC
    put_le32(block, 1);   // fWide
    for (char16_t c : path) {
        block.push_back(static_cast<std::uint8_t>(c & 0xFF));
        block.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    block.insert(block.end(), 4, 0);  // end of the name, end of the list
    return block;
}

void fix_windows_permissions(const fs::path& file) {
    try {
        platform::restrict_file_to_current_user(file);
    } catch (const std::exception& e) {
        log::warning(std::string("Windows权限设置失败: ") + e.what());
    }
}

void _copy_file_to_clipboard(const fs::path& file) {
    const fs::path absolute = fs::absolute(file).make_preferred();
    const auto block = drop_files_block(platform::utf8_to_utf16(platform::path_to_utf8(absolute)));
    desktop().write_clipboard(platform::CF_HDROP_FORMAT, block);
}

bool download_to_clipboard(const std::string& url) {
    log::info("🌐 正在下载文件: " + url);
    try {
        const auto session = create_session_with_retries();
        const net::ClientResponse resp =
            session->get(url, {}, net::Timeouts{DOWNLOAD_CONNECT_TIMEOUT, DOWNLOAD_READ_TIMEOUT});
        net::raise_for_status(resp, url);
        const auto ct = resp.headers.find("content-type");
        const std::string content_type = lower(ct == resp.headers.end() ? std::string() : ct->second);

        if (content_type.find("text") != std::string::npos) {
            log::info("📝 检测到文本内容");
            if (!platform::is_valid_utf8(resp.body)) throw std::runtime_error("响应内容不是有效的UTF-8文本");
            desktop().put_text(resp.body);
            log::info("📋 文本已复制到剪贴板");
        } else if (content_type.find("image") != std::string::npos) {
            log::info("🖼️ 检测到图片内容");
            const auto* data = reinterpret_cast<const std::uint8_t*>(resp.body.data());
            const std::vector<std::uint8_t> dib = dib_from_image_bytes({data, resp.body.size()});
            desktop().write_clipboard(platform::CF_DIB_FORMAT, dib);
            log::info("📋 图片已复制到剪贴板");
        } else {
            log::info("📦 检测到二进制文件");
            save_and_drop_file(url, resp.body);
        }
        platform::pause_seconds(FILE_CLIPBOARD_TO_PASTE_DELAY_S);
        desktop().chord(platform::Chord::CtrlV);
        log::info("📋 已执行粘贴操作 (Ctrl+V)");
        return true;
    } catch (const std::exception& e) {
        log::info(std::string("❌ 处理过程中发生错误: ") + e.what());
        return false;
    }
}

void auto_send_file(const nlohmann::json& request) {
    const auto it = request.is_object() ? request.find("url") : request.end();
    if (!request.is_object() || it == request.end() || !delivery::counts_as_given(*it)) {
        log::info("❌ 错误：未找到URL地址");
        return;
    }
    const std::string url = it->is_string() ? it->get<std::string>()
                                            : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    log::info("⏳ 等待0.5秒确保焦点就绪...");
    platform::pause_seconds(FILE_FOCUS_DELAY_S);
    if (download_to_clipboard(url)) {
        desktop().press(platform::Key::Enter);
        log::info("📤 已发送文件 (Enter)");
        log::info("🎉 操作成功完成！");
    } else {
        log::info("❌ 文件发送失败，请检查错误信息");
    }
}

}  // namespace qp::delivery
