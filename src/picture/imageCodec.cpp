// The parts of the image codec both builds share: the pixel limit and the
// checks that the data holds the whole picture, in front of the build's own
// decoder.
#include "picture/imageCodec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace qp::picture {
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

std::string size_text(const PictureInfo& info) { return std::to_string(info.width) + "x" + std::to_string(info.height); }

[[noreturn]] void refuse_too_little_data(const PictureInfo& info) {
    throw ImageError("图片数据不完整: 数据量不足以构成 " + size_text(info) + " 的图片");
}

// The smallest possible encodings, used as lower bounds on the coded data:
//   PNG  — deflate codes at best 258 bytes in 2 bits (a 1-bit length code
//          and a 1-bit distance code, no extra bits): 1032 bytes a byte.
//   JPEG — every block of a component gets a DC code of at least 1 bit in
//          the scan that carries its DC (Huffman coding; arithmetic coding is
//          not accepted by either build's decoder).
//   GIF  — an LZW code yields at most 4096 pixels and takes at least 3 bits.
//   BMP  — the rows themselves (uncompressed).

void check_png_data(std::span<const std::uint8_t> b, const PictureInfo& info) {
    if (b.size() < 33 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return;  // the decoder will refuse it
    const std::uint8_t depth = b[24], colour = b[25];
    const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const std::uint64_t raw_bytes = (std::uint64_t{info.width} * info.height * channels * depth + 7) / 8;
    std::uint64_t idat = 0;
    for (std::size_t at = 8; b.size() - at >= 12;) {  // the chunk walk has already checked the lengths
        const std::uint32_t length = be32(b.data() + at);
        if (length > b.size() - at - 12) break;
        if (std::memcmp(b.data() + at + 4, "IDAT", 4) == 0) idat += length;
        at += std::size_t{length} + 12;
    }
    if (idat < raw_bytes / 1032) refuse_too_little_data(info);
}

struct JpegComponent {
    std::uint8_t id = 0, h = 1, v = 1;
    bool dc_seen = false;
};

std::uint64_t div_up(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Walks the markers of a JPEG file to its EOI: the frame header must be one
// the decoders take (8-bit Huffman, baseline, extended or progressive), every
// component's DC must be carried by a scan, each such scan must hold at
// least a bit for every block it covers, and the file must not end inside a
// segment or a scan.
void check_jpeg_data(std::span<const std::uint8_t> b, const PictureInfo& info) {
    const std::uint8_t* p = b.data();
    const std::size_t n = b.size();
    std::vector<JpegComponent> comps;
    std::uint8_t hmax = 1, vmax = 1;
    std::uint32_t width = 0, height = 0;
    const auto blocks = [&](const JpegComponent& c) {
        return div_up(div_up(std::uint64_t{width} * c.h, hmax), 8) * div_up(div_up(std::uint64_t{height} * c.v, vmax), 8);
    };
    const ImageError cut_off("JPEG文件不完整: 数据在图片结束之前中断");
    std::size_t at = 2;
    for (;;) {
        while (at < n && p[at] != 0xFF) ++at;  // stray bytes between segments are skipped, as decoders do
        while (at + 1 < n && p[at + 1] == 0xFF) ++at;  // fill bytes
        if (at + 2 > n) throw cut_off;
        const std::uint8_t marker = p[at + 1];
        if (marker == 0xD9) break;  // EOI
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            at += 2;
            continue;
        }
        if (at + 4 > n) throw cut_off;
        const std::size_t length = (std::size_t{p[at + 2]} << 8) | p[at + 3];
        if (length < 2) throw ImageError("JPEG数据损坏: 段长度无效");
        if (at + 2 + length > n) throw cut_off;
        const std::uint8_t* seg = p + at + 4;
        const std::size_t seg_len = length - 2;
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (marker > 0xC2) throw ImageError("不支持的JPEG编码 (无损、分层或算术编码)");
            if (!comps.empty()) throw ImageError("JPEG数据损坏: 多个帧头");
            if (seg_len < 6 || seg[0] != 8) throw ImageError("不支持的JPEG编码: 仅支持8位精度");
            height = (std::uint32_t{seg[1]} << 8) | seg[2];
            width = (std::uint32_t{seg[3]} << 8) | seg[4];
            const unsigned count = seg[5];
            if (count == 0 || seg_len < 6 + 3 * std::size_t{count}) throw ImageError("JPEG数据损坏: 帧头无效");
            for (unsigned i = 0; i < count; ++i) {
                JpegComponent c;
                c.id = seg[6 + 3 * i];
                c.h = std::max<std::uint8_t>(1, seg[7 + 3 * i] >> 4);
                c.v = std::max<std::uint8_t>(1, seg[7 + 3 * i] & 0x0F);
                hmax = std::max(hmax, c.h);
                vmax = std::max(vmax, c.v);
                comps.push_back(c);
            }
            at += 2 + length;
            continue;
        }
        if (marker != 0xDA) {
            at += 2 + length;
            continue;
        }
        // SOS: the scan's components, then its entropy-coded data up to the
        // next marker that is neither a stuffed 0xFF nor a restart.
        if (comps.empty()) throw ImageError("JPEG数据损坏: 扫描数据出现在帧头之前");
        if (seg_len < 1 || seg_len < 1 + 2 * std::size_t{seg[0]} + 3) throw ImageError("JPEG数据损坏: 扫描头无效");
        const unsigned in_scan = seg[0];
        const std::uint8_t ss = seg[1 + 2 * in_scan], ah = seg[3 + 2 * in_scan] >> 4;
        std::size_t data = at + 2 + length;
        const std::size_t data_start = data;
        for (;;) {
            const void* ff = std::memchr(p + data, 0xFF, n - data);
            if (!ff) throw cut_off;
            data = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - p);
            if (data + 1 >= n) throw cut_off;
            const std::uint8_t next = p[data + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                data += next == 0xFF ? 1 : 2;
                continue;
            }
            break;
        }
        if (ss == 0 && ah == 0) {  // this scan carries the DC of its components
            std::uint64_t needed_bits = 0;
            for (unsigned i = 0; i < in_scan; ++i)
                for (auto& c : comps)
                    if (c.id == seg[1 + 2 * i]) {
                        needed_bits += blocks(c);
                        c.dc_seen = true;
                    }
            if (std::uint64_t{data - data_start} * 8 < needed_bits) refuse_too_little_data(info);
        }
        at = data;
    }
    if (comps.empty()) throw ImageError("JPEG数据损坏: 缺少帧头");
    for (const auto& c : comps)
        if (!c.dc_seen) throw cut_off;
}

// Uncompressed BMP rows must all be in the file (RLE and the other
// compressions are left to the decoder, which checks its own data).
void check_bmp_data(std::span<const std::uint8_t> b, const PictureInfo& info) {
    if (b.size() < 18) throw ImageError("BMP文件不完整: 缺少文件头");
    const std::uint32_t offset = le32(b.data() + 10), header = le32(b.data() + 14);
    std::uint32_t bpp = 0, compression = 0;
    if (header == 12) {
        if (b.size() < 26) throw ImageError("BMP文件不完整: 缺少信息头");
        bpp = le16(b.data() + 24);
    } else {
        if (b.size() < 34) throw ImageError("BMP文件不完整: 缺少信息头");
        bpp = le16(b.data() + 28);
        compression = le32(b.data() + 30);
    }
    if (compression != 0 && compression != 3 && compression != 6) return;
    const std::uint64_t stride = (std::uint64_t{info.width} * bpp + 31) / 32 * 4;
    const std::uint64_t start = std::max<std::uint64_t>(offset, 14 + std::uint64_t{header});
    if (start + stride * info.height > b.size()) throw ImageError("BMP文件不完整: 像素数据在图片结束之前中断");
}

// GIF: the blocks up to the end of the first image's data must be present;
// the trailer after it may be missing, as many writers leave it out.
void check_gif_data(std::span<const std::uint8_t> b, const PictureInfo& info) {
    const std::uint8_t* p = b.data();
    const std::size_t n = b.size();
    const ImageError cut_off("GIF文件不完整: 数据在图片结束之前中断");
    if (n < 13) throw cut_off;
    std::size_t at = 13 + ((p[10] & 0x80) ? 3u * (2u << (p[10] & 7)) : 0u);
    const auto skip_sub_blocks = [&](std::uint64_t* total) {
        for (;;) {
            if (at >= n) throw cut_off;
            const std::uint8_t size = p[at];
            if (size == 0) {
                ++at;
                return;
            }
            if (at + 1 + size > n) throw cut_off;
            if (total) *total += size;
            at += 1 + std::size_t{size};
        }
    };
    for (;;) {
        if (at >= n) throw cut_off;
        if (p[at] == 0x21) {
            at += 2;
            skip_sub_blocks(nullptr);
        } else if (p[at] == 0x2C) {
            if (at + 11 > n) throw cut_off;
            const std::uint8_t flags = p[at + 9];
            at += 10 + ((flags & 0x80) ? 3u * (2u << (flags & 7)) : 0u) + 1;  // descriptor, colour table, code size
            std::uint64_t lzw = 0;
            skip_sub_blocks(&lzw);
            // Decoding yields a picture of the logical screen's size.
            if (lzw * 8 < std::uint64_t{info.width} * info.height * 3 / 4096) refuse_too_little_data(info);
            return;
        } else if (p[at] == 0x3B) {
            throw ImageError("GIF文件中没有图像");
        } else {
            return;  // unknown block: the decoder decides
        }
    }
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

namespace {
// WebP (a RIFF file of form "WEBP"): neither build decodes it (on Windows its
// WIC codec is an optional extension), so it is named rather than called
// unknown.
bool is_webp(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}
}  // namespace

PictureInfo read_picture_header(std::span<const std::uint8_t> bytes) {
    if (is_webp(bytes)) throw ImageError("不支持的图片格式: webp");
    if (const auto claimed = claimed_size(bytes)) refuse_if_too_large(*claimed);
    const PictureInfo info = backend::read_header(bytes);
    if (info.width == 0 || info.height == 0)
        throw ImageError("图片尺寸无效: " + std::to_string(info.width) + "x" + std::to_string(info.height));
    refuse_if_too_large(info);
    return info;
}

PictureInfo check_picture_data(std::span<const std::uint8_t> bytes) {
    const PictureInfo info = read_picture_header(bytes);
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    if (n >= 8 && std::memcmp(p, kPngSignature, 8) == 0) {
        check_png_chunks(bytes);
        check_png_data(bytes, info);
    } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xD8) {
        check_jpeg_data(bytes, info);
    } else if (n >= 2 && p[0] == 'B' && p[1] == 'M') {
        check_bmp_data(bytes, info);
    } else if (n >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0)) {
        check_gif_data(bytes, info);
    }
    return info;
}

Picture decode_picture(std::span<const std::uint8_t> bytes) {
    const PictureInfo info = check_picture_data(bytes);
    Picture p = backend::decode(bytes, info);
    if (p.width != info.width || p.height != info.height || !p.pixels)
        throw ImageError("图片数据损坏: 尺寸与文件头不一致");
    return p;
}

PictureRegion region_of(const Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height) {
    if (!picture.pixels || width == 0 || height == 0) throw ImageError("图片为空，无法保存为PNG");
    if (x > picture.width || width > picture.width - x || y > picture.height || height > picture.height - y)
        throw ImageError("区域超出图片范围");
    PictureRegion r;
    r.width = width;
    r.height = height;
    r.order = picture.order;
    r.stride = picture.row_bytes();
    r.first_row = picture.pixels.get() + std::size_t{y} * r.stride + std::size_t{x} * 3;
    return r;
}

std::vector<std::uint8_t> encode_png(const Picture& picture) {
    if (!picture.pixels || picture.width == 0 || picture.height == 0) throw ImageError("图片为空，无法保存为PNG");
    return backend::encode_png(region_of(picture, 0, 0, picture.width, picture.height));
}

std::vector<std::uint8_t> encode_png(const PictureRegion& region) {
    if (!region.first_row || region.width == 0 || region.height == 0) throw ImageError("图片为空，无法保存为PNG");
    if (region.stride < std::size_t{region.width} * 3) throw ImageError("图片行距无效");
    return backend::encode_png(region);
}

std::string_view image_codec_name() { return backend::name(); }

}  // namespace qp::picture
