// Draws the tray picture shipped in static/: a white envelope on a blue
// rounded square, 64 x 64 pixels, written as a baseline JPEG.
//
//   g++ -std=c++20 -O2 -I/usr/include/stb tools/trayPicture/makeTrayPicture.cpp -o /tmp/makeTrayPicture
//   /tmp/makeTrayPicture static/_multimodal_image_45973200U4712506e2b1.jpg
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 64;

struct Rgb {
    double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Coverage (0..1) of the pixel centred at (x, y) by the shape `inside`,
// sampled 4 x 4 for smooth edges.
template <class F>
double coverage(double x, double y, F inside) {
    int hits = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (inside(x - 0.5 + (i + 0.5) / 4.0, y - 0.5 + (j + 0.5) / 4.0)) ++hits;
    return hits / 16.0;
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s out.jpg\n", argv[0]);
        return 2;
    }
    const Rgb white{255, 255, 255}, top{58, 134, 240}, bottom{24, 84, 196}, line{24, 84, 196};
    std::vector<unsigned char> px(kSize * kSize * 3);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            Rgb c = white;
            // Blue rounded square with a vertical gradient.
            const double square = coverage(cx, cy, [](double u, double v) {
                const double r = 12, lo = 2, hi = kSize - 2;
                const double qx = std::max({lo + r - u, u - (hi - r), 0.0});
                const double qy = std::max({lo + r - v, v - (hi - r), 0.0});
                return u >= lo && u <= hi && v >= lo && v <= hi && std::hypot(qx, qy) <= r;
            });
            c = mix(c, mix(top, bottom, cy / kSize), square);
            // White envelope body.
            const double body = coverage(cx, cy, [](double u, double v) { return u >= 13 && u <= 51 && v >= 19 && v <= 45; });
            c = mix(c, white, body);
            // The flap: two strokes from the upper corners to the middle.
            const double flap = coverage(cx, cy, [](double u, double v) {
                if (u < 13 || u > 51 || v < 19 || v > 45) return false;
                return segment_distance(u, v, 14, 20, 32, 34) <= 1.6 || segment_distance(u, v, 50, 20, 32, 34) <= 1.6;
            });
            c = mix(c, line, flap);
            unsigned char* p = &px[(y * kSize + x) * 3];
            p[0] = static_cast<unsigned char>(std::lround(c.r));
            p[1] = static_cast<unsigned char>(std::lround(c.g));
            p[2] = static_cast<unsigned char>(std::lround(c.b));
        }
    }
    if (!stbi_write_jpg(argv[1], kSize, kSize, 3, px.data(), 92)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
