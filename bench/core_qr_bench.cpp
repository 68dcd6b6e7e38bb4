// QR scanning speed: a 1920x1080 screenshot-like image with one code; a 3000x3000 image whose first
// scan finds nothing, so the half-size retry runs (the slowest path); and, for comparison, a 3000x3000
// image whose code is found at full size. Prints milliseconds per image; codes come from qrencode.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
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

// Runs scan_qr_codes `rounds` times on copies of the image and prints the mean time per image.
void measure(const char* name, const DecodedImage& image, int rounds) {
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
    std::printf("%-58s %8.1f ms/image  (scans per image %.1f, codes found per image %.1f)\n", name, total_ms / rounds,
                static_cast<double>(scans) / rounds, static_cast<double>(found) / rounds);
}

}  // namespace

int main() {
    DecodedImage screen = desktop(1920, 1080);
    paste(screen, make_qr(5), 1300, 380);
    measure("1920x1080 desktop, one code", screen, 20);

    measure("3000x3000 desktop, no code (full scan + half-size retry)", desktop(3000, 3000), 5);

    // The same size with a code: found by the first scan, so no retry.
    DecodedImage large = desktop(3000, 3000);
    paste(large, make_qr(8), 1800, 1200);
    measure("3000x3000 desktop, one code (found at full size)", large, 5);
    return 0;
}
