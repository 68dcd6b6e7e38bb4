// QR scanning speed: a 1920x1080 screenshot-like image with one code; a 3000x3000 image whose first
// scan finds nothing, so the half-size retry runs (the slowest path); and, for comparison, a 3000x3000
// image whose code is found at full size. Prints milliseconds per image; codes come from qrencode. Beside
// each, the reference decoder (libzbar, set to read QR codes only) on the same grey pixels in this
// process, and the ratio of the two: the goal is at most 0.25x with a code and 0.5x without one.
//
// Then the whole way of an image file, read_image_bytes → decode_image → scan_qr_codes, each run in a
// process of its own so that its peak memory is its own: a 48-megapixel photo (8000 x 6000 JPEG) with a
// code and without one, and the large images of the image fuzz corpus (250000 x 4, 4 x 250000, 8000 x
// 8000 at 8 and 16 bits, 30000 x 30000). Prints the outcome, seconds and peak resident memory. The goal
// on a developer's machine: every one within 3 s and 600 MB. Files given as arguments are measured the
// same way instead.
#include <stb_image_write.h>
#ifdef BRENLOW_HAVE_ZBAR
#include <zbar.h>
using namespace zbar;  // in C++ the C interface sits in this namespace
#endif
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/import/qr_scan.hpp"

namespace {

using namespace brenlow;
namespace fs = std::filesystem;

const std::string link = "otpauth://totp/Acme:alice@example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Acme";

// The grey QR code of the link, `scale` pixels per module, from qrencode.
GreyImage make_qr(int scale) {
    char pattern[] = "/tmp/brenlow-qr-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::exit(2);
    const fs::path dir = pattern;
    const fs::path png = dir / "qr.png";
    const std::string command = "qrencode -s " + std::to_string(scale) + " -m 4 -o '" + png.string() + "' '" + link + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "qrencode failed\n");
        std::exit(2);
    }
    std::ifstream in(png, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove_all(dir);
    auto image = decode_image(bytes);
    if (!image) std::exit(2);
    return to_grey(*image);
}

// An RGB desktop: a gradient wallpaper, window-like panels and rows of text-like dashes.
DecodedImage desktop(std::uint32_t width, std::uint32_t height) {
    DecodedImage image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    std::mt19937 random(7);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(40 + 60 * x / width);
            p[1] = static_cast<std::uint8_t>(60 + 80 * y / height);
            p[2] = 140;
        }
    }
    for (int panel = 0; panel < 6; ++panel) {
        const std::uint32_t x0 = random() % (width / 2), y0 = random() % (height / 2);
        const std::uint32_t w = width / 4 + random() % (width / 4), h = height / 4 + random() % (height / 4);
        for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
            for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
                const bool text = (y - y0) % 22 < 10 && (y - y0) > 30 && (x - x0) % 9 < 6 && (random() % 5 != 0);
                const std::uint8_t v = text ? 50 : 235;
                std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 3];
                p[0] = p[1] = p[2] = v;
            }
        }
    }
    return image;
}

void paste(DecodedImage& image, const GreyImage& qr, std::uint32_t x0, std::uint32_t y0) {
    for (std::uint32_t y = 0; y < qr.height && y0 + y < image.height; ++y) {
        for (std::uint32_t x = 0; x < qr.width && x0 + x < image.width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t{y0 + y} * image.width + x0 + x) * 3];
            p[0] = p[1] = p[2] = qr.pixels[std::size_t{y} * qr.width + x];
        }
    }
}

struct Timing {
    double ms = 0;        // mean time per image
    double scans = 0;     // decoder runs per image
    double found = 0;     // codes found per image
};

// Runs scan_qr_codes `rounds` times on copies of the image.
Timing time_ours(const DecodedImage& image, int rounds) {
    std::size_t scans = 0, found = 0;
    const QrDecoder counting = [&](const GreyImage& grey) {
        ++scans;
        return decode_qr_payloads(grey);
    };
    double total_ms = 0;
    for (int i = 0; i < rounds; ++i) {
        DecodedImage copy = image;
        const auto start = std::chrono::steady_clock::now();
        const auto texts = scan_qr_codes(std::move(copy), counting);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        found += texts.size();
    }
    return {total_ms / rounds, static_cast<double>(scans) / rounds, static_cast<double>(found) / rounds};
}

#ifdef BRENLOW_HAVE_ZBAR
// The reference decoder on the image's grey pixels (made before the clock starts), QR codes only.
Timing time_zbar(const DecodedImage& image, int rounds) {
    const GreyImage grey = to_grey(image);
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    double total_ms = 0;
    std::size_t found = 0;
    for (int i = 0; i < rounds; ++i) {
        zbar_image_t* z = zbar_image_create();
        zbar_image_set_format(z, zbar_fourcc('Y', '8', '0', '0'));
        zbar_image_set_size(z, grey.width, grey.height);
        zbar_image_set_data(z, grey.pixels.data(), grey.pixels.size(), nullptr);
        const auto start = std::chrono::steady_clock::now();
        const int n = zbar_scan_image(scanner, z);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        found += n > 0 ? static_cast<std::size_t>(n) : 0;
        zbar_image_destroy(z);
    }
    zbar_image_scanner_destroy(scanner);
    return {total_ms / rounds, 1, static_cast<double>(found) / rounds};
}
#endif

// Ours and the reference, interleaved in `rounds` rounds; prints both, each the median of its rounds.
void measure(const char* name, const DecodedImage& image, int rounds, double target) {
    std::vector<double> ours_ms, zbar_ms;
    Timing ours, zbar;
    for (int round = 0; round < rounds; ++round) {
        ours = time_ours(image, 1);
        ours_ms.push_back(ours.ms);
#ifdef BRENLOW_HAVE_ZBAR
        zbar = time_zbar(image, 1);
        zbar_ms.push_back(zbar.ms);
#endif
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("%-58s %8.1f ms/image  (scans per image %.1f, codes found per image %.1f)\n", name, median(ours_ms),
                ours.scans, ours.found);
    if (zbar_ms.empty()) {
        std::printf("%-58s (no reference decoder: build with libzbar-dev)\n", "");
        return;
    }
    std::printf("%-58s %8.1f ms/image  (zbar, QR only; codes found %.1f): ours %.2fx the reference (goal <= %.2fx)\n",
                "", median(zbar_ms), zbar.found, median(ours_ms) / median(zbar_ms), target);
}

// A 48-megapixel photo as a phone takes it: light and colour varying at several scales, sensor grain,
// and (when given) a code held at an angle of the page's own, shaded across.
void write_photo_jpeg(const fs::path& path, const GreyImage* qr) {
    const std::uint32_t width = 8000, height = 6000;
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    std::mt19937 random(11);
    const int scales[] = {600, 150, 40, 9};
    const float amplitudes[] = {70, 45, 35, 25};
    std::vector<std::vector<float>> grids;
    for (int scale : scales) {
        std::vector<float> grid(std::size_t(width / scale + 2) * (height / scale + 2) * 3);
        for (float& v : grid) v = std::uniform_real_distribution<float>(-1, 1)(random);
        grids.push_back(std::move(grid));
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            float c[3] = {128, 120, 110};
            for (int k = 0; k < 4; ++k) {
                const int scale = scales[k], columns = static_cast<int>(width) / scale + 2;
                const float fx = static_cast<float>(x) / scale, fy = static_cast<float>(y) / scale;
                const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
                const float tx = fx - ix, ty = fy - iy;
                for (int ch = 0; ch < 3; ++ch) {
                    const auto g = [&](int a, int b) { return grids[k][(std::size_t(b) * columns + a) * 3 + ch]; };
                    c[ch] += amplitudes[k] * (g(ix, iy) * (1 - tx) * (1 - ty) + g(ix + 1, iy) * tx * (1 - ty) +
                                              g(ix, iy + 1) * (1 - tx) * ty + g(ix + 1, iy + 1) * tx * ty);
                }
            }
            const float grain = static_cast<float>(static_cast<int>(random() % 31) - 15);
            for (int ch = 0; ch < 3; ++ch) {
                rgb[(std::size_t{y} * width + x) * 3 + ch] = static_cast<std::uint8_t>(std::clamp(c[ch] + grain, 0.f, 255.f));
            }
        }
    }
    if (qr != nullptr) {
        const std::uint32_t scale = 2, x0 = 4700, y0 = 3100;
        for (std::uint32_t y = 0; y < qr->height * scale; ++y) {
            for (std::uint32_t x = 0; x < qr->width * scale; ++x) {
                const float shade = 0.85f + 0.15f * static_cast<float>(x) / static_cast<float>(qr->width * scale);
                const float v = qr->pixels[std::size_t{y / scale} * qr->width + x / scale] * shade +
                                static_cast<float>(static_cast<int>(random() % 21) - 10);
                for (int ch = 0; ch < 3; ++ch) {
                    rgb[(std::size_t{y0 + y} * width + x0 + x) * 3 + ch] = static_cast<std::uint8_t>(std::clamp(v, 0.f, 255.f));
                }
            }
        }
    }
    stbi_write_jpg(path.c_str(), static_cast<int>(width), static_cast<int>(height), 3, rgb.data(), 90);
}

// read_image_bytes → decode_image → scan_qr_codes of one file in a child process: what came of it, the
// child's wall time and its peak resident memory.
void measure_file(const fs::path& path) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(2);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string outcome;
        auto bytes = read_image_bytes(path);
        if (!bytes) {
            outcome = bytes.error() == ImageError::TooLarge ? "refused, too large" : "unreadable";
        } else {
            auto image = decode_image(*bytes);
            bytes = std::vector<std::uint8_t>{};
            if (!image) {
                outcome = image.error() == ImageError::TooLarge ? "refused, too large" : "refused, not an image";
            } else {
                outcome = "read, " + std::to_string(scan_qr_codes(std::move(*image)).size()) + " code(s)";
            }
        }
        (void)!::write(pipe_fds[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[128] = {};
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-40s %-24s %6.2f s %6ld MB\n", path.filename().c_str(), n > 0 ? buffer : "crashed", seconds,
                usage.ru_maxrss / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) measure_file(argv[i]);
        return 0;
    }

    DecodedImage screen = desktop(1920, 1080);
    paste(screen, make_qr(5), 1300, 380);
    measure("1920x1080 desktop, one code", screen, 21, 0.25);

    measure("3000x3000 desktop, no code (full scan + half-size retry)", desktop(3000, 3000), 7, 0.5);

    // The same size with a code: found by the first scan, so no retry.
    DecodedImage large = desktop(3000, 3000);
    paste(large, make_qr(8), 1800, 1200);
    measure("3000x3000 desktop, one code (found at full size)", large, 7, 0.25);

    std::printf("\nread, decode and scan an image file (one process each):\n");
    char pattern[] = "/tmp/brenlow-qr-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const fs::path dir = pattern;
    const GreyImage qr = make_qr(6);
    write_photo_jpeg(dir / "photo_48mp_with_code.jpg", &qr);
    write_photo_jpeg(dir / "photo_48mp_without_code.jpg", nullptr);
    for (int round = 0; round < 3; ++round) {
        measure_file(dir / "photo_48mp_with_code.jpg");
        measure_file(dir / "photo_48mp_without_code.jpg");
    }
    fs::remove_all(dir);
    const fs::path corpus = fs::path(BRENLOW_SOURCE_DIR) / "tests/fuzz/corpus/fuzz_image_decode";
    for (const char* name : {"wide_250000x4_rgb.png", "tall_4x250000_rgb.png", "rgba8_8000x8000.png",
                             "rgba16_8000x8000.png", "rgb8_8000x8000.png", "grey16_8000x8000.png",
                             "grey1_30000x30000.png", "rgb8_1x1_idat_of_100mib.png"}) {
        measure_file(corpus / name);
    }
    return 0;
}
