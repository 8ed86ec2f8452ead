#include "update/update.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

#include <optional>
#include <random>
#include <vector>

#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "net/httpSession.h"
#include "platform/deviceNames.h"
#include "platform/processEnding.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/tempFile.h"

namespace qp::update {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {


std::string path_text(const fs::path& p) { return platform::path_to_utf8(fs::path(p).make_preferred()); }

// Python-style rendering of a value for log lines ("None" when absent).
std::string value_text(const ojson* v) {
    if (!v || v->is_null()) return "None";
    if (v->is_string()) return v->get<std::string>();
    return v->dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Text for a batch line: cmd expands %...% even inside double quotes, so
// every percent sign is doubled. Inside the double quotes that every path
// stands in, & ^ ( ) < > | are plain characters.
std::string batch_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Text for a PowerShell single-quoted string inside a batch line: every
// single-quote character PowerShell accepts (' and the typographic ones) is
// doubled, then the batch escaping above.
std::string powershell_quoted(std::string_view s) {
    static const std::array<std::string_view, 5> quotes = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool matched = false;
        for (const auto q : quotes) {
            if (s.substr(i, q.size()) == q) {
                out.append(q).append(q);
                i += q.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += s[i++];
    }
    return batch_escape(out);
}

// A double quote or a line break cannot be carried safely inside a quoted
// batch argument; Windows never allows them in a path.
void check_scriptable(const std::string& path) {
    for (char c : path)
        if (c == '"' || c == '\r' || c == '\n' || c == '\0')
            throw std::runtime_error("路径中含有不能写入启动脚本的字符: " + path);
}

// Set while an update runs, and for good once one has handed over (the
// process is about to end).
std::atomic<bool> g_updating{false};

// The desktop, taken for the hand-over through the process's one ending path:
// the send in progress ends first, and once taken no key or paste of this
// process follows. Given back only when the hand-over fails.
class DesktopHold {
public:
    DesktopHold() {
        if (!platform::take_desktop_for_ending(platform::Ending::update, HAND_OVER_DESKTOP_WAIT))
            log::warning("⚠️ 等待正在进行的发送结束超时，仍继续更新");
    }
    ~DesktopHold() {
        if (!kept_) platform::abandon_update_ending();
    }
    DesktopHold(const DesktopHold&) = delete;
    DesktopHold& operator=(const DesktopHold&) = delete;
    void keep() { kept_ = true; }

private:
    bool kept_ = false;
};

// A new folder `prefix`<random> in `base` that only administrators and the
// system may change (the user may read it): what is staged there for the
// elevated service cannot be swapped by the user's other programs.
fs::path make_protected_folder(const fs::path& base, const std::string& prefix) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 12; ++i) name += alphabet[pick(rng)];
        if (platform::create_protected_directory(base / name)) return base / name;
    }
    throw fs::filesystem_error("无法创建私有目录", base, std::make_error_code(std::errc::file_exists));
}

// Removes a folder the update made; what cannot be removed stays.
void remove_folder(const fs::path& dir) {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
}

void default_exit_timer(Cleanup cleanup) {
    std::thread([cleanup = std::move(cleanup)] {
        // A real one-second timer, not a pause of the sequence: the caller's
        // answer must be on its way before the process ends.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        final_exit(cleanup);
    }).detach();
}

}  // namespace

platform::ProcessSlot<UpdateHost>& host_slot() {
    static platform::ProcessSlot<UpdateHost> slot("the update host", UpdateHost{});
    return slot;
}

UpdateHost& host() { return host_slot().get(); }

std::string download_name(std::string_view url) {
    const size_t slash = url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    name = name.substr(0, name.find('?'));
    bool plain = !name.empty() && name.find("..") == std::string_view::npos &&
                 name.find_first_not_of('.') != std::string_view::npos && !platform::is_windows_device_name(name);
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) plain = false;
    return plain ? std::string(name) : std::string(FALLBACK_DOWNLOAD_NAME);
}

std::string relaunch_script_text(const std::string& new_path, const std::string& exe_path) {
    check_scriptable(new_path);
    check_scriptable(exe_path);
    const std::size_t cut = exe_path.find_last_of("\\/");
    std::string dir = cut == std::string::npos ? std::string(".") : exe_path.substr(0, cut);
    while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    const std::string new_q = "\"" + batch_escape(new_path) + "\"";
    const std::string exe_q = "\"" + batch_escape(exe_path) + "\"";
    const std::string retries = std::to_string(RELAUNCH_REPLACE_ATTEMPTS);
    // This runtime sets no loader variables (no unpack directory, no library
    // path of its own), so there is no `set` line clearing one for the new
    // executable, and nothing is removed from the environment before starting.
    const std::string lines[] = {
        "@echo off",
        "timeout /t 2 /nobreak > nul",
        "",
        ":: 删除旧桌面快捷方式（支持新旧两种命名）",
        "del \"%USERPROFILE%\\Desktop\\Quillpost.lnk\" >nul 2>&1",
        "del \"%PUBLIC%\\Desktop\\Quillpost.lnk\" >nul 2>&1",
        "del \"%USERPROFILE%\\Desktop\\鹊邮.lnk\" >nul 2>&1",
        "del \"%PUBLIC%\\Desktop\\鹊邮.lnk\" >nul 2>&1",
        "",
        ":: 创建新的桌面快捷方式",
        // PowerShell reads the profile folder itself: expanded by cmd, a
        // folder name with an apostrophe would end the quoted text early.
        // -NoProfile: the user's profile script would run with our rights.
        // The shortcut names the executable's own file, which the new
        // version is about to take the place of.
        "powershell -NoProfile -Command \"$WshShell = New-Object -comObject WScript.Shell; $Shortcut = "
        "$WshShell.CreateShortcut($env:USERPROFILE + '\\Desktop\\Quillpost.lnk'); $Shortcut.TargetPath = '" +
            powershell_quoted(exe_path) + "'; $Shortcut.WorkingDirectory = '" + powershell_quoted(dir) +
            "'; $Shortcut.Save()\"",
        "",
        // Windows refuses to replace the file of a running executable, so the
        // rename succeeds only once the old process has ended. The rename
        // replaces the old file in one step: until it succeeds the old file
        // stays. Success is read from the file system (the new file is gone
        // from its place), not from the error level, which cmd's builtins do
        // not all set alike.
        ":: 旧进程退出后，新版本替换原程序文件；替换成功前原文件保留",
        "set /a quillpost_tries=0",
        ":replace",
        "move /y " + new_q + " " + exe_q + " >nul 2>&1",
        "if not exist " + new_q + " goto replaced",
        "set /a quillpost_tries+=1",
        "if %quillpost_tries% geq " + retries + " goto not_replaced",
        // A second's pause that needs no console input: timeout gives up at
        // once on an input that is not a console, and Wine has no timeout.
        "ping -n 2 127.0.0.1 > nul",
        "goto replace",
        ":replaced",
        "start \"\" " + exe_q + " --updated",
        "goto end",
        ":not_replaced",
        // What is there runs again and logs that the update was not applied;
        // there is always an executable to start.
        ":: 替换失败：启动现有程序并由其记录",
        "if exist " + exe_q + " start \"\" " + exe_q + " --updated " + UPDATE_NOT_APPLIED_FLAG,
        "if not exist " + exe_q + " start \"\" " + new_q + " --updated",
        ":end",
        "del /f /q \"%~f0\"",  // the script is read-only
    };
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

std::string relaunch_script_bytes(const std::string& new_path, const std::string& exe_path) {
    return platform::utf8_to_gbk(relaunch_script_text(new_path, exe_path));
}

std::optional<std::string> check_for_updates(const std::string& current_version) {
    try {
        const std::string address = host().update_url;
        log::info("正在检查更新... 当前版本: " + current_version);
        log::info("请求更新接口: " + address + ", 参数: {'version': '" + current_version + "'}");
        net::ClientRequest req;
        req.method = "GET";
        req.url = net::with_query(address, {{"version", current_version}});
        req.connect_timeout = std::chrono::seconds(1000);
        req.read_timeout = std::chrono::seconds(1000);
        const auto client = host().make_client();
        const net::ClientResponse res = client->send(req);
        net::raise_for_status(res, req.url);
        const ojson body = ojson::parse(res.body);
        log::info("更新接口完整返回: " + body.dump(-1, ' ', false, ojson::error_handler_t::replace));
        if (!body.is_object()) throw std::runtime_error("更新接口返回的不是JSON对象");

        const auto code = body.find("resultCode");
        const bool code_ok = code != body.end() && code->is_number() && code->get<double>() == 0.0;
        if (!code_ok) {
            const auto msg = body.find("message");
            log::warning("更新接口返回错误码: " + value_text(code == body.end() ? nullptr : &*code) +
                         ", 消息: " + value_text(msg == body.end() ? nullptr : &*msg));
            return std::nullopt;
        }
        ojson dto = ojson::object();
        if (const auto d = body.find("dto"); d != body.end() && !d->is_null()) {
            if (!d->is_object()) throw std::runtime_error("更新接口返回的dto不是对象");
            dto = *d;
        }
        const auto need = dto.find("needUpdate");
        if (need == dto.end() || !need->is_boolean() || !need->get<bool>()) {
            log::info("服务器返回：当前已是最新版本");
            return std::nullopt;
        }
        const auto url = dto.find("url");
        if (url == dto.end() || url->is_null() || (url->is_string() && url->get<std::string>().empty())) {
            log::warning("更新接口未返回下载地址");
            return std::nullopt;
        }
        if (!url->is_string()) throw std::runtime_error("更新接口返回的下载地址不是文本");
        const auto version = dto.find("version");
        log::info("服务器返回：发现新版本 " +
                  (version == dto.end() || version->is_null() ? std::string("unknown") : value_text(&*version)) +
                  "，准备更新...");
        return url->get<std::string>();
    } catch (const std::exception& e) {
        log::error(std::string("检查更新失败: ") + e.what());
        return std::nullopt;
    }
}

namespace {
std::string too_large(long long cap) {
    return "更新包过大，上限为 " + std::to_string(cap / (1024 * 1024)) + " MB";
}
}  // namespace

bool download_file(const std::string& url, const fs::path& dest_path, int* http_status) {
    try {
        log::info("开始从 " + logging::shorten_for_log(url) + " 下载更新包...");
        net::ClientRequest req;
        req.method = "GET";
        req.url = url;
        req.connect_timeout = std::chrono::seconds(30);
        req.read_timeout = std::chrono::seconds(30);
        // However slowly a server sends, the download ends by its deadline;
        // the next update (the nightly check included) is never held off.
        const long long cap = host().max_download_bytes;
        req.deadline = std::chrono::steady_clock::now() + host().download_deadline;
        std::ofstream out;
        int status = 0;
        std::string write_error;  // callbacks report, never throw across the client
        const auto open_dest = [&] {
            out.open(dest_path, std::ios::binary | std::ios::trunc);
            if (!out) write_error = "无法写入文件: " + path_text(dest_path);
            return static_cast<bool>(out);
        };
        const auto client = host().make_client();
        // The declared length, when there is one: reading stops as soon as the
        // whole body is here rather than waiting on a kept-alive connection.
        long long expected = -1, written = 0;
        const auto head = [&](int st, const std::map<std::string, std::string>& headers) {
            status = st;
            if (const auto it = headers.find("content-length"); it != headers.end()) {
                try {
                    expected = std::stoll(it->second);
                } catch (const std::exception&) {
                    expected = -1;
                }
            }
            if (st < 400 && expected > cap) {
                write_error = too_large(cap);
                return false;
            }
            return st < 400 && open_dest();
        };
        const auto body = [&](std::string_view chunk) {
            if (written + static_cast<long long>(chunk.size()) > cap) {
                write_error = too_large(cap);
                return false;
            }
            for (size_t at = 0; at < chunk.size(); at += 8192) {
                const auto piece = chunk.substr(at, 8192);
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                if (!out) {
                    write_error = "写入文件失败: " + path_text(dest_path);
                    return false;
                }
            }
            written += static_cast<long long>(chunk.size());
            return expected < 0 || written < expected;
        };
        const net::ClientResponse res = client->send(req, body, head);
        if (!write_error.empty()) throw std::runtime_error(write_error);
        net::ClientResponse seen = res;
        seen.status = std::max(res.status, status);
        if (http_status && seen.status >= 400) *http_status = seen.status;
        net::raise_for_status(seen, url);
        if (!out.is_open() && !open_dest()) throw std::runtime_error(write_error);
        if (expected >= 0 && written < expected)
            throw std::runtime_error("下载不完整: 收到 " + std::to_string(written) + " / " + std::to_string(expected) +
                                     " 字节");
        out.close();
        if (!out) throw std::runtime_error("写入文件失败: " + path_text(dest_path));
        log::info("更新包已下载至 " + path_text(dest_path));
        return true;
    } catch (const std::exception& e) {
        log::error("下载更新包失败: " + logging::shorten_for_log(e.what()));
        return false;
    }
}

namespace {

// A dotted version as four numbers, missing parts 0; nothing when it is not one.
std::optional<std::vector<unsigned long>> version_parts(const std::string& v) {
    std::vector<unsigned long> out;
    std::size_t at = 0;
    while (at <= v.size()) {
        const std::size_t dot = std::min(v.find('.', at), v.size());
        const std::string_view piece(v.data() + at, dot - at);
        if (piece.empty() || piece.size() > 9 || piece.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        out.push_back(std::stoul(std::string(piece)));
        at = dot + 1;
    }
    if (out.empty() || out.size() > 4) return std::nullopt;
    out.resize(4, 0);
    return out;
}

}  // namespace

bool is_newer_version(const std::string& candidate, const std::string& current) {
    const auto a = version_parts(candidate), b = version_parts(current);
    return a && b && *a > *b;
}

bool is_same_version(const std::string& a, const std::string& b) {
    const auto x = version_parts(a), y = version_parts(b);
    return x && y && *x == *y;
}

StatusRecord update_program(const std::string& url, Cleanup cleanup) {
    if (platform::ending() == platform::Ending::stop) {
        log::warning("服务正在退出，本次更新请求未执行: " + logging::shorten_for_log(url));
        return {"error", "服务正在退出", net::ErrorCode::stopping};
    }
    bool expected = false;
    if (!g_updating.compare_exchange_strong(expected, true)) {
        log::warning("已有更新正在进行，本次更新请求未执行: " + logging::shorten_for_log(url));
        return {"error", "更新正在进行中", net::ErrorCode::update_in_progress};
    }
    bool handed_over = false;
    fs::path staging;
    try {
        const UpdateHost h = host();
        const fs::path exe = h.executable.empty() ? platform::executable_path() : h.executable;
        const fs::path target_dir = h.target_dir.empty() ? exe.parent_path() : h.target_dir;
        const fs::path path = target_dir / download_name(url);
        log::info("目标下载路径: " + logging::shorten_for_log(path_text(path)));

        // The download lands in a fresh folder of our own under a name nobody
        // can guess, on the same volume as its final place; only a file that
        // passed the signature check is moved there. A refused or broken
        // download never touches a file beside the executable.
        fs::path download;
        try {
            staging = make_protected_folder(target_dir, ".quillpost_update_");
            download = platform::create_unique_file(staging, "download_", ".exe");
        } catch (const std::exception& e) {
            log::error("下载更新包失败: " + logging::shorten_for_log(e.what()));
            remove_folder(staging);
            g_updating = false;
            return {"error", "下载更新包失败", net::ErrorCode::download_failed};
        }
        if (int http_status = 0; !download_file(url, download, &http_status)) {
            remove_folder(staging);
            g_updating = false;
            // The server's own refusal is named: a wrong address reads as one.
            return {"error",
                    http_status >= 400 ? "下载更新包失败: HTTP " + std::to_string(http_status) : "下载更新包失败",
                    net::ErrorCode::download_failed};
        }

        const platform::SignatureVerdict verdict = h.verify(download, h.publisher);
        if (!verdict.trusted) {
            remove_folder(staging);
            std::error_code ec;
            std::string line = "更新包签名验证失败，已删除文件: " + path_text(download) + "（" + verdict.reason + "）";
            if (fs::exists(download, ec))
                line = "更新包签名验证失败，删除文件失败: " + path_text(download) + "（" + verdict.reason + "）";
            log::error(line);
            g_updating = false;
            return {"error", "更新包未通过签名验证，已拒绝安装"};
        }
        if (!verdict.warning.empty()) log::warning("更新包签名检查: " + verdict.warning + ": " + path_text(download));
        // An older signed build is still signed: installing it would bring
        // back whatever the newer one fixed.
        if (!h.current_version.empty()) {
            const std::optional<std::string> version = h.file_version(download);
            if (!version || !is_newer_version(*version, h.current_version)) {
                const std::string shown = version ? *version : "无版本信息";
                const bool allowed = version && !h.allow_downgrade.empty() && is_same_version(*version, h.allow_downgrade);
                if (!allowed) {
                    log::error("更新包版本 " + shown + " 不高于当前版本 " + h.current_version + "，已拒绝安装");
                    remove_folder(staging);
                    g_updating = false;
                    return {"error", "更新版本不高于当前版本"};
                }
                log::warning("⚠️ 按设置文件的 allow_downgrade 安装不高于当前版本的更新包: " + shown + "（当前 " +
                             h.current_version + "）");
            }
        }
        try {
            // The running executable's own file is replaced by the relaunch
            // script once this process has ended, never by the download.
            if (platform::same_path_text(path, exe))
                throw std::runtime_error("这是正在运行的程序文件，运行中无法替换");
            platform::replace_file(download, path);
        } catch (const std::exception& e) {
            // e.g. the name of the running executable, which Windows keeps locked.
            log::error("下载更新包失败: 无法放到 " + logging::shorten_for_log(path_text(path)) + ": " +
                       logging::shorten_for_log(e.what()));
            remove_folder(staging);
            g_updating = false;
            return {"error", "下载更新包失败", net::ErrorCode::download_failed};
        }
        remove_folder(staging);
        staging.clear();
        // The moved file keeps the folder's entries; they are set on the file
        // itself too, so nothing depends on how the move carried them.
        platform::protect_file(path);
        log::info("下载成功，准备启动: " + path_text(path));

        // (No loader variables to remove from the environment: see the script.)
        // The script goes into a fresh private folder rather than a fixed name
        // in the shared temporary folder, where another program could plant
        // or swap it before the shell starts it.
        // From here on no new send starts, and the one in progress finishes
        // before the new version is started (it starts two seconds after the
        // script and needs this process gone by then).
        log::info("更新即将接管，等待正在进行的发送完成");
        DesktopHold desktop_hold;
        const fs::path script_base = h.script_dir.empty() ? fs::temp_directory_path() : h.script_dir;
        const fs::path script = make_protected_folder(script_base, "quillpost_relaunch_") / RELAUNCH_SCRIPT_NAME;
        const std::string bytes = relaunch_script_bytes(path_text(path), path_text(exe));
        {
            std::ofstream f(script, std::ios::binary | std::ios::trunc);
            if (!f) throw std::runtime_error("无法写入启动脚本: " + path_text(script));
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            f.close();
            if (!f) throw std::runtime_error("写入启动脚本失败: " + path_text(script));
        }
        // Complete, closed and read-only before cmd reads it.
        fs::permissions(script, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        h.start_script(script);
        log::info("已通过启动脚本预约开启新版本: " + path_text(path));
        log::info("本进程退出后，新版本将替换 " + path_text(exe) + " 并以 --updated 启动");
        handed_over = true;  // no further update: this process ends in a second
        desktop_hold.keep();
        if (h.start_exit_timer)
            h.start_exit_timer(std::move(cleanup));
        else
            default_exit_timer(std::move(cleanup));
        return {"success", "程序已成功下载至 " + path_text(path) + " 并启动，当前实例即将关闭。"};
    } catch (const std::exception& e) {
        remove_folder(staging);
        if (!handed_over) g_updating = false;
        log::error("更新流程异常: " + logging::shorten_for_log(e.what()));
        return {"error", std::string("更新失败: ") + e.what()};
    }
}

void report_relaunch(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), UPDATE_NOT_APPLIED_FLAG) == args.end()) return;
    log::error("更新未能替换程序文件 " + path_text(platform::executable_path()) +
               "（旧进程未退出或文件被占用），已重新启动现有版本；下载的新版本保留在原处");
}

void reset_update_guard_for_tests() {
    g_updating = false;
    platform::abandon_update_ending();  // the hold a hand-over kept
}

bool handing_over() { return platform::ending() == platform::Ending::update; }

int remove_leftovers(std::chrono::minutes older_than) {
    int removed = 0;
    try {
        if (g_updating) return 0;  // its own folders are in use
        const UpdateHost h = host();
        std::error_code ec;
        const fs::path exe = h.executable.empty() ? platform::executable_path() : h.executable;
        const fs::path target_dir = h.target_dir.empty() ? exe.parent_path() : h.target_dir;
        const fs::path script_base = h.script_dir.empty() ? fs::temp_directory_path(ec) : h.script_dir;
        const auto cutoff = fs::file_time_type::clock::now() - older_than;
        const std::pair<fs::path, std::string> places[] = {{target_dir, ".quillpost_update_"},
                                                           {script_base, "quillpost_relaunch_"}};
        for (const auto& [dir, prefix] : places) {
            if (dir.empty()) continue;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = path_text(it->path().filename());
                std::error_code st;
                // Our own folders only: real folders (not links) under our prefix.
                if (name.rfind(prefix, 0) != 0 || !it->is_directory(st) || it->is_symlink(st)) continue;
                const auto changed = fs::last_write_time(it->path(), st);
                if (st || changed > cutoff) continue;
                fs::remove_all(it->path(), st);
                if (!st) {
                    ++removed;
                    log::info("已删除中断的更新留下的文件夹: " + path_text(it->path()));
                }
            }
        }
    } catch (const std::exception& e) {
        log::warning(std::string("清理更新遗留文件夹失败: ") + e.what());
    }
    return removed;
}

void final_exit(const Cleanup& cleanup) {
    if (cleanup) {
        try {
            cleanup();
        } catch (const std::exception& e) {
            log::error(std::string("退出前执行清理函数失败: ") + e.what());
        } catch (...) {
            log::error("退出前执行清理函数失败: 未知错误");
        }
    }
    log::flush();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace qp::update
