#include "picture/dib.h"

#include <cstring>
#include <limits>

namespace qp::picture {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// R,G,B -> B,G,R for one row, also in place; four pixels (three 32-bit words, little-endian
// as on every target) at a time, then the rest byte by byte.
void rgb_row_to_bgr(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w) {
    std::uint32_t x = 0;
    for (; x + 4 <= w; x += 4, s += 12, d += 12) {
        std::uint32_t w0, w1, w2;
        std::memcpy(&w0, s, 4);  // r0 g0 b0 r1
        std::memcpy(&w1, s + 4, 4);  // g1 b1 r2 g2
        std::memcpy(&w2, s + 8, 4);  // b2 r3 g3 b3
        const std::uint32_t o0 = ((w0 >> 16) & 0xFF) | (w0 & 0xFF00) | ((w0 & 0xFF) << 16) | (((w1 >> 8) & 0xFF) << 24);
        const std::uint32_t o1 = (w1 & 0xFF) | ((w0 >> 24) << 8) | ((w2 & 0xFF) << 16) | (w1 & 0xFF000000u);
        const std::uint32_t o2 = ((w1 >> 16) & 0xFF) | ((w2 >> 24) << 8) | (w2 & 0xFF0000) | (((w2 >> 8) & 0xFF) << 24);
        std::memcpy(d, &o0, 4);  // b0 g0 r0 b1
        std::memcpy(d + 4, &o1, 4);  // g1 r1 b2 g2
        std::memcpy(d + 8, &o2, 4);  // r2 b3 g3 r3
    }
    for (; x < w; ++x, s += 3, d += 3) {  // may run in place (s == d)
        const std::uint8_t r = s[0], g = s[1], b = s[2];
        d[0] = b;
        d[1] = g;
        d[2] = r;
    }
}

// A DIB of w x h, taken without zero-filling, with its header written. The
// rows are left to the caller, which writes every pixel and then the rows'
// padding (write_row_padding).
Dib new_dib(std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) throw ImageError("图片为空，无法生成位图");
    if (w > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        h > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        throw ImageError("图片尺寸超出位图格式的范围");
    const std::uint64_t image_size = dib_row_stride(w) * h;
    if (image_size > std::numeric_limits<std::uint32_t>::max()) throw ImageError("图片过大，超出位图格式的范围");

    Dib out(DIB_HEADER_SIZE + image_size);
    std::uint8_t* hdr = out.data();
    put32(hdr + 0, DIB_HEADER_SIZE);
    put32(hdr + 4, w);
    put32(hdr + 8, h);
    put16(hdr + 12, 1);   // planes
    put16(hdr + 14, 24);  // bits a pixel
    put32(hdr + 16, 0);   // BI_RGB
    put32(hdr + 20, static_cast<std::uint32_t>(image_size));
    put32(hdr + 24, DIB_PIXELS_PER_METRE);
    put32(hdr + 28, DIB_PIXELS_PER_METRE);
    put32(hdr + 32, 0);   // colours used
    put32(hdr + 36, 0);   // important colours
    return out;
}

// Zeroes the bytes after each row's pixels up to the next multiple of 4;
// the decoders write the pixels only. Runs after them, so nothing a decoder
// does to the rows can leave the padding unwritten.
void write_row_padding(Dib& dib, std::uint32_t w, std::uint32_t h) {
    const std::size_t stride = static_cast<std::size_t>(dib_row_stride(w));
    const std::size_t pixels = std::size_t{w} * 3, padding = stride - pixels;
    if (padding == 0) return;
    std::uint8_t* row_end = dib.data() + DIB_HEADER_SIZE + pixels;
    for (std::uint32_t y = 0; y < h; ++y, row_end += stride) std::memset(row_end, 0, padding);
}

void copy_rows(const Picture& picture, Dib& dib) {
    const std::uint32_t w = picture.width, h = picture.height;
    const std::size_t stride = static_cast<std::size_t>(dib_row_stride(w));
    const std::size_t src_row = picture.row_bytes();
    const std::uint8_t* src = picture.pixels.get();
    std::uint8_t* dst = dib.data() + DIB_HEADER_SIZE;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* s = src + (std::size_t{h} - 1 - y) * src_row;  // bottom row first
        std::uint8_t* d = dst + y * stride;
        if (picture.order == ChannelOrder::BGR) {
            std::memcpy(d, s, src_row);
        } else {
            rgb_row_to_bgr(s, d, w);
        }
    }
}

}  // namespace

void swap_red_blue(std::uint8_t* row, std::uint32_t width) { rgb_row_to_bgr(row, row, width); }

Dib make_dib(const Picture& picture) {
    if (!picture.pixels) throw ImageError("图片为空，无法生成位图");
    Dib out = new_dib(picture.width, picture.height);
    copy_rows(picture, out);
    write_row_padding(out, picture.width, picture.height);
    return out;
}

Dib dib_from_image_bytes(std::span<const std::uint8_t> bytes) {
    const PictureInfo info = check_picture_data(bytes);
    Dib out = new_dib(info.width, info.height);
    if (!backend::decode_dib_rows(bytes, info, out.data() + DIB_HEADER_SIZE,
                                  static_cast<std::size_t>(dib_row_stride(info.width)))) {
        const Picture p = backend::decode(bytes, info);
        if (p.width != info.width || p.height != info.height || !p.pixels)
            throw ImageError("图片数据损坏: 尺寸与文件头不一致");
        copy_rows(p, out);
    }
    write_row_padding(out, info.width, info.height);
    return out;
}

}  // namespace qp::picture
