// The image codec of the Linux build: stb, compiled here for PNG, JPEG, GIF
// and BMP only, reading from memory only.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delivery/imageCodec.h"

// stb grows its inflate buffer as long as the compressed stream goes on, so
// a small PNG whose data inflates far beyond its own header's size could take
// all memory. Every allocation stb makes while decoding is therefore capped
// by what the picture's header allows.
namespace qp::delivery {
namespace {
thread_local std::size_t t_allocation_cap = SIZE_MAX;

void* capped_malloc(std::size_t n) { return n > t_allocation_cap ? nullptr : std::malloc(n); }
void* capped_realloc(void* p, std::size_t n) { return n > t_allocation_cap ? nullptr : std::realloc(p, n); }
}  // namespace
}  // namespace qp::delivery

#define STBI_MALLOC(n) qp::delivery::capped_malloc(n)
#define STBI_REALLOC(p, n) qp::delivery::capped_realloc(p, n)
#define STBI_FREE(p) std::free(p)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace qp::delivery::backend {
namespace {

std::string reason() {
    const char* r = stbi_failure_reason();
    return r ? r : "unknown error";
}

int checked_length(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) throw ImageError("无法识别的图片格式: 数据为空");
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw ImageError("图片文件过大");
    return static_cast<int>(bytes.size());
}

void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// The header of the format the signature names, so that the reason of a
// refusal is that format's own (stb's generic probe would report only
// "unknown image type" after trying the others).
int info_by_signature(const std::uint8_t* p, int len, int* w, int* h, int* comp) {
    static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    stbi__context s;
    stbi__start_mem(&s, p, len);
    if (len >= 8 && std::memcmp(p, png, 8) == 0) return stbi__png_info(&s, w, h, comp);
    if (len >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0))
        return stbi__gif_info(&s, w, h, comp);
    if (len >= 2 && p[0] == 'B' && p[1] == 'M') return stbi__bmp_info(&s, w, h, comp);
    if (len >= 2 && p[0] == 0xFF && p[1] == 0xD8) return stbi__jpeg_info(&s, w, h, comp);
    return stbi_info_from_memory(p, len, w, h, comp);
}

class AllocationCap {
public:
    explicit AllocationCap(std::size_t cap) { t_allocation_cap = cap; }
    ~AllocationCap() { t_allocation_cap = SIZE_MAX; }
    AllocationCap(const AllocationCap&) = delete;
    AllocationCap& operator=(const AllocationCap&) = delete;
};

}  // namespace

PictureInfo read_header(std::span<const std::uint8_t> bytes) {
    const int len = checked_length(bytes);
    int w = 0, h = 0, comp = 0;
    if (!info_by_signature(bytes.data(), len, &w, &h, &comp)) {
        const std::string why = reason();
        // stb refuses on its own the sizes it could not even address
        if (why == "too large") throw ImageError("图片过大: 超过解码器能处理的尺寸");
        throw ImageError("无法识别的图片格式: " + why);
    }
    if (w <= 0 || h <= 0) throw ImageError("图片尺寸无效: " + std::to_string(w) + "x" + std::to_string(h));
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Picture decode(std::span<const std::uint8_t> bytes, const PictureInfo& info) {
    const int len = checked_length(bytes);
    // The largest block a sound decoding needs: 16-bit RGBA rows with their
    // filter bytes, plus room for tables.
    AllocationCap cap(std::size_t{info.height} * (std::size_t{info.width} * 8 + 1) + (std::size_t{1} << 20));
    int w = 0, h = 0, comp = 0;
    // Asking for 3 channels drops alpha (and expands grey and palettes).
    std::uint8_t* data = stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, 3);
    if (!data) throw ImageError("图片数据损坏: " + reason());
    Picture p;
    p.pixels.reset(data);
    p.width = static_cast<std::uint32_t>(w);
    p.height = static_cast<std::uint32_t>(h);
    p.order = ChannelOrder::RGB;
    return p;
}

std::vector<std::uint8_t> encode_png(const Picture& picture) {
    if (picture.row_bytes() > static_cast<std::size_t>(INT_MAX) || picture.height > INT_MAX)
        throw ImageError("图片过大，无法保存为PNG");
    const std::uint8_t* rgb = picture.pixels.get();
    std::vector<std::uint8_t> swapped;
    if (picture.order == ChannelOrder::BGR) {
        const auto src = picture.bytes();
        swapped.resize(src.size());
        for (std::size_t i = 0; i + 2 < src.size(); i += 3) {
            swapped[i] = src[i + 2];
            swapped[i + 1] = src[i + 1];
            swapped[i + 2] = src[i];
        }
        rgb = swapped.data();
    }
    std::vector<std::uint8_t> out;
    if (!stbi_write_png_to_func(append_bytes, &out, static_cast<int>(picture.width),
                                static_cast<int>(picture.height), 3, rgb, static_cast<int>(picture.row_bytes())))
        throw ImageError("PNG编码失败");
    return out;
}

std::string_view name() { return "stb"; }

}  // namespace qp::delivery::backend
