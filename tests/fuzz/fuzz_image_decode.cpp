// Fuzzes image decoding (format guessed from the content), the grey conversion and the half-size
// shrink: the steps an image file or a screen capture goes through before the QR decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/import/qr_scan.hpp"

// Headers stating up to the real limits are decoded for real, which takes long; smaller limits keep
// the fuzzer busy with parsing instead of filling huge pixel buffers.
constexpr brenlow::ImageLimits fuzz_limits{.max_pixels = 1 << 20, .max_decoded_bytes = 4 << 20};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = brenlow::decode_image(std::span<const std::uint8_t>(data, size), fuzz_limits);
    if (!image) return 0;
    if (image->pixels.size() != std::size_t{image->width} * image->height * image->channels) __builtin_trap();
    const brenlow::GreyImage grey = brenlow::to_grey(*image);
    if (grey.pixels.size() != std::size_t{image->width} * image->height) __builtin_trap();
    (void)brenlow::shrink_to_half(*image);
    return 0;
}
