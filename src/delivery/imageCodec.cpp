// The parts of the image codec both builds share: the pixel limit and the
// PNG chunk check, in front of the build's own decoder.
#include "delivery/imageCodec.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace qp::delivery {
namespace {

// CRC-32 (IEEE, reflected), eight bytes a step.
struct CrcTables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    CrcTables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    static const CrcTables tables;
    const auto& t = tables.t;
    std::uint32_t c = 0xFFFFFFFFu;
    while (n >= 8) {
        std::uint32_t lo = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
             (std::uint32_t(p[3]) << 24);
        std::uint32_t hi = std::uint32_t(p[4]) | (std::uint32_t(p[5]) << 8) | (std::uint32_t(p[6]) << 16) |
             (std::uint32_t(p[7]) << 24);
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// The size the header of a PNG, GIF, BMP or JPEG file claims, read here
// before any decoder sees the data (some decoders take the pixel memory as
// soon as they are opened); nothing for other content.
std::optional<PictureInfo> claimed_size(std::span<const std::uint8_t> b) {
    const std::uint8_t* p = b.data();
    const std::size_t n = b.size();
    if (n >= 24 && std::memcmp(p, kPngSignature, 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0)
        return PictureInfo{be32(p + 16), be32(p + 20)};
    if (n >= 10 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0))
        return PictureInfo{le16(p + 6), le16(p + 8)};
    if (n >= 26 && p[0] == 'B' && p[1] == 'M') {
        if (le32(p + 14) == 12) return PictureInfo{le16(p + 18), le16(p + 20)};
        const auto h = static_cast<std::int32_t>(le32(p + 22));
        const std::uint32_t height = h < 0 ? 0u - static_cast<std::uint32_t>(h) : static_cast<std::uint32_t>(h);
        return PictureInfo{le32(p + 18), height};
    }
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8) {
        std::size_t at = 2;
        while (at + 4 <= n) {
            if (p[at] != 0xFF) return std::nullopt;
            const std::uint8_t marker = p[at + 1];
            if (marker == 0xFF) { ++at; continue; }  // fill byte
            if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { at += 2; continue; }
            const std::size_t length = (std::size_t{p[at + 2]} << 8) | p[at + 3];
            const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (sof && at + 9 <= n)
                return PictureInfo{(std::uint32_t{p[at + 7]} << 8) | p[at + 8], (std::uint32_t{p[at + 5]} << 8) | p[at + 6]};
            if (marker == 0xDA || length < 2) return std::nullopt;  // scan data before any frame header
            at += 2 + length;
        }
    }
    return std::nullopt;
}

void refuse_if_too_large(const PictureInfo& info) {
    if (std::uint64_t{info.width} * info.height > MAX_PICTURE_PIXELS)
        throw ImageError("图片过大: " + std::to_string(info.width) + "x" + std::to_string(info.height) + " 超过 " +
                         std::to_string(MAX_PICTURE_PIXELS) + " 像素的上限");
}

}  // namespace

void check_png_chunks(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature, 8) != 0) return;
    std::size_t at = 8;
    for (;;) {
        if (bytes.size() - at < 12) throw ImageError("PNG文件不完整: 缺少IEND块");
        const std::uint32_t length = be32(bytes.data() + at);
        if (length > bytes.size() - at - 12) throw ImageError("PNG文件不完整: 数据块被截断");
        const std::uint8_t* type = bytes.data() + at + 4;
        const std::uint32_t stored = be32(type + 4 + length);
        if (crc32(type, std::size_t{length} + 4) != stored)
            throw ImageError("PNG数据校验失败: " + std::string(reinterpret_cast<const char*>(type), 4) + " 块的CRC不符");
        at += std::size_t{length} + 12;
        if (std::memcmp(type, "IEND", 4) == 0) return;
    }
}

PictureInfo read_picture_header(std::span<const std::uint8_t> bytes) {
    if (const auto claimed = claimed_size(bytes)) refuse_if_too_large(*claimed);
    const PictureInfo info = backend::read_header(bytes);
    if (info.width == 0 || info.height == 0)
        throw ImageError("图片尺寸无效: " + std::to_string(info.width) + "x" + std::to_string(info.height));
    refuse_if_too_large(info);
    return info;
}

Picture decode_picture(std::span<const std::uint8_t> bytes) {
    const PictureInfo info = read_picture_header(bytes);
    check_png_chunks(bytes);
    Picture p = backend::decode(bytes, info);
    if (p.width != info.width || p.height != info.height || !p.pixels)
        throw ImageError("图片数据损坏: 尺寸与文件头不一致");
    return p;
}

std::vector<std::uint8_t> encode_png(const Picture& picture) {
    if (!picture.pixels || picture.width == 0 || picture.height == 0) throw ImageError("图片为空，无法保存为PNG");
    return backend::encode_png(picture);
}

std::string_view image_codec_name() { return backend::name(); }

}  // namespace qp::delivery
