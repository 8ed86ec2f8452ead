#include "delivery/sendFile.h"
#include "delivery/requestFields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "delivery/keyTarget.h"
#include "delivery/sendTrace.h"
#include "delivery/tempFileRegistry.h"
#include "delivery/verifiedPaste.h"
#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "net/selfAddress.h"
#include "picture/dib.h"
#include "platform/desktop.h"
#include "platform/deviceNames.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/processEnding.h"
#include "platform/settings.h"
#include "delivery/pacing.h"
#include "platform/utf.h"
#include "platform/text.h"

namespace qp::delivery {
namespace fs = std::filesystem;
using picture::Dib;
using picture::dib_from_image_bytes;
using platform::desktop;

namespace {

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Lowest byte first: 20 is stored as 14 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// "clip_" and eight random characters, created for the current user only.
fs::path make_download_dir() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The bounds are inclusive and sizeof counts the closing NUL: 37 characters give a sizeof of
    // 38, so the last index drawn is 36.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    const fs::path base = system_temp_dir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = DOWNLOAD_DIR_PREFIX;
        for (int i = 0; i < 8; ++i) name += alphabet[pick(rng)];
        const fs::path dir = base / name;
        // A false result draws a new name; after 100 of them the function throws rather than use a
        // folder it did not create.
        if (platform::create_private_directory(dir)) return dir;
    }
    throw fs::filesystem_error("无法创建下载目录", base, std::make_error_code(std::errc::file_exists));
}

constexpr const char* STOPPING_DOWNLOAD = "服务正在退出，下载已中止";

// Uses a unit only when the division leaves nothing over: 1048576 becomes "1 MB", but 1572864 (one
// and a half) is written out in bytes, so the text always states the exact limit.
std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GB";
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " 字节";
}

// Whole seconds are shown without a decimal: 2000 ms gives "2" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    if (ms.count() % 1000 == 0) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ms.count() / 1000));
    else std::snprintf(buf, sizeof buf, "%.1f", ms.count() / 1000.0);
    return buf;
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Guards the object behind limits_ref(); the getter and the setter copy it under this lock, so no
// reader sees a half-changed set.
std::mutex g_limits_mutex;

DownloadLimits initial_limits() {
    DownloadLimits l;
    // Lets the Linux build's tests reach the deadline in a second or two.
    if (const auto ms = platform::test_time_setting("QUILLPOST_DOWNLOAD_DEADLINE_MS")) l.deadline = *ms;
    return l;
}

// Built on first use, so the test setting is read once. Callers must hold g_limits_mutex while
// they use the reference.
DownloadLimits& limits_ref() {
    static DownloadLimits l = initial_limits();
    return l;
}

// One UTF-8 character of a name with its width in UTF-16 code units.
struct NameChar {
    std::string bytes;
    // 1, or 2 for characters from U+10000 up, which UTF-16 writes as a surrogate pair.
    std::size_t units;
};

// Sums the half-open range [from, to), so equal bounds give 0.
std::size_t units_of(const std::vector<NameChar>& v, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += v[i].units;
    return n;
}

void strip_trailing_dots_and_blanks(std::vector<NameChar>& v) {
    while (!v.empty() && (v.back().bytes == "." || v.back().bytes == " ")) v.pop_back();
}

// Lines a fetch collects for the paste step to log.
void note(Download& d, Download::Level level, std::string text) { d.lines.emplace_back(level, std::move(text)); }

// Creates the "clip_" folder and the new file for a download's body.
std::unique_ptr<platform::NewFile> open_download_file(Download& d) {
    const std::string name = file_name_from_url(d.url);
    const fs::path dir = make_download_dir();
    d.owned_dir = dir;
    // Listed from its first byte: a kill before the paste leaves nothing the
    // periodic cleanup does not know of.
    temp_file_registry().add_pending_folder(dir);
    try {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    } catch (const std::exception& e) {
        note(d, Download::Level::warning, std::string("无法修改目录权限: ") + e.what());
    }
    const fs::path leaf = platform::path_from_utf8(name);
    const fs::path file = (dir / leaf).make_preferred();
    // The name is a plain one by construction; joined, it must still be a
    // child of its own folder, whatever the platform makes of it.
    if (file.parent_path() != dir || file.filename() != leaf || leaf.has_root_name() || leaf.has_root_directory())
        throw std::runtime_error("文件名无效: " + name);
    auto out = std::make_unique<platform::NewFile>(file, /*plain_folder_only=*/true);
    d.file = file;
    return out;
}

// The file steps after the body is on disk: the DACL and the mode. Lack of
// permission here is logged and the file is used as it is.
void restrict_download_file(Download& d) {
    try {
        platform::restrict_file_to_current_user(d.file);
    } catch (const std::exception& e) {
        note(d, Download::Level::warning, std::string("Windows权限设置失败: ") + e.what());
    }
    try {
        fs::permissions(d.file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    } catch (const fs::filesystem_error& e) {
        // Other filesystem errors go up to fetch_download, which turns them into a failed
        // download.
        if (!is_permission_error(e.code())) throw;
        note(d, Download::Level::error, std::string("权限错误: ") + e.what());
    }
}

// A picture a composite kept on disk while it waited for its paste.
std::string read_kept_picture(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened sets failbit without eofbit and throws here, instead of passing
    // for an empty picture.
    if (!in && !in.eof()) throw std::runtime_error("无法读取图片: " + platform::path_to_utf8(file));
    return bytes;
}

}  // namespace

std::unique_ptr<net::HttpSession> create_session_with_retries() {
    auto s = std::make_unique<net::HttpSession>();
    net::RetryPolicy p;
    p.total = DOWNLOAD_RETRIES;
    p.backoff_factor = DOWNLOAD_BACKOFF_FACTOR;
    // Statuses that often pass on their own: too many requests, and errors on the server's side.
    p.status_forcelist = {429, 500, 502, 503, 504};
    p.allowed_methods = {"GET"};
    s->mount_retries(std::move(p));
    s->set_header("User-Agent", DOWNLOAD_USER_AGENT);
    return s;
}

// The query and fragment are cut before the last slash is searched, so "/a/report.pdf?next=/b"
// gives "report.pdf" and not "b". When neither mark occurs, both finds return npos and nothing is
// cut. Percent escapes are not decoded. A url ending in a slash leaves an empty name, which
// safe_file_name replaces by the default.
std::string file_name_from_url(std::string_view url) {
    url = url.substr(0, std::min(url.find('?'), url.find('#')));
    const auto slash = url.find_last_of("/\\");
    return safe_file_name(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string safe_file_name(std::string_view raw) {
    static constexpr std::u32string_view forbidden_marks = U"<>:\"/\\|?*";
    std::vector<NameChar> chars;
    for (std::size_t i = 0; i < raw.size();) {
        char32_t cp = 0;
        const std::size_t n = platform::decode_utf8(raw, i, cp);
        if (n == 0) {  // a stray byte: not a character of any name
            chars.push_back({"_", 1});
            ++i;
            continue;
        }
        const bool forbidden = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) ||
                               forbidden_marks.find(cp) != std::u32string_view::npos;
        // Direction and format controls change how a name reads, not what it
        // is ("report\u202Egpj.exe" shows as "reportexe.jpg"): dropped.
        const bool direction_control =
            (cp >= 0x200E && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        if (direction_control) {
            i += n;
            continue;
        }
        if (forbidden) chars.push_back({"_", 1});
        else chars.push_back({std::string(raw.substr(i, n)), cp >= 0x10000 ? 2u : 1u});
        i += n;
    }
    strip_trailing_dots_and_blanks(chars);

    if (units_of(chars, 0, chars.size()) > MAX_DOWNLOAD_NAME_UNITS) {
        // Keep the extension (from a last dot that is not the first
        // character, when short) and cut the stem.
        std::size_t dot = chars.size();
        for (std::size_t i = chars.size(); i-- > 1;)
            if (chars[i].bytes == ".") {
                dot = i;
                break;
            }
        if (units_of(chars, dot, chars.size()) > 32) dot = chars.size();
        const std::size_t ext_units = units_of(chars, dot, chars.size());
        std::vector<NameChar> cut;
        std::size_t used = 0;
        for (std::size_t i = 0; i < dot && used + chars[i].units + ext_units <= MAX_DOWNLOAD_NAME_UNITS; ++i) {
            used += chars[i].units;
            cut.push_back(chars[i]);
        }
        strip_trailing_dots_and_blanks(cut);
        cut.insert(cut.end(), chars.begin() + static_cast<std::ptrdiff_t>(dot), chars.end());
        chars.swap(cut);
    }

    std::string name;
    for (const auto& c : chars) name += c.bytes;
    if (name.empty()) return DEFAULT_DOWNLOAD_NAME;
    if (platform::is_windows_device_name(name)) name.insert(0, "_");
    return name;
}

// Builds the CF_HDROP clipboard content: a header of five 32-bit fields, the path in UTF-16 with
// the low byte first, and two closing NULs. The first field is the offset of the path, which
// equals the header's 20 bytes. A path of 10 units gives 20 + 20 + 4 = 44 bytes, the amount
// reserved.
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

// Does the same restriction as restrict_download_file but logs a failure at once, since there is
// no Download here to collect the line.
void fix_windows_permissions(const fs::path& file) {
    try {
        platform::restrict_file_to_current_user(file);
    } catch (const std::exception& e) {
        log::warning(std::string("Windows权限设置失败: ") + e.what());
    }
}

void _copy_file_to_clipboard(const fs::path& file) {
    // The program that pastes has its own working directory, so a relative path could lead it to
    // another place.
    const fs::path absolute = fs::absolute(file).make_preferred();
    const auto block = drop_files_block(platform::utf8_to_utf16(platform::path_to_utf8(absolute)));
    offer_data(platform::CF_HDROP_FORMAT, block);
}

DownloadLimits download_limits() {
    std::lock_guard lk(g_limits_mutex);
    return limits_ref();
}

void set_download_limits(const DownloadLimits& limits) {
    std::lock_guard lk(g_limits_mutex);
    limits_ref() = limits;
}

Download::Download(Download&& o) noexcept
    : url(std::move(o.url)),
      kind(o.kind),
      lines(std::move(o.lines)),
      error(std::move(o.error)),
      error_code(o.error_code),
      text(std::move(o.text)),
      picture(std::move(o.picture)),
      file(std::move(o.file)),
      owned_dir(std::exchange(o.owned_dir, {})) {}

Download& Download::operator=(Download&& o) noexcept {
    if (this != &o) {
        discard();
        url = std::move(o.url);
        kind = o.kind;
        lines = std::move(o.lines);
        error = std::move(o.error);
        error_code = o.error_code;
        text = std::move(o.text);
        picture = std::move(o.picture);
        file = std::move(o.file);
        owned_dir = std::exchange(o.owned_dir, {});
    }
    return *this;
}

Download::~Download() { discard(); }

void Download::discard() noexcept {
    if (owned_dir.empty()) return;
    std::error_code ec;
    if (!file.empty()) fs::remove(file, ec);
    fs::remove(owned_dir, ec);  // only when empty
    // Taken off the list once it is gone; what stays (a file held open)
    // stays listed as pending for the periodic cleanup.
    try {
        if (!fs::exists(fs::symlink_status(owned_dir, ec))) temp_file_registry().drop_pending_folder(owned_dir);
    } catch (...) {
    }
    owned_dir.clear();
}

// A value that is not a string is used as its JSON text, so the number 5 becomes "5". Invalid
// UTF-8 inside it is replaced rather than raising an exception.
std::string url_text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
DownloadObserver g_download_observer;  // set once at start
}  // namespace

void set_download_observer(DownloadObserver observer) { g_download_observer = std::move(observer); }

Download fetch_download(const std::string& url) {
    Download d;
    d.url = url;
    const DownloadLimits limits = download_limits();
    enum class Branch { text, picture, file } branch = Branch::file;
    std::uint64_t cap = limits.file_bytes;
    std::uint64_t received = 0;
    std::string memory;
    std::string refused;         // why the body was not taken
    std::exception_ptr failure;  // raised inside a callback
    std::unique_ptr<platform::NewFile> out;
    try {
        const auto session = create_session_with_retries();
        const net::Timeouts timeouts{DOWNLOAD_CONNECT_TIMEOUT, DOWNLOAD_READ_TIMEOUT,
                                     std::chrono::steady_clock::now() + limits.deadline};
        // Told once for the answer that is handed on (again after a retried
        // failure that came before any of its body).
        const net::HeadSink head = [&](int status, const std::map<std::string, std::string>& headers) {
            d.lines.clear();
            memory.clear();
            received = 0;
            if (status >= 400) return false;
            const auto ct = headers.find("content-type");
            const std::string content_type = platform::ascii_lower(ct == headers.end() ? std::string() : ct->second);
            if (content_type.find("text") != std::string::npos) {
                branch = Branch::text;
                cap = limits.text_bytes;
                note(d, Download::Level::info, "📝 检测到文本内容");
            } else if (content_type.find("image") != std::string::npos) {
                branch = Branch::picture;
                cap = limits.picture_bytes;
                note(d, Download::Level::info, "🖼️ 检测到图片内容");
            } else {
                branch = Branch::file;
                cap = limits.file_bytes;
                note(d, Download::Level::info, "📦 检测到二进制文件");
            }
            const auto cl = headers.find("content-length");
            if (cl != headers.end()) {
                char* end = nullptr;
                const unsigned long long n = std::strtoull(cl->second.c_str(), &end, 10);
                if (end != cl->second.c_str() && n > cap) {
                    refused = "下载内容过大: " + std::to_string(n) + " 字节，上限 " + size_text(cap);
                    return false;
                }
            }
            return true;
        };
        const net::BodySink sink = [&](std::string_view chunk) {
            try {
                // A stop lets no download hold the exit up: what is not in yet is not waited for.
                if (platform::ending() == platform::Ending::stop) {
                    refused = STOPPING_DOWNLOAD;
                    return false;
                }
                received += chunk.size();
                if (received > cap) {
                    refused = "下载内容过大: 超过上限 " + size_text(cap);
                    return false;
                }
                if (branch != Branch::file) {
                    memory.append(chunk);
                    return true;
                }
                if (!out) out = open_download_file(d);
                out->write(chunk);
                return true;
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
        };
        net::ClientResponse resp;
        try {
            resp = session->get(url, {}, timeouts, sink, head);
        } catch (const net::HttpDeadlineError&) {
            throw std::runtime_error("下载超时: 超过总时限 " + seconds_text(limits.deadline) + " 秒: " +
                                     logging::shorten_for_log(url));
        }
        if (failure) std::rethrow_exception(failure);
        if (!refused.empty()) throw std::runtime_error(refused);
        net::raise_for_status(resp, url);

        if (branch == Branch::text) {
            if (!platform::is_valid_utf8(memory)) throw std::runtime_error("响应内容不是有效的UTF-8文本");
            d.text = std::move(memory);
            d.kind = Download::Kind::text;
        } else if (branch == Branch::picture) {
            // Decoded when pasted: a composite's prepared pictures wait as
            // their compressed bytes, not as bitmaps.
            d.picture = std::move(memory);
            d.kind = Download::Kind::picture;
        } else {
            if (!out) out = open_download_file(d);  // an empty body is an empty file
            out->close();
            out.reset();
            restrict_download_file(d);
            d.kind = Download::Kind::file;
        }
    } catch (const std::exception& e) {
        out.reset();
        d.discard();
        d.file.clear();
        d.kind = Download::Kind::failed;
        d.error = e.what();
        // A body that was not taken (too large, the service stopping) may
        // end the transfer with the client's own error: the reason decides.
        d.error_code = !refused.empty() ? (refused == STOPPING_DOWNLOAD ? net::ErrorCode::stopping
                                                                        : net::ErrorCode::download_refused)
                       : dynamic_cast<const net::HttpSelfAddressError*>(&e) ? net::ErrorCode::download_refused
                                                                            : net::code_of(e, net::ErrorCode::download_failed);
    }
    if (g_download_observer) g_download_observer(d.kind != Download::Kind::failed, received);
    return d;
}

bool paste_download(Download& d, Failure* error) {
    log::info("🌐 正在下载文件: " + logging::shorten_for_log(d.url));
    for (const auto& [level, text] : d.lines) {
        if (level == Download::Level::error) log::error(text);
        else if (level == Download::Level::warning) log::warning(text);
        else log::info(text);
    }
    try {
        if (d.kind == Download::Kind::failed) throw net::CodedError(d.error_code, d.error);
        switch (d.kind) {
            case Download::Kind::failed:
                break;
            case Download::Kind::text:
                offer_text(d.text);
                log::info("📋 文本已复制到剪贴板");
                break;
            case Download::Kind::picture: {
                if (d.picture.empty() && !d.file.empty()) d.picture = read_kept_picture(d.file);
                const auto* data = reinterpret_cast<const std::uint8_t*>(d.picture.data());
                Dib dib;
                try {
                    dib = dib_from_image_bytes({data, d.picture.size()});
                } catch (const std::exception& e) {
                    throw net::CodedError(net::ErrorCode::picture_invalid, e.what());
                }
                offer_data(platform::CF_DIB_FORMAT, std::move(dib));
                log::info("📋 图片已复制到剪贴板");
                break;
            }
            case Download::Kind::file: {
                // The cleanup's age counts from the paste, not the download:
                // a send that waited long for the desktop keeps its file.
                std::error_code ec;
                std::filesystem::last_write_time(d.file, std::filesystem::file_time_type::clock::now(), ec);
                if (ec) log::warning("⚠️ 无法更新下载文件的时间: " + ec.message());
                temp_file_registry().settle_pending_folder(d.owned_dir, platform::path_to_utf8(d.file));
                d.owned_dir.clear();  // the registry removes it from now on
                _copy_file_to_clipboard(d.file);
                log::info("📋 文件已复制到剪贴板（可直接粘贴）");
                break;
            }
        }
        fixed_pace_pause(FILE_CLIPBOARD_TO_PASTE_DELAY_S);
        if (auto r = keys_refused("Ctrl+V")) {
            if (error) *error = Failure::of(std::move(*r));
            return false;
        }
        desktop().chord(platform::Chord::CtrlV);
        log::info("📋 已执行粘贴操作 (Ctrl+V)");
        return confirm_paste_read("file", error);
    } catch (const std::exception& e) {
        log::info(std::string("❌ 处理过程中发生错误: ") + e.what());
        trace_item_failed("file", e.what());
        if (error) *error = {e.what(), failure_code(e)};
        return false;
    }
}

// Keeps a picture in memory while the total stays within the limit, otherwise on disk. With a
// limit of 100 bytes and 80 held, a picture of 20 stays and one of 30 is written out. Text counts
// toward the total but is not moved to disk.
void PreparedDownloads::add(Download d) {
    const DownloadLimits limits = download_limits();
    if (d.kind == Download::Kind::picture && held_ + d.picture.size() > limits.prepared_memory_bytes) {
        try {
            auto out = open_download_file(d);
            out->write(d.picture);
            out->close();
            // Swapping with an empty string gives the memory back, which clear() need not do. It
            // also makes the size 0, so the sums here and in take() agree.
            std::string().swap(d.picture);
        } catch (const std::exception& e) {
            d.discard();
            d.file.clear();
            d.picture.clear();
            // A picture that could not be saved is still queued, as a failure, so the entries
            // behind it keep their places.
            d.kind = Download::Kind::failed;
            d.error = std::string("无法保存图片: ") + e.what();
        }
    }
    held_ += d.text.size() + d.picture.size();
    queue_.push_back(std::move(d));
}

// Compares only the front entry, so urls must be asked for in the order they were added. With A
// and B queued, asking for B first fetches B again and leaves A in front.
Download PreparedDownloads::take(const std::string& url) {
    if (!queue_.empty() && queue_.front().url == url) {
        Download d = std::move(queue_.front());
        queue_.pop_front();
        held_ -= d.text.size() + d.picture.size();
        return d;
    }
    return fetch_download(url);
}

bool download_to_clipboard(const std::string& url, PreparedDownloads* prepared, Failure* error) {
    Download d = prepared ? prepared->take(url) : fetch_download(url);
    return paste_download(d, error);
}

// Does the slow network part before the send itself. Without a usable url the queue stays empty,
// and auto_send_file reports the missing address.
PreparedDownloads prepare_send_file(const nlohmann::json& request) {
    PreparedDownloads p;
    const auto it = request.is_object() ? request.find("url") : request.end();
    if (request.is_object() && it != request.end() && delivery::counts_as_given(*it))
        p.add(fetch_download(url_text(*it)));
    return p;
}

SendOutcome auto_send_file(const nlohmann::json& request, PreparedDownloads* prepared) {
    const auto it = request.is_object() ? request.find("url") : request.end();
    if (!request.is_object() || it == request.end() || !delivery::counts_as_given(*it)) {
        log::info("❌ 错误：未找到URL地址");
        trace_item_failed("file", NOTHING_TO_SEND);
        return SendOutcome::nothing();
    }
    const std::string url = url_text(*it);
    await_focus(FILE_FOCUS_DELAY_S, true);
    if (auto r = first_key_refused()) return SendOutcome::refused(std::move(*r));
    Failure error;
    if (!download_to_clipboard(url, prepared, &error)) {
        log::info("❌ 文件发送失败，请检查错误信息");
        return SendOutcome::nothing(error);
    }
    if (auto r = enter_refused()) return SendOutcome::refused(std::move(*r));
    desktop().press(platform::Key::Enter);
    trace_step("enter", "ok");
    log::info("📤 已发送文件 (Enter)");
    log::info("🎉 操作成功完成！");
    return SendOutcome::done();
}

}  // namespace qp::delivery
