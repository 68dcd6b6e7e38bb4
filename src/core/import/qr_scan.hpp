#pragma once
// The QR scan of a decoded image: grey conversion, the QR decoder, one half-size retry. Large images are
// converted, scaled and read by up to four threads at once.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/import/image_decode.hpp"

namespace brenlow {

// Widest or tallest image scanned at full size only; above it an empty scan is retried at half size.
inline constexpr std::uint32_t qr_retry_min_side = 2401;

// An 8-bit grey (luma) image, rows packed.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The image's luma (Rec. 709 weights; alpha is ignored).
[[nodiscard]] GreyImage to_grey(const DecodedImage& image);

// The image scaled with a triangle filter into the box of half its width by half its height
// (each halved, remainder dropped), keeping its aspect ratio; each side rounded, at least 1. Each output
// pixel weighs the input pixels within one output pixel of its centre (edges clamped), so the work is a
// few multiplications per input pixel, whatever the sizes.
[[nodiscard]] DecodedImage shrink_to_half(const DecodedImage& image);
[[nodiscard]] GreyImage shrink_to_half(const GreyImage& image);

// Decodes every QR symbol of a grey image: payloads in detection order (the image's own size first, then
// the smaller sizes the decoder also looks at, read at the same time), skipping symbols that do not
// decode, payloads that are not valid UTF-8, and repeats.
[[nodiscard]] std::vector<std::string> decode_qr_payloads(const GreyImage& image);

// What decodes the QR symbols of a grey image; decode_qr_payloads unless a test injects another.
using QrDecoder = std::function<std::vector<std::string>(const GreyImage&)>;

// The QR payload texts of an image: one scan of its grey form; when that finds nothing and a side is
// above 2400 pixels, one more scan of that grey form shrunk to half, whose result is then the answer.
// (Luma and the filter are both linear, so this is the grey form of shrink_to_half(image) up to
// rounding; the colour pixels are released before the first scan.)
[[nodiscard]] std::vector<std::string> scan_qr_codes(DecodedImage image);
[[nodiscard]] std::vector<std::string> scan_qr_codes(DecodedImage image, const QrDecoder& decoder);

}  // namespace brenlow
