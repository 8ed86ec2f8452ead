// Picture text -> CF_DIB payload: the CPU work of the picture sender (clean
// and decode the base64 text, check and decode the picture, write the DIB),
// for a 1920x1080 PNG screenshot and a 4000x3000 JPEG photo made at start.
//
// Prints Google Benchmark's aggregates (the median among them) and, per case,
// the peak memory one conversion adds (measured in a child process: its
// resident high-water mark minus that of an idle child).
//
//   picture_to_dib_bench [--write-inputs DIR] [benchmark flags]
//     --write-inputs DIR  also writes screenshot.b64, photo.b64 and our
//                         screenshot.dib there (for bench/compare_pillow.sh)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "picture/dib.h"
#include "picture/pngRows.h"
#include "delivery/sendImage.h"

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(void* ctx, void* data, int n) {
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + n);
}

std::string base64(const Bytes& b) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
    }
    if (b.size() - i == 1) {
        const unsigned v = b[i] << 16;
        out += a[v >> 18], out += a[(v >> 12) & 63], out += "==";
    } else if (b.size() - i == 2) {
        const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += '=';
    }
    return out;
}

// A desktop screenshot: title bars, panels, list rows, text-like strokes,
// a few icons with gradients; mostly flat colour like a real screen.
Bytes screenshot_png() {
    const int w = 1920, h = 1080;
    Bytes rgb(std::size_t(w) * h * 3);
    std::mt19937 rng(1);
    auto put = [&](int x, int y, int r, int g, int b) {
        auto* p = &rgb[(std::size_t(y) * w + x) * 3];
        p[0] = std::uint8_t(r), p[1] = std::uint8_t(g), p[2] = std::uint8_t(b);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (y < 40) put(x, y, 45, 50, 60);                       // title bar
            else if (x < 280) put(x, y, 240, 242, 245);              // side panel
            else if (x > 1500) put(x, y, 250, 250, 250);             // detail pane
            else put(x, y, (y / 64) % 2 ? 255 : 247, (y / 64) % 2 ? 255 : 248, (y / 64) % 2 ? 255 : 250);
        }
    // text-like strokes in rows
    for (int row = 60; row < h - 20; row += 22)
        for (int x0 = 300; x0 < 1480;) {
            const int word = 10 + int(rng() % 60);
            for (int x = x0; x < std::min(x0 + word, 1480); ++x)
                for (int y = row; y < row + 12; ++y)
                    if ((x * 7 + y * 13 + int(rng() % 5)) % 5 < 2) put(x, y, 30, 30, 35);
            x0 += word + 6 + int(rng() % 8);
        }
    // icons with gradients
    for (int i = 0; i < 40; ++i) {
        const int cx = 20 + (i % 4) * 60, cy = 80 + (i / 4) * 90;
        for (int y = cy; y < cy + 48; ++y)
            for (int x = cx; x < cx + 48; ++x) put(x, y, 40 + (x - cx) * 4, 90 + (y - cy) * 3, 200 - (x - cx) * 2);
    }
    Bytes png;
    stbi_write_png_to_func(append, &png, w, h, 3, rgb.data(), w * 3);
    return png;
}

// A camera photo: smooth light, sky-to-ground colours and fine texture.
Bytes photo_jpeg() {
    const int w = 4000, h = 3000;
    Bytes rgb(std::size_t(w) * h * 3);
    std::mt19937 rng(2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            const double light = 0.6 + 0.4 * std::sin(fx * 3.1 + fy * 1.7);
            const int n = int(rng() % 24) - 12;
            auto* p = &rgb[(std::size_t(y) * w + x) * 3];
            const double base_r = fy < 0.45 ? 90 + 80 * fy : 120 + 60 * std::sin(fx * 40 + fy * 25);
            const double base_g = fy < 0.45 ? 150 + 60 * fy : 110 + 50 * std::cos(fx * 33 - fy * 21);
            const double base_b = fy < 0.45 ? 230 - 40 * fy : 70 + 30 * std::sin(fx * 57);
            p[0] = std::uint8_t(std::clamp(base_r * light + n, 0.0, 255.0));
            p[1] = std::uint8_t(std::clamp(base_g * light + n, 0.0, 255.0));
            p[2] = std::uint8_t(std::clamp(base_b * light + n, 0.0, 255.0));
        }
    Bytes jpg;
    stbi_write_jpg_to_func(append, &jpg, w, h, 3, rgb.data(), 90);
    return jpg;
}

struct Input {
    const char* name;
    std::string text;  // as a caller sends it
    std::size_t file_bytes = 0;
};

Input& screenshot() {
    static Input in = [] {
        const Bytes png = screenshot_png();
        return Input{"screenshot 1920x1080 PNG", "data:image/png;base64," + base64(png), png.size()};
    }();
    return in;
}

Input& photo() {
    static Input in = [] {
        const Bytes jpg = photo_jpeg();
        return Input{"photo 4000x3000 JPEG", "data:image/jpeg;base64," + base64(jpg), jpg.size()};
    }();
    return in;
}

qp::picture::Dib convert(const std::string& text) {
    return qp::picture::dib_from_image_bytes(qp::delivery::picture_bytes_from_text(text));
}

long child_peak_kb(const std::function<void()>& work) {
    const pid_t pid = fork();
    if (pid == 0) {
        work();
        _exit(0);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    return ru.ru_maxrss;
}

// Memory one conversion adds, in MB.
double added_peak_mb(const std::string& text) {
    // Hand freed heap back first, so the child's pages are all fresh and
    // counted when touched.
    malloc_trim(0);
    const long idle = child_peak_kb([] {});
    const long busy = child_peak_kb([&] {
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        benchmark::DoNotOptimize(convert(text));
    });
    return double(busy - idle) / 1024.0;
}

void run_case(benchmark::State& state, Input& in) {
    // Per input and per way through PNGs (the libdeflate way holds the
    // whole inflated stream at once).
    static std::map<std::pair<const Input*, std::size_t>, double> peak;
    const std::size_t fast_before = qp::picture::backend::fast_png_rows_decoded();
    benchmark::DoNotOptimize(convert(in.text));
    const auto key = std::make_pair(&in, qp::picture::backend::fast_png_rows_decoded() - fast_before);
    if (!peak.count(key)) peak[key] = added_peak_mb(in.text);
    std::size_t dib_bytes = 0;
    for (auto _ : state) {
        auto dib = convert(in.text);
        dib_bytes = dib.size();
        benchmark::DoNotOptimize(dib.data());
    }
    state.counters["peak_MB"] = peak[key];
    state.counters["b64_MB"] = double(in.text.size()) / (1 << 20);
    state.counters["dib_MB"] = double(dib_bytes) / (1 << 20);
}

void BM_ScreenshotPngToDib(benchmark::State& state) { run_case(state, screenshot()); }
void BM_PhotoJpegToDib(benchmark::State& state) { run_case(state, photo()); }
// The same screenshot through libspng alone (zlib's inflate), as before the
// libdeflate way: the two rows side by side in one run.
void BM_ScreenshotPngToDibLibspngOnly(benchmark::State& state) {
    qp::picture::backend::use_fast_png_rows(false);
    run_case(state, screenshot());
    qp::picture::backend::use_fast_png_rows(true);
}

BENCHMARK(BM_ScreenshotPngToDib)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScreenshotPngToDibLibspngOnly)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_PhotoJpegToDib)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void write_inputs(const std::string& dir) {
    std::ofstream(dir + "/screenshot.b64", std::ios::binary) << screenshot().text;
    std::ofstream(dir + "/photo.b64", std::ios::binary) << photo().text;
    const auto dib = convert(screenshot().text);
    std::ofstream(dir + "/screenshot.dib", std::ios::binary)
        .write(reinterpret_cast<const char*>(dib.data()), std::streamsize(dib.size()));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--write-inputs") == 0 && i + 1 < argc) {
            write_inputs(argv[++i]);
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    std::printf("inputs: %s %.1f MB file, %s %.1f MB file (codec %s)\n", screenshot().name,
                screenshot().file_bytes / 1048576.0, photo().name, photo().file_bytes / 1048576.0,
                std::string(qp::picture::image_codec_name()).c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
