#include "core/import/image_decode.hpp"

// libpng and libjpeg read row by row into the image's own buffer, so a PNG or a JPEG takes the memory of
// its pixels and no second copy; their headers give the size before anything is allocated. GIF and BMP
// (rare sources of a QR code) go through stb_image.
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <stb_image.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>

namespace brenlow {
namespace {

// The working memory libjpeg may take besides the image (a progressive JPEG keeps every coefficient:
// two bytes per sample, 288 MB for a 48-megapixel photo without chroma subsampling).
constexpr long jpeg_max_working_memory = 320l << 20;
// A progressive JPEG is decoded scan by scan, each over the whole image; its encoders write about ten.
constexpr int jpeg_max_scans = 100;
// What libpng may allocate for one ancillary chunk (a compressed profile or text expands into it).
constexpr png_alloc_size_t png_max_chunk_bytes = 8u << 20;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) noexcept {
    return bytes.size() >= offset + prefix.size() && std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

// Checks a header's size against the limits: Malformed for a side of 0, TooLarge over a limit. The
// sides are at most 32 bits, so none of the products overflows.
std::optional<ImageError> check_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                     const ImageLimits& limits) noexcept {
    if (width == 0 || height == 0 || bytes_per_pixel == 0) return ImageError::Malformed;
    if (width > std::numeric_limits<std::uint32_t>::max() || height > std::numeric_limits<std::uint32_t>::max()) {
        return ImageError::TooLarge;
    }
    const std::uint64_t pixels = width * height;
    if (pixels > limits.max_pixels || pixels * bytes_per_pixel > limits.max_decoded_bytes) return ImageError::TooLarge;
    return std::nullopt;
}

// An image of the given size with its pixel buffer allocated; TooLarge when the memory is not there.
Result<DecodedImage, ImageError> allocate(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    DecodedImage image{width, height, channels, {}};
    try {
        image.pixels.resize(std::size_t{width} * height * channels);
    } catch (const std::bad_alloc&) {
        return fail(ImageError::TooLarge);
    }
    return image;
}

// ---- PNG (libpng) ----

struct PngInput {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

void png_read_input(png_structp png, png_bytep out, std::size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (length > input->bytes.size() - input->offset) png_error(png, "truncated");
    std::memcpy(out, input->bytes.data() + input->offset, length);
    input->offset += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore(png_structp, png_const_charp) {}

// libpng's read state, destroyed with its owner.
class PngReader {
public:
    explicit PngReader(std::span<const std::uint8_t> bytes) : input_{bytes, 0} {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngReader() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    [[nodiscard]] bool ok() const { return png_ != nullptr && info_ != nullptr; }

    // Reads the header and sets the conversions to 8-bit grey or RGB. Its locals are trivial: libpng
    // leaves it by longjmp on an error.
    bool read_header(ImageLimits limits) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_read_fn(png_, &input_, png_read_input);
        // A QR reader loses nothing by reading a damaged chunk as it is.
        png_set_crc_action(png_, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
        png_set_chunk_malloc_max(png_, png_max_chunk_bytes);
        png_read_info(png_, info_);
        const png_uint_32 width = png_get_image_width(png_, info_);
        const png_uint_32 height = png_get_image_height(png_, info_);
        const int depth = png_get_bit_depth(png_, info_);
        const int type = png_get_color_type(png_, info_);
        const std::uint64_t samples = type == PNG_COLOR_TYPE_PALETTE ? 3 : png_get_channels(png_, info_);
        error_ = check_size(width, height, samples * (depth == 16 ? 2 : 1), limits);
        if (error_) return false;
        if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
        if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
        if (depth == 16) png_set_scale_16(png_);
        // Expanding a palette also turns its transparency into alpha.
        if ((type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png_, info_, PNG_INFO_tRNS) != 0) {
            png_set_strip_alpha(png_);
        }
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        width_ = width;
        height_ = height;
        channels_ = png_get_channels(png_, info_);
        if ((channels_ != 1 && channels_ != 3) || png_get_rowbytes(png_, info_) != std::size_t{width} * channels_) {
            error_ = ImageError::Malformed;
            return false;
        }
        return true;
    }

    // Reads every row into the image (all passes of an interlaced one), one row at a time.
    bool read_rows(std::uint8_t* pixels) {
        if (setjmp(png_jmpbuf(png_))) return false;
        const std::size_t stride = std::size_t{width_} * channels_;
        for (int pass = 0; pass < passes_; ++pass) {
            for (std::uint32_t y = 0; y < height_; ++y) png_read_row(png_, pixels + y * stride, nullptr);
        }
        return true;
    }

    std::uint32_t width_ = 0, height_ = 0, channels_ = 0;
    int passes_ = 1;
    std::optional<ImageError> error_;

private:
    PngInput input_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

std::uint32_t big_endian_32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The compressed image data (the IDAT chunks) of a PNG whose rows take `raw` bytes is at most that much
// plus zlib's framing: deflate's stored blocks add 5 bytes per 65535. More is no longer image data, and
// libpng inflates all of it after the last row (a 100 KB file can hold 100 MB of zeros there).
std::optional<ImageError> check_png_data_size(std::span<const std::uint8_t> bytes, std::uint64_t raw) {
    const std::uint64_t most = raw + raw / 1000 + (64u << 10);
    std::uint64_t data = 0;
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint64_t length = big_endian_32(bytes.data() + at);
        if (starts_with(bytes, "IDAT", at + 4)) data += length;
        if (data > most) return ImageError::Malformed;
        at += 12 + length;
    }
    return std::nullopt;
}

// The size check of a PNG from its first chunk, which must be IHDR: before libpng reads anything else
// (a file that ends after its header is refused for its size all the same); then the size of its
// compressed data against that of its rows.
std::optional<ImageError> check_png_header(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    if (bytes.size() < 8 + 8 + 13 || !starts_with(bytes, "IHDR", 12) || big_endian_32(bytes.data() + 8) != 13) {
        return ImageError::Malformed;
    }
    const std::uint8_t* header = bytes.data() + 16;
    const std::uint8_t depth = header[8];
    std::uint64_t samples = 0;
    switch (header[9]) {
        case PNG_COLOR_TYPE_GRAY:
            samples = 1;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            samples = 2;
            break;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_PALETTE:
            samples = 3;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            samples = 4;
            break;
        default:
            return ImageError::Malformed;
    }
    const std::uint64_t width = big_endian_32(header), height = big_endian_32(header + 4);
    if (auto error = check_size(width, height, samples * (depth == 16 ? 2 : 1), limits)) return error;
    // Rows as stored: a filter byte, then the samples at the image's depth (a palette index is one).
    const std::uint64_t stored_samples = header[9] == PNG_COLOR_TYPE_PALETTE ? 1 : samples;
    const std::uint64_t row_bytes = 1 + (width * stored_samples * depth + 7) / 8;
    // An interlaced image stores up to 15 short rows more per 8 rows; counted generously as twice.
    const std::uint64_t raw = row_bytes * height * (header[12] != 0 ? 2 : 1);
    return check_png_data_size(bytes, raw);
}

Result<DecodedImage, ImageError> decode_png(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    if (auto error = check_png_header(bytes, limits)) return fail(*error);
    PngReader reader(bytes);
    if (!reader.ok()) return fail(ImageError::TooLarge);
    if (!reader.read_header(limits)) return fail(reader.error_.value_or(ImageError::Malformed));
    auto image = allocate(reader.width_, reader.height_, reader.channels_);
    if (!image) return image;
    if (!reader.read_rows(image->pixels.data())) return fail(ImageError::Malformed);
    return image;
}

// ---- JPEG (libjpeg) ----

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool too_large = false;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    const int code = info->err->msg_code;
    if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE) errors->too_large = true;
    std::longjmp(errors->jump, 1);
}

void jpeg_ignore(j_common_ptr, int) {}

void jpeg_count_scans(j_common_ptr info) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > jpeg_max_scans) {
        reinterpret_cast<JpegErrors*>(info->err)->too_large = true;
        std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
    }
}

// libjpeg's decompressor, destroyed with its owner.
class JpegReader {
public:
    explicit JpegReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = jpeg_fail;
        errors_.manager.emit_message = jpeg_ignore;
        progress_.progress_monitor = jpeg_count_scans;
    }
    ~JpegReader() {
        if (created_) jpeg_destroy_decompress(&info_);
    }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // Reads the header, checks the size and starts decoding to grey, RGB or CMYK. Trivial locals only:
    // libjpeg leaves it by longjmp on an error.
    bool start(ImageLimits limits) {
        if (setjmp(errors_.jump)) return false;
        jpeg_create_decompress(&info_);
        created_ = true;
        info_.mem->max_memory_to_use = jpeg_max_working_memory;
        info_.progress = &progress_;
        jpeg_mem_src(&info_, bytes_.data(), static_cast<unsigned long>(bytes_.size()));
        jpeg_read_header(&info_, TRUE);
        error_ = check_size(info_.image_width, info_.image_height, static_cast<std::uint64_t>(info_.num_components), limits);
        if (error_) return false;
        switch (info_.jpeg_color_space) {
            case JCS_GRAYSCALE:
                info_.out_color_space = JCS_GRAYSCALE;
                break;
            case JCS_YCbCr:
            case JCS_RGB:
                info_.out_color_space = JCS_RGB;
                break;
            case JCS_CMYK:
            case JCS_YCCK:
                info_.out_color_space = JCS_CMYK;
                break;
            default:
                error_ = ImageError::Malformed;
                return false;
        }
        jpeg_start_decompress(&info_);
        return true;
    }

    [[nodiscard]] std::uint32_t width() const { return info_.output_width; }
    [[nodiscard]] std::uint32_t height() const { return info_.output_height; }
    // Channels of the decoded image: CMYK rows become RGB.
    [[nodiscard]] std::uint32_t channels() const { return info_.out_color_space == JCS_GRAYSCALE ? 1 : 3; }
    [[nodiscard]] bool cmyk() const { return info_.out_color_space == JCS_CMYK; }

    // Decodes every row into the image; CMYK rows pass through `cmyk_row` (width × 4 bytes), read as
    // the inverted CMYK that Adobe writes.
    bool read_rows(std::uint8_t* pixels, std::uint8_t* cmyk_row) {
        if (setjmp(errors_.jump)) return false;
        const std::size_t stride = std::size_t{info_.output_width} * channels();
        while (info_.output_scanline < info_.output_height) {
            std::uint8_t* out = pixels + std::size_t{info_.output_scanline} * stride;
            JSAMPROW row = cmyk_row != nullptr ? cmyk_row : out;
            if (jpeg_read_scanlines(&info_, &row, 1) != 1) return false;
            if (cmyk_row == nullptr) continue;
            for (std::size_t x = 0; x < info_.output_width; ++x) {
                const unsigned k = cmyk_row[x * 4 + 3];
                for (std::size_t c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<std::uint8_t>((cmyk_row[x * 4 + c] * k + 127) / 255);
            }
        }
        return true;
    }

    std::optional<ImageError> error_;
    [[nodiscard]] bool too_large() const { return errors_.too_large; }

private:
    std::span<const std::uint8_t> bytes_;
    jpeg_decompress_struct info_{};
    JpegErrors errors_{};
    jpeg_progress_mgr progress_{};
    bool created_ = false;
};

Result<DecodedImage, ImageError> decode_jpeg(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    if (bytes.size() > std::numeric_limits<unsigned long>::max()) return fail(ImageError::TooLarge);
    JpegReader reader(bytes);
    if (!reader.start(limits)) {
        return fail(reader.error_.value_or(reader.too_large() ? ImageError::TooLarge : ImageError::Malformed));
    }
    auto image = allocate(reader.width(), reader.height(), reader.channels());
    if (!image) return image;
    std::vector<std::uint8_t> cmyk_row;
    try {
        if (reader.cmyk()) cmyk_row.resize(std::size_t{reader.width()} * 4);
    } catch (const std::bad_alloc&) {
        return fail(ImageError::TooLarge);
    }
    if (!reader.read_rows(image->pixels.data(), cmyk_row.empty() ? nullptr : cmyk_row.data())) {
        return fail(reader.too_large() ? ImageError::TooLarge : ImageError::Malformed);
    }
    return image;
}

// ---- WebP (libwebp): decoded straight into the image, as RGB (alpha dropped) ----

Result<DecodedImage, ImageError> decode_webp(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return fail(ImageError::Malformed);
    if (features.width < 0 || features.height < 0) return fail(ImageError::Malformed);
    if (auto error = check_size(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                                features.has_alpha ? 4 : 3, limits)) {
        return fail(*error);
    }
    auto image = allocate(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), 3);
    if (!image) return image;
    const int stride = features.width * 3;
    if (WebPDecodeRGBInto(bytes.data(), bytes.size(), image->pixels.data(), image->pixels.size(), stride) == nullptr) {
        return fail(ImageError::Malformed);
    }
    return image;
}

// ---- GIF and BMP (stb_image) ----

Result<DecodedImage, ImageError> decode_with_stb(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail(ImageError::TooLarge);
    const auto* data = bytes.data();
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    // The library itself allows huge dimensions: refuse them from the header, before decoding. Its GIF
    // reader keeps two RGBA frames and a byte per pixel besides the result: counted as RGBA.
    if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) return fail(ImageError::Malformed);
    if (width < 0 || height < 0 || channels < 1 || channels > 4) return fail(ImageError::Malformed);
    if (auto error = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                                static_cast<std::uint64_t>(channels), limits)) {
        return fail(*error);
    }
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 0),
                                                     stbi_image_free);
    if (!pixels || channels < 1 || channels > 4 || width <= 0 || height <= 0) return fail(ImageError::Malformed);
    if (check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                   static_cast<std::uint64_t>(channels), limits)) {
        return fail(ImageError::Malformed);
    }
    auto image = allocate(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                          static_cast<std::uint32_t>(channels));
    if (!image) return image;
    std::memcpy(image->pixels.data(), pixels.get(), image->pixels.size());
    return image;
}

Result<DecodedImage, ImageError> decode_format(std::span<const std::uint8_t> bytes, ImageFileFormat format,
                                              const ImageLimits& limits) {
    try {
        switch (format) {
            case ImageFileFormat::Png:
                return decode_png(bytes, limits);
            case ImageFileFormat::Jpeg:
                return decode_jpeg(bytes, limits);
            case ImageFileFormat::Webp:
                return decode_webp(bytes, limits);
            case ImageFileFormat::Gif:
            case ImageFileFormat::Bmp:
                return decode_with_stb(bytes, limits);
        }
    } catch (const std::bad_alloc&) {
        return fail(ImageError::TooLarge);
    }
    return fail(ImageError::Unsupported);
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

Result<DecodedImage, ImageError> decode_image(std::span<const std::uint8_t> bytes, ImageLimits limits) {
    const auto format = sniff_image_format(bytes);
    if (!format) return fail(ImageError::Unsupported);
    return decode_format(bytes, *format, limits);
}

Result<DecodedImage, ImageError> decode_image_as(std::span<const std::uint8_t> bytes, ImageFileFormat format,
                                                 ImageLimits limits) {
    if (sniff_image_format(bytes) != format) return fail(ImageError::Unsupported);
    return decode_format(bytes, format, limits);
}

std::optional<DecodedImage> rgba_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
    const std::uint64_t pixels = std::uint64_t{width} * height;  // cannot overflow: both are 32-bit
    if (pixels > std::numeric_limits<std::uint64_t>::max() / 4 || pixels * 4 > bytes.size()) return std::nullopt;
    DecodedImage image{width, height, 4, {}};
    image.pixels.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pixels * 4));
    return image;
}

}  // namespace brenlow
