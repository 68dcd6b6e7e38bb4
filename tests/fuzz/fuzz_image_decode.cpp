// Fuzzes image decoding (format guessed from the content), the grey conversion and the half-size
// shrink: the steps an image file or a screen capture goes through before the QR decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/import/qr_scan.hpp"

// Headers stating up to the real limit are decoded for real, which takes long; a smaller limit keeps
// the fuzzer busy with parsing instead of filling huge pixel buffers.
constexpr std::uint64_t fuzz_max_pixels = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = brenlow::decode_image(std::span<const std::uint8_t>(data, size), fuzz_max_pixels);
    if (!image) return 0;
    if (image->pixels.size() != std::size_t{image->width} * image->height * image->channels) __builtin_trap();
    const brenlow::GreyImage grey = brenlow::to_grey(*image);
    if (grey.pixels.size() != std::size_t{image->width} * image->height) __builtin_trap();
    (void)brenlow::shrink_to_half(*image);
    return 0;
}
