#include "core/import/qr_scan.hpp"

// Result::text() of the QR library guesses a character set; only bytes() is used here.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

#include "core/import/unicode.hpp"

namespace brenlow {
namespace {

bool within_limit(int width, int height, std::uint64_t max_pixels) noexcept {
    if (width <= 0 || height <= 0) return false;
    const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
    // Each side is checked first, so the product cannot overflow.
    return w <= max_pixels && h <= max_pixels && w * h <= max_pixels;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) noexcept {
    return bytes.size() >= offset + prefix.size() && std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

Result<DecodedImage, ImageError> decode_with_stb(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail(ImageError::TooLarge);
    const auto* data = bytes.data();
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    // The library itself allows huge dimensions: refuse them from the header, before decoding.
    if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) return fail(ImageError::Malformed);
    if (!within_limit(width, height, max_pixels)) return fail(ImageError::TooLarge);
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 0),
                                                     stbi_image_free);
    if (!pixels || channels < 1 || channels > 4) return fail(ImageError::Malformed);
    if (!within_limit(width, height, max_pixels)) return fail(ImageError::Malformed);
    DecodedImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                       static_cast<std::uint32_t>(channels), {}};
    image.pixels.assign(pixels.get(), pixels.get() + std::size_t{image.width} * image.height * image.channels);
    return image;
}

Result<DecodedImage, ImageError> decode_with_webp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return fail(ImageError::Malformed);
    if (!within_limit(features.width, features.height, max_pixels)) return fail(ImageError::TooLarge);
    const std::uint32_t channels = features.has_alpha ? 4 : 3;
    int width = 0, height = 0;
    std::unique_ptr<std::uint8_t, void (*)(void*)> pixels(
        channels == 4 ? WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height)
                      : WebPDecodeRGB(bytes.data(), bytes.size(), &width, &height),
        WebPFree);
    if (!pixels || width != features.width || height != features.height) return fail(ImageError::Malformed);
    DecodedImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), channels, {}};
    image.pixels.assign(pixels.get(), pixels.get() + std::size_t{image.width} * image.height * channels);
    return image;
}

Result<DecodedImage, ImageError> decode_format(std::span<const std::uint8_t> bytes, ImageFileFormat format,
                                              std::uint64_t max_pixels) {
    try {
        return format == ImageFileFormat::Webp ? decode_with_webp(bytes, max_pixels) : decode_with_stb(bytes, max_pixels);
    } catch (const std::bad_alloc&) {
        return fail(ImageError::TooLarge);
    }
}

}  // namespace

std::optional<ImageFileFormat> image_format_for_path(std::string_view path) noexcept {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    std::string extension(path.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (extension == "png") return ImageFileFormat::Png;
    if (extension == "jpg" || extension == "jpeg") return ImageFileFormat::Jpeg;
    if (extension == "gif") return ImageFileFormat::Gif;
    if (extension == "bmp") return ImageFileFormat::Bmp;
    if (extension == "webp") return ImageFileFormat::Webp;
    return std::nullopt;
}

Result<std::vector<std::uint8_t>, ImageError> read_image_bytes(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return fail(ImageError::Unreadable);
    const auto size = std::filesystem::file_size(path, error);
    if (error) return fail(ImageError::Unreadable);
    if (size > max_image_file_bytes) return fail(ImageError::TooLarge);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ImageError::Unreadable);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return fail(ImageError::TooLarge);
    }
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank while being read is read as far as it goes; one that grew is cut at its old size.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return fail(ImageError::Unreadable);
    return bytes;
}

std::optional<ImageFileFormat> sniff_image_format(std::span<const std::uint8_t> bytes) noexcept {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFileFormat::Png;
    if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFileFormat::Jpeg;
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFileFormat::Gif;
    if (starts_with(bytes, "BM")) return ImageFileFormat::Bmp;
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFileFormat::Webp;
    return std::nullopt;
}

Result<DecodedImage, ImageError> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    const auto format = sniff_image_format(bytes);
    if (!format) return fail(ImageError::Unsupported);
    return decode_format(bytes, *format, max_pixels);
}

Result<DecodedImage, ImageError> decode_image_as(std::span<const std::uint8_t> bytes, ImageFileFormat format,
                                                 std::uint64_t max_pixels) {
    if (sniff_image_format(bytes) != format) return fail(ImageError::Unsupported);
    return decode_format(bytes, format, max_pixels);
}

std::optional<DecodedImage> rgba_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
    const std::uint64_t pixels = std::uint64_t{width} * height;  // cannot overflow: both are 32-bit
    if (pixels > std::numeric_limits<std::uint64_t>::max() / 4 || pixels * 4 > bytes.size()) return std::nullopt;
    DecodedImage image{width, height, 4, {}};
    image.pixels.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pixels * 4));
    return image;
}

GreyImage to_grey(const DecodedImage& image) {
    GreyImage grey{image.width, image.height, {}};
    const std::size_t count = std::size_t{image.width} * image.height;
    const std::size_t channels = image.channels;
    if (channels == 0 || image.pixels.size() < count * channels) return GreyImage{};
    grey.pixels.resize(count);
    const std::uint8_t* in = image.pixels.data();
    std::uint8_t* out = grey.pixels.data();
    if (channels <= 2) {
        for (std::size_t i = 0; i < count; ++i) out[i] = in[i * channels];
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = in + i * channels;
            out[i] = static_cast<std::uint8_t>((54u * p[0] + 183u * p[1] + 19u * p[2] + 128u) >> 8);
        }
    }
    return grey;
}

DecodedImage shrink_to_half(const DecodedImage& image) {
    if (image.width == 0 || image.height == 0 || image.channels == 0 || image.channels > 4 ||
        image.pixels.size() < std::size_t{image.width} * image.height * image.channels) {
        return DecodedImage{};
    }
    const double box_width = image.width / 2;
    const double box_height = image.height / 2;
    const double ratio = std::min(box_width / image.width, box_height / image.height);
    const auto side = [ratio](std::uint32_t length) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(length * ratio)));
    };
    DecodedImage small{side(image.width), side(image.height), image.channels, {}};
    small.pixels.resize(std::size_t{small.width} * small.height * small.channels);
    const int channels = static_cast<int>(image.channels);
    const int ok = stbir_resize_uint8_generic(
        image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width) * channels, small.pixels.data(), static_cast<int>(small.width),
        static_cast<int>(small.height), static_cast<int>(small.width) * channels, channels, STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    if (ok == 0) return DecodedImage{};
    return small;
}

std::vector<std::string> decode_qr_payloads(const GreyImage& image) {
    std::vector<std::string> payloads;
    if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height) {
        return payloads;
    }
    try {
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        const ZXing::ImageView view(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                    ZXing::ImageFormat::Lum);
        for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
            if (!result.isValid()) continue;
            const ZXing::ByteArray& bytes = result.bytes();
            std::string text(bytes.begin(), bytes.end());
            if (!is_valid_utf8(text)) continue;
            if (std::find(payloads.begin(), payloads.end(), text) != payloads.end()) continue;
            payloads.push_back(std::move(text));
        }
    } catch (const std::exception&) {
        // A decoder failure loses the symbols of this image, never the caller's frame.
    }
    return payloads;
}

std::vector<std::string> scan_qr_codes(DecodedImage image) { return scan_qr_codes(std::move(image), decode_qr_payloads); }

std::vector<std::string> scan_qr_codes(DecodedImage image, const QrDecoder& decoder) {
    std::vector<std::string> texts = decoder(to_grey(image));
    if (!texts.empty() || std::max(image.width, image.height) < qr_retry_min_side) return texts;
    return decoder(to_grey(shrink_to_half(image)));
}

}  // namespace brenlow
