#pragma once
// Image files and bytes decoded into pixels, with bounds on what is read and decoded at all.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brenlow {

// The user texts of images that cannot be read.
inline constexpr std::string_view capture_unreadable_message = "Não foi possível ler a captura.";
inline constexpr std::string_view image_file_unsupported_message = "Este arquivo não é uma imagem suportada.";
inline constexpr std::string_view image_too_large_message = "A imagem é grande demais.";
inline constexpr std::string_view clipboard_image_invalid_message = "Imagem inválida na área de transferência.";

// Largest image file that is read into memory at all.
inline constexpr std::uint64_t max_image_file_bytes = 128ull << 20;

// Largest image (width times height) that is decoded at all.
inline constexpr std::uint64_t max_image_pixels = 64'000'000;

// Largest decoded size of an image: width × height × samples per pixel × bytes per sample, as the image
// stores them (a palette counts as RGB, 16-bit samples as two bytes). A 48-megapixel RGB photo is 144 MB;
// an 8000 × 8000 RGBA image at 8 bits (256 MB) or 16 bits (512 MB) is refused.
inline constexpr std::uint64_t max_image_decoded_bytes = 192ull << 20;

// What decode_image accepts; both limits are inclusive.
struct ImageLimits {
    std::uint64_t max_pixels = max_image_pixels;
    std::uint64_t max_decoded_bytes = max_image_decoded_bytes;
};

// A decoded image: 8-bit channels, rows packed without padding. channels 1 grey, 2 grey and alpha,
// 3 RGB, 4 RGBA.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> pixels;
};

// The formats an image file may hold.
enum class ImageFileFormat { Png, Jpeg, Gif, Bmp, Webp };

// Why an image could not be decoded.
enum class ImageError {
    Unsupported,  // not one of the formats, or not the format its file name names
    TooLarge,     // over a limit (file size, pixels, decoded size, or the decoder's working memory)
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

// Decodes image bytes whose format is guessed from the content. The header is read first: TooLarge
// before any pixel memory is allocated when the image is over a limit. A PNG's alpha channel is dropped
// (the QR scan ignores it), so PNGs decode to grey or RGB. Never throws.
[[nodiscard]] Result<DecodedImage, ImageError> decode_image(std::span<const std::uint8_t> bytes, ImageLimits limits = {});

// Decodes image bytes that must be in the given format (the one a file name names): Unsupported when
// the content is another format.
[[nodiscard]] Result<DecodedImage, ImageError> decode_image_as(std::span<const std::uint8_t> bytes,
                                                               ImageFileFormat format, ImageLimits limits = {});

// An RGBA image of the given size over raw bytes (a clipboard image); nothing when width * height * 4
// overflows or is more than the bytes hold. Extra bytes are ignored.
[[nodiscard]] std::optional<DecodedImage> rgba_image(std::uint32_t width, std::uint32_t height,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace brenlow
