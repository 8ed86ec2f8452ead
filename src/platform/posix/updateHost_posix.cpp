// The self-update's host facilities on Linux. There is no Authenticode trust
// provider here, so no downloaded file is ever trusted.
#include <cerrno>
#include <iconv.h>
#include <stdexcept>

#include "platform/updateHost.h"

namespace qp::platform {

SignatureVerdict verify_code_signature(const std::filesystem::path&, const std::string&) {
    SignatureVerdict v;
    v.trusted = false;
    v.reason = "此平台没有代码签名验证程序";
    return v;
}

std::optional<std::string> executable_file_version(const std::filesystem::path&) { return std::nullopt; }

void run_batch_script(const std::filesystem::path& file) {
    throw std::runtime_error("此平台不能运行批处理脚本: " + file.string());
}

std::string utf8_to_gbk(std::string_view utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("GBK转换不可用");
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* o = out.data();
    size_t out_left = out.size();
    const size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    const int err = errno;
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || r != 0) {
        // r > 0 would mean an irreversible (substituted) conversion.
        (void)err;
        throw std::runtime_error("文本含有GBK无法表示的字符");
    }
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace qp::platform
