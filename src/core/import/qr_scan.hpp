#pragma once
// Decoded images and the QR scan of an image: grey conversion, the QR decoder, one half-size retry.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brenlow {

// The user texts of images that cannot be read.
inline constexpr std::string_view capture_unreadable_message = "Não foi possível ler a captura.";
inline constexpr std::string_view image_file_unsupported_message = "Este arquivo não é uma imagem suportada.";
inline constexpr std::string_view clipboard_image_invalid_message = "Imagem inválida na área de transferência.";

// Largest image file that is read into memory at all.
inline constexpr std::uint64_t max_image_file_bytes = 512ull << 20;

// Largest image (width times height) that is decoded at all; larger ones are refused from their
// header, before any pixel memory is allocated.
inline constexpr std::uint64_t max_image_pixels = 64'000'000;

// Widest or tallest image scanned at full size only; above it an empty scan is retried at half size.
inline constexpr std::uint32_t qr_retry_min_side = 2401;

// A decoded image: 8-bit channels, rows packed without padding. channels 1 grey, 2 grey and alpha,
// 3 RGB, 4 RGBA.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> pixels;
};

// An 8-bit grey (luma) image, rows packed.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The formats an image file may hold.
enum class ImageFileFormat { Png, Jpeg, Gif, Bmp, Webp };

// Why an image could not be decoded.
enum class ImageError {
    Unsupported,  // not one of the formats, or not the format its file name names
    TooLarge,     // more than max_image_pixels, or a side of 0
    Malformed,    // the data does not decode
    Unreadable,   // the file cannot be opened or read
};

// The format named by a file name's extension (png, jpg, jpeg, gif, bmp, webp; any letter case).
[[nodiscard]] std::optional<ImageFileFormat> image_format_for_path(std::string_view path) noexcept;

// The whole content of an image file. Unreadable: it cannot be opened or read (a directory, for
// instance); TooLarge: it has more than max_image_file_bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>, ImageError> read_image_bytes(const std::filesystem::path& path);

// The format of image bytes, from their signature.
[[nodiscard]] std::optional<ImageFileFormat> sniff_image_format(std::span<const std::uint8_t> bytes) noexcept;

// Decodes image bytes whose format is guessed from the content. The header's dimensions are read
// first; TooLarge before any decoding when width times height exceeds max_pixels. Never throws.
[[nodiscard]] Result<DecodedImage, ImageError> decode_image(std::span<const std::uint8_t> bytes,
                                                            std::uint64_t max_pixels = max_image_pixels);

// Decodes image bytes that must be in the given format (the one a file name names): Unsupported when
// the content is another format.
[[nodiscard]] Result<DecodedImage, ImageError> decode_image_as(std::span<const std::uint8_t> bytes,
                                                               ImageFileFormat format,
                                                               std::uint64_t max_pixels = max_image_pixels);

// An RGBA image of the given size over raw bytes (a clipboard image); nothing when width * height * 4
// overflows or is more than the bytes hold. Extra bytes are ignored.
[[nodiscard]] std::optional<DecodedImage> rgba_image(std::uint32_t width, std::uint32_t height,
                                                     std::span<const std::uint8_t> bytes);

// The image's luma (Rec. 709 weights; alpha is ignored).
[[nodiscard]] GreyImage to_grey(const DecodedImage& image);

// The image scaled with a triangle filter into the box of half its width by half its height
// (each halved, remainder dropped), keeping its aspect ratio; each side rounded, at least 1.
[[nodiscard]] DecodedImage shrink_to_half(const DecodedImage& image);

// Decodes every QR symbol of a grey image: payloads in detection order, skipping symbols that do not
// decode, payloads that are not valid UTF-8, and repeats.
[[nodiscard]] std::vector<std::string> decode_qr_payloads(const GreyImage& image);

// What decodes the QR symbols of a grey image; decode_qr_payloads unless a test injects another.
using QrDecoder = std::function<std::vector<std::string>(const GreyImage&)>;

// The QR payload texts of an image: one scan of its grey form; when that finds nothing and a side is
// above 2400 pixels, one more scan of shrink_to_half(image), whose result is then the answer.
[[nodiscard]] std::vector<std::string> scan_qr_codes(DecodedImage image);
[[nodiscard]] std::vector<std::string> scan_qr_codes(DecodedImage image, const QrDecoder& decoder);

}  // namespace brenlow
