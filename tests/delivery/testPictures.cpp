#include "testPictures.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <random>
#include <stdexcept>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace qp::test {

const char* const ALPHA_PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAYAAACddGYaAAAAFXRFWHRDb21tZW50AGFscGhhIGZpeHR1cmVS3GIeAAAAH0lEQVR42mP4z8"
    "DwHwgbQBQDl4jc/xMpRgz///93AAB5ngpTp6eqDwAAAABJRU5ErkJggg==";

const Bytes& alpha_png_expected_dib() {
    static const Bytes dib = {
        // BITMAPINFOHEADER, little-endian
        0x28, 0x00, 0x00, 0x00,  // header size 40
        0x03, 0x00, 0x00, 0x00,  // width 3
        0x02, 0x00, 0x00, 0x00,  // height 2 (positive: bottom-up)
        0x01, 0x00,              // planes 1
        0x18, 0x00,              // 24 bits a pixel
        0x00, 0x00, 0x00, 0x00,  // BI_RGB
        0x18, 0x00, 0x00, 0x00,  // image size: 12-byte rows x 2 = 24
        0xC4, 0x0E, 0x00, 0x00,  // 3780 pixels a metre
        0xC4, 0x0E, 0x00, 0x00,  // 3780 pixels a metre
        0x00, 0x00, 0x00, 0x00,  // colours used
        0x00, 0x00, 0x00, 0x00,  // important colours
        // bottom row first, B,G,R; alpha gone, colours kept as they were
        0x1E, 0x14, 0x0A,  0x32, 0x64, 0xC8,  0xFF, 0xFF, 0xFF,  0x00, 0x00, 0x00,
        // top row; the fully transparent blue pixel stays blue
        0x00, 0x00, 0xFF,  0x00, 0xFF, 0x00,  0xFF, 0x00, 0x00,  0x00, 0x00, 0x00,
    };
    return dib;
}

std::string alpha_png_rgb_hash() {
    return fnv1a64_hex({255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 200, 100, 50, 255, 255, 255});
}

std::string base64_encode(const Bytes& b) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (b.size() - i == 1) {
        const unsigned v = b[i] << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (b.size() - i == 2) {
        const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Bytes base64_decode_reference(const std::string& s) {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (s.size() % 4) throw std::invalid_argument("length");
    Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        unsigned v = 0;
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            v <<= 6;
            if (s[i + k] == '=') { ++pads; continue; }
            const auto digit = a.find(s[i + k]);
            if (digit == std::string::npos || pads) throw std::invalid_argument("not base64");
            v |= static_cast<unsigned>(digit);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pads < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

PngSize png_size(const Bytes& b) {
    static const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 24 || !std::equal(signature.begin(), signature.end(), b.begin())) return {};
    const auto be32 = [&](std::size_t at) {
        return static_cast<int>((std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                                (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]});
    };
    return {be32(16), be32(20)};
}

std::string fnv1a64_hex(const Bytes& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (auto c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

namespace {

Bytes png_file(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type, const Bytes& idat,
               const std::string& comment = "") {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    if (!comment.empty()) {
        Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
        text.insert(text.end(), comment.begin(), comment.end());
        png_chunk(out, "tEXt", text);
    }
    png_chunk(out, "IDAT", idat);
    png_chunk(out, "IEND", {});
    return out;
}

void append_bytes(void* ctx, void* data, int n) {
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + n);
}

}  // namespace

Bytes tiny_gif() {
    Bytes g = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x81, 0, 0};  // 2x2, global palette of 4
    g.insert(g.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
    // comment extension, so the file passes the 100-byte check
    const std::string comment = "a two by two picture for the delivery tests, padded to pass the size check";
    g.insert(g.end(), {0x21, 0xFE, static_cast<std::uint8_t>(comment.size())});
    g.insert(g.end(), comment.begin(), comment.end());
    g.push_back(0);
    g.insert(g.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});  // image descriptor
    // LZW, minimum code size 2 (codes of 3 bits): CLEAR before every index
    // keeps the code width at 3. Codes: 4 0 4 1 4 2 4 3 5.
    const int codes[] = {4, 0, 4, 1, 4, 2, 4, 3, 5};
    Bytes data;
    unsigned acc = 0;
    int bits = 0;
    for (int c : codes) {
        acc |= static_cast<unsigned>(c) << bits;
        bits += 3;
        while (bits >= 8) { data.push_back(static_cast<std::uint8_t>(acc)); acc >>= 8; bits -= 8; }
    }
    if (bits) data.push_back(static_cast<std::uint8_t>(acc));
    g.push_back(2);
    g.push_back(static_cast<std::uint8_t>(data.size()));
    g.insert(g.end(), data.begin(), data.end());
    g.insert(g.end(), {0, 0x3B});
    return g;
}

Bytes rgba_png(int w, int h, Bytes* rgb) {
    Bytes rgba(static_cast<std::size_t>(w) * h * 4);
    if (rgb) rgb->clear();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(y * 5 + 3 * x);
            p[2] = static_cast<std::uint8_t>((x ^ y) * 3);
            p[3] = static_cast<std::uint8_t>((x * 11 + y * 13) % 256);  // 0 (clear) to 255 (opaque)
            if (rgb) rgb->insert(rgb->end(), p, p + 3);
        }
    Bytes out;
    if (!stbi_write_png_to_func(append_bytes, &out, w, h, 4, rgba.data(), w * 4)) throw std::runtime_error("png");
    return out;
}

Bytes jpeg_picture(int w, int h) {
    Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = 128;
        }
    Bytes out;
    if (!stbi_write_jpg_to_func(append_bytes, &out, w, h, 3, rgb.data(), 90)) throw std::runtime_error("jpeg");
    return out;
}

Bytes png_with_claimed_size(std::uint32_t w, std::uint32_t h) {
    const Bytes raw(64, 0);
    Bytes z(compressBound(raw.size()));
    uLongf n = z.size();
    compress(z.data(), &n, raw.data(), raw.size());
    z.resize(n);
    return png_file(w, h, 2, z, "a forged size");  // the comment takes it past 100 bytes
}

Bytes png_inflating_to(std::size_t inflated) {
    // One fixed-Huffman deflate block: a literal 0, then "copy 258 bytes from
    // distance 1" over and over (13 bits each), then end of block.
    Bytes z = {0x78, 0x01};
    std::uint32_t acc = 0;
    int nbits = 0;
    const auto put = [&](std::uint32_t v, int n) {
        acc |= v << nbits;
        nbits += n;
        while (nbits >= 8) { z.push_back(static_cast<std::uint8_t>(acc)); acc >>= 8; nbits -= 8; }
    };
    const auto put_code = [&](std::uint32_t code, int n) {  // Huffman codes go most significant bit first
        std::uint32_t r = 0;
        for (int i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
        put(r, n);
    };
    put(1, 1);            // last block
    put(1, 2);            // fixed Huffman codes
    put_code(0x30, 8);    // literal 0
    for (std::size_t done = 1; done + 258 <= inflated; done += 258) {
        put_code(0xC5, 8);  // length 258 (code 285)
        put_code(0, 5);     // distance 1
    }
    put_code(0, 7);       // end of block
    if (nbits) put(0, 8 - nbits);
    put_be32(z, 1);  // no checksum worth computing: the data is refused long before

    return png_file(1, 1, 2, z);
}

std::size_t png_idat_inflated_size(const Bytes& png) {
    // the test pictures have one IDAT right after IHDR
    const std::size_t at = 8 + 25;
    const std::size_t len = (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = const_cast<Bytef*>(png.data() + at + 8);
    zs.avail_in = static_cast<uInt>(len);
    Bytes out(1 << 20);
    std::size_t total = 0;
    int r = Z_OK;
    while (r == Z_OK) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        r = inflate(&zs, Z_NO_FLUSH);
        total += out.size() - zs.avail_out;
    }
    inflateEnd(&zs);
    return total;
}

Bytes bmp_picture(int w, int h) {
    Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 9);
            p[1] = static_cast<std::uint8_t>(y * 13);
            p[2] = static_cast<std::uint8_t>(x + y);
        }
    Bytes out;
    if (!stbi_write_bmp_to_func(append_bytes, &out, w, h, 3, rgb.data())) throw std::runtime_error("bmp");
    return out;
}

Bytes hand_png(int w, int h, std::uint8_t colour_type, bool interlaced, Bytes* rgb) {
    static const std::uint8_t palette[4][3] = {{255, 0, 0}, {0, 128, 0}, {0, 0, 255}, {250, 250, 10}};
    const int channels = colour_type == 2 ? 3 : 1;
    const auto sample = [&](int x, int y, int c) -> std::uint8_t {
        if (colour_type == 3) return static_cast<std::uint8_t>((x + 2 * y) % 4);
        return static_cast<std::uint8_t>(x * 17 + y * 29 + c * 71);
    };
    if (rgb) {
        rgb->clear();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb->push_back(colour_type == 3 ? palette[sample(x, y, 0)][c]
                                                    : sample(x, y, channels == 3 ? c : 0));
    }
    // The scanlines, filter 0, pass by pass when interlaced.
    static const int adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};  // x0, y0, dx, dy
    Bytes raw;
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const int x0 = interlaced ? adam7[pass][0] : 0, y0 = interlaced ? adam7[pass][1] : 0;
        const int dx = interlaced ? adam7[pass][2] : 1, dy = interlaced ? adam7[pass][3] : 1;
        if (x0 >= w) continue;
        for (int y = y0; y < h; y += dy) {
            raw.push_back(0);
            for (int x = x0; x < w; x += dx)
                for (int c = 0; c < channels; ++c) raw.push_back(sample(x, y, c));
        }
    }
    Bytes z(compressBound(raw.size()));
    uLongf n = z.size();
    compress(z.data(), &n, raw.data(), raw.size());
    z.resize(n);

    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(w));
    put_be32(ihdr, static_cast<std::uint32_t>(h));
    ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    png_chunk(out, "IHDR", ihdr);
    if (colour_type == 3) png_chunk(out, "PLTE", Bytes(&palette[0][0], &palette[0][0] + 12));
    png_chunk(out, "IDAT", z);
    png_chunk(out, "IEND", {});
    return out;
}

Bytes solid_png(std::uint32_t w, std::uint32_t h) {
    const Bytes raw(std::size_t{h} * (std::size_t{w} * 3 + 1), 0);
    Bytes z(compressBound(raw.size()));
    uLongf n = z.size();
    compress2(z.data(), &n, raw.data(), raw.size(), Z_BEST_COMPRESSION);
    z.resize(n);
    return png_file(w, h, 2, z);
}

Bytes gif_with_screen(std::uint16_t w, std::uint16_t h) {
    Bytes g = tiny_gif();
    g[6] = static_cast<std::uint8_t>(w), g[7] = static_cast<std::uint8_t>(w >> 8);
    g[8] = static_cast<std::uint8_t>(h), g[9] = static_cast<std::uint8_t>(h >> 8);
    return g;
}

Bytes jpeg_with_claimed_size(std::uint16_t w, std::uint16_t h) {
    Bytes j = jpeg_picture(16, 16);
    for (std::size_t at = 2; at + 4 < j.size();) {
        const std::uint8_t marker = j[at + 1];
        const std::size_t len = (std::size_t{j[at + 2]} << 8) | j[at + 3];
        if (marker == 0xC0) {
            j[at + 5] = static_cast<std::uint8_t>(h >> 8), j[at + 6] = static_cast<std::uint8_t>(h);
            j[at + 7] = static_cast<std::uint8_t>(w >> 8), j[at + 8] = static_cast<std::uint8_t>(w);
        }
        if (marker == 0xDA) {
            j.resize(at + 2 + len + 2);
            j.insert(j.end(), {0xFF, 0xD9});
            return j;
        }
        at += 2 + len;
    }
    throw std::runtime_error("no scan in the test JPEG");
}

Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    // never a picture signature by accident
    b[0] = 0x00;
    return b;
}

}  // namespace qp::test
