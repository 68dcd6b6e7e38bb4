/*
 * Tests the path from image to text in QR import. Codes are rendered with qrencode, converted with
 * ImageMagick's convert inside a TempDir, decoded with decode_image or decode_image_as, and handed
 * to scan_qr_codes, whose texts can go on to import_texts. Hand-built PNG, WebP, JPEG and GIF
 * headers check that the pixel and decoded-byte limits refuse an image from its header alone. A
 * decoder lambda records which grey sizes scan_qr_codes tries. Smaller tests cover format
 * detection from file names, rgba_image size checks and the QrScanSlot hand-over between threads.
 */
#include "core/import/qr_scan.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/import/import_session.hpp"
#include "core/import/proto_builder.hpp"
#include "core/import/qr_scan_slot.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;

// A private temporary directory, removed with everything in it.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the directory, so
    // path_ is set only after it succeeds; a failure throws instead of leaving an empty path.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "brenlow-qr-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] fs::path file(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode writes the bytes with no newline translation, so raw payload bytes reach qrencode as
// given.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Renders a payload as a PNG with qrencode (8-bit mode when asked), returns the PNG's bytes.
std::vector<std::uint8_t> qr_png(const TempDir& dir, std::string_view payload, bool eight_bit = false) {
    const fs::path in = dir.file("payload.bin");
    const fs::path out = dir.file("qr.png");
    write_file(in, payload);
    // The shell runs qrencode with -s 4 and -m 4 for module and margin size, -r naming the payload
    // file and -o the PNG; -8 is added only for eight_bit. A nonzero exit is recorded as a
    // failure, but the test still goes on to read the output path.
    const std::string command = std::string("qrencode -s 4 -m 4 ") + (eight_bit ? "-8 " : "") + "-r '" + in.string() +
                                "' -o '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(out);
}

DecodedImage qr_image(const TempDir& dir, std::string_view payload, bool eight_bit = false) {
    // A failed decode is recorded and an empty DecodedImage is returned, so the calling test still
    // runs its own checks.
    auto image = decode_image(qr_png(dir, payload, eight_bit));
    EXPECT_TRUE(image);
    return image ? std::move(*image) : DecodedImage{};
}

// Places grey copies of the images side by side on a white canvas, 40 pixels apart.
DecodedImage side_by_side(const std::vector<DecodedImage>& images) {
    // Each image takes its width plus a 40-pixel gap after a 40-pixel left margin, and the canvas
    // is 80 pixels taller than the tallest image. For example, two 100 x 100 images give a 320 x
    // 180 canvas with the images at x 40 and 180, both at y 40.
    std::uint32_t width = 40, height = 0;
    for (const DecodedImage& image : images) {
        width += image.width + 40;
        height = std::max(height, image.height + 80);
    }
    // One channel filled with 255, so the margins and gaps are white.
    DecodedImage canvas{width, height, 1, std::vector<std::uint8_t>(std::size_t{width} * height, 255)};
    std::uint32_t x = 40;
    for (const DecodedImage& image : images) {
        // Converted to grey because the canvas has one channel; each row is copied at the grey
        // image's own width.
        const GreyImage grey = to_grey(image);
        for (std::uint32_t row = 0; row < grey.height; ++row) {
            std::copy_n(grey.pixels.begin() + std::ptrdiff_t{row} * grey.width, grey.width,
                        canvas.pixels.begin() + std::ptrdiff_t{row + 40} * width + x);
        }
        x += image.width + 40;
    }
    return canvas;
}

const std::string link = "otpauth://totp/Acme:alice?secret=MZXW6YTBOI&issuer=Acme";
const std::string other_link = "otpauth://totp/Beta:bob?secret=MZXW6YTB";

TEST(ScanQrCodes, ReadsALinkFromAPng) {
    TempDir dir;
    EXPECT_EQ(scan_qr_codes(qr_image(dir, link)), std::vector<std::string>{link});
}

TEST(ScanQrCodes, ReadsEveryImageFormat) {
    TempDir dir;
    qr_png(dir, link);  // leaves qr.png for the conversions
    // prefix sets ImageMagick's output flavour in the target name, as PNG48: does for 16-bit RGB.
    // options choose the colour space, bit depth, colour type, alpha or interlacing.
    const struct {
        const char* name;
        const char* options;  // of the conversion
        const char* prefix;   // of the target: a PNG flavour
        const char* extension;
    } rows[] = {
        {"JPEG", "", "", "jpg"},
        {"progressive JPEG", "-interlace JPEG", "", "jpg"},
        {"CMYK JPEG", "-colorspace CMYK", "", "jpg"},
        {"grey JPEG", "-colorspace Gray", "", "jpg"},
        {"BMP", "", "", "bmp"},
        {"GIF", "", "", "gif"},
        {"WebP", "", "", "webp"},
        {"PNG grey at 1 bit", "-type Bilevel -define png:bit-depth=1 -define png:color-type=0", "", "png"},
        {"PNG grey at 4 bits", "-colorspace Gray -define png:bit-depth=4 -define png:color-type=0", "", "png"},
        {"PNG grey at 16 bits", "-colorspace Gray -define png:bit-depth=16 -define png:color-type=0", "", "png"},
        {"PNG grey and alpha", "-alpha on -define png:color-type=4", "", "png"},
        {"PNG RGB at 16 bits", "", "PNG48:", "png"},
        {"PNG RGBA at 16 bits", "-alpha on", "PNG64:", "png"},
        {"PNG RGBA", "-alpha on", "PNG32:", "png"},
        {"PNG palette", "", "PNG8:", "png"},
        {"PNG interlaced", "-interlace PNG", "PNG24:", "png"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const char* extension = row.extension;
        // Each variant gets its own file, so qr.png stays the source of every conversion.
        const fs::path target = dir.file("variant" + std::to_string(n++) + "." + extension);
        const std::string command = "/usr/bin/convert '" + dir.file("qr.png").string() + "' " + row.options + " '" +
                                    row.prefix + target.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto bytes = read_file(target);
        // The format taken from the extension must agree with sniff_image_format on the bytes
        // before decode_image_as is tried with it.
        const auto format = image_format_for_path(target.string());
        ASSERT_TRUE(format);
        EXPECT_EQ(sniff_image_format(bytes), format);
        auto image = decode_image_as(bytes, *format);
        ASSERT_TRUE(image);
        EXPECT_EQ(scan_qr_codes(std::move(*image)), std::vector<std::string>{link});
    }
}

TEST(ScanQrCodes, TwoDifferentCodesGiveBothAndTwoEqualOnesGiveOne) {
    TempDir dir;
    const DecodedImage a = qr_image(dir, link);
    const DecodedImage b = qr_image(dir, other_link);
    auto both = scan_qr_codes(side_by_side({a, b}));
    // Sorted because the test does not rely on the order in which scan_qr_codes reports codes.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::string>{link, other_link}));
    // Two copies of one code give the link once.
    EXPECT_EQ(scan_qr_codes(side_by_side({a, a})), std::vector<std::string>{link});
}

// A code printed with a screen: its dark modules are dots with light holes in a 3-pixel grid, which the
// decoder reads only in its smaller sizes of the image (each a third of the one above).
TEST(ScanQrCodes, ReadsACodeThatShowsOnlyAtASmallerSize) {
    TempDir dir;
    const GreyImage qr = to_grey(qr_image(dir, link));
    // Each source pixel becomes a 6 x 6 block. In a dark block, every pixel whose x and y are both
    // multiples of 3 stays light, which leaves four light holes per block.
    constexpr std::uint32_t enlarge = 6;
    DecodedImage screened{qr.width * enlarge, qr.height * enlarge, 1, {}};
    ASSERT_GT(std::min(screened.width, screened.height), 500u);
    screened.pixels.resize(std::size_t{screened.width} * screened.height);
    for (std::uint32_t y = 0; y < screened.height; ++y) {
        for (std::uint32_t x = 0; x < screened.width; ++x) {
            // Source pixels below 128 count as dark; y / enlarge and x / enlarge pick the source
            // pixel that a screened pixel comes from.
            const bool dark = qr.pixels[std::size_t{y / enlarge} * qr.width + x / enlarge] < 128;
            const bool hole = x % 3 == 0 && y % 3 == 0;
            screened.pixels[std::size_t{y} * screened.width + x] = dark && !hole ? 0 : 255;
        }
    }
    EXPECT_EQ(scan_qr_codes(std::move(screened)), std::vector<std::string>{link});
}

TEST(ScanQrCodes, SkipsAPayloadThatIsNotUtf8) {
    TempDir dir;
    // The 8-bit mode lets qrencode store the two bytes as they are, so the code holds a payload
    // that is not valid UTF-8.
    const DecodedImage bad = qr_image(dir, "\xff\xfe", true);
    EXPECT_TRUE(scan_qr_codes(bad).empty());
    // Beside a good code, the bad one is dropped without losing the link.
    EXPECT_EQ(scan_qr_codes(side_by_side({bad, qr_image(dir, link)})), std::vector<std::string>{link});
}

TEST(ScanQrCodes, TenEntryExportInOneCodeBecomesTenReviewRows) {
    TempDir dir;
    std::string payload;
    // Each entry keeps Entry's default issuer, algorithm, digits and type and varies only its
    // secret and name.
    for (int i = 0; i < 10; ++i) {
        payload += test::entry_field(
            test::Entry{.secret = "secret-number-" + std::to_string(i), .name = "user" + std::to_string(i)});
    }
    // A batch of size 1 at index 0 makes this single code the whole export.
    payload += test::batch_fields(1, 0);
    const std::string export_text = test::export_link(payload);
    const auto texts = scan_qr_codes(qr_image(dir, export_text));
    // The scanner returns the export link text unchanged; splitting it into entries is left to
    // import_texts.
    ASSERT_EQ(texts, std::vector<std::string>{export_text});

    AddSheet sheet;
    // The sheet ends with one review row per entry, in payload order: the last row holds user9 and
    // its secret bytes.
    import_texts(sheet, {}, texts, no_qr_in_image_message);
    ASSERT_TRUE(sheet.review_rows);
    ASSERT_EQ(sheet.review_rows->size(), 10u);
    EXPECT_EQ((*sheet.review_rows)[9].account.label, "user9");
    EXPECT_EQ((*sheet.review_rows)[9].account.secret.view(), "secret-number-9");
}

TEST(ScanQrCodes, RetriesOnceAtHalfSizeOnlyAboveTheLimit) {
    struct Row {
        const char* name;
        std::uint32_t width, height;
        bool first_finds;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    };
    // The rows show the retry rule. A scan that finds nothing is repeated once at half size only
    // when a side exceeds 2400: 2401 x 2401 goes on to 1200 x 1200, and 100 x 3000 to 50 x 1500. A
    // scan that finds something is not repeated.
    const Row rows[] = {
        {"2400 square is scanned once", 2400, 2400, false, {{2400, 2400}}},
        {"2401 wide is scanned again at half", 2401, 2401, false, {{2401, 2401}, {1200, 1200}}},
        {"aspect ratio kept", 2401, 100, false, {{2401, 100}, {1200, 50}}},
        {"tall image", 100, 3000, false, {{100, 3000}, {50, 1500}}},
        {"thin image keeps one pixel", 2401, 1, false, {{2401, 1}, {1, 1}}},
        {"a find on the first scan ends it", 3000, 3000, true, {{3000, 3000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
        // Records each grey size it receives, checks that the pixel buffer matches that size, and
        // reports a find only on its first call, and only when the row asks for one.
        const QrDecoder decoder = [&](const GreyImage& grey) {
            EXPECT_EQ(grey.pixels.size(), std::size_t{grey.width} * grey.height);
            seen.emplace_back(grey.width, grey.height);
            return row.first_finds && seen.size() == 1 ? std::vector<std::string>{"found"} : std::vector<std::string>{};
        };
        // A flat three-channel image of value 90; its content does not matter because the decoder
        // looks only at sizes.
        DecodedImage image{row.width, row.height, 3, std::vector<std::uint8_t>(std::size_t{row.width} * row.height * 3, 90)};
        const auto texts = scan_qr_codes(std::move(image), decoder);
        EXPECT_EQ(seen, row.sizes);
        EXPECT_EQ(texts.empty(), !row.first_finds);
    }
}

TEST(ScanQrCodes, ReturnsWhatTheHalfSizeScanFinds) {
    std::vector<std::uint8_t> seen_values;
    // Records the middle pixel's value and finds text only below 2000 pixels wide, so of the two
    // scans only the half-size one succeeds.
    const QrDecoder decoder = [&](const GreyImage& grey) {
        seen_values.push_back(grey.pixels[grey.pixels.size() / 2]);
        return grey.width < 2000 ? std::vector<std::string>{"small"} : std::vector<std::string>{};
    };
    // RGB (200, 100, 50) has Rec. 709 luma 117; the triangle filter keeps a flat image flat.
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 2500 * 2500; ++i) pixels.insert(pixels.end(), {200, 100, 50});
    // 2500 exceeds the 2400 limit, so the empty first scan is followed by one at 1250 x 1250, and
    // that scan's text is what comes back.
    EXPECT_EQ(scan_qr_codes(DecodedImage{2500, 2500, 3, std::move(pixels)}, decoder), std::vector<std::string>{"small"});
    EXPECT_EQ(seen_values, (std::vector<std::uint8_t>{117, 117}));
}

// A PNG whose header states the given size, bit depth and colour type (0 grey, 2 RGB, 3 palette,
// 4 grey and alpha, 6 RGBA); its image data is not needed to read the header.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8,
                                     std::uint8_t colour = 0) {
    // The bytes are the signature, the IHDR length and type, width and height as 4-byte big-endian
    // numbers, bit depth, colour type and three zero bytes, and then an IEND chunk; no IDAT is
    // written.
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes += std::string("\0\0\0\x0dIHDR", 8);
    for (std::uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
    }
    bytes.push_back(static_cast<char>(depth));
    bytes.push_back(static_cast<char>(colour));
    bytes += std::string("\x00\x00\x00", 3) + "CRC!";
    bytes += std::string("\0\0\0\0IEND", 8) + "CRC!";
    return {bytes.begin(), bytes.end()};
}

// An 8-bit RGB PNG of the given size whose image data is `zeros` zero bytes, compressed (a PNG may
// declare one pixel and hold a stream that inflates to far more).
std::vector<std::uint8_t> png_of_zeros(std::uint32_t width, std::uint32_t height, std::size_t zeros) {
    // Each chunk is its data length as a 4-byte big-endian number, then its type and data, then
    // zlib's crc32 of type and data, also big-endian.
    const auto chunk = [](std::string type, std::string data) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(data.size() >> shift));
        const std::string body = type + data;
        const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                         static_cast<uInt>(body.size())));
        out += body;
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(crc >> shift));
        return out;
    };
    std::string header;
    for (std::uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(value >> shift));
    }
    header += std::string("\x08\x02\x00\x00\x00", 5);
    // The zeros are compressed at level 9, so 100 MiB of them packs into a small IDAT that
    // inflates back to the full count.
    const std::string raw(zeros, '\0');
    // compressBound sizes a buffer big enough for the input, and compress2 sets packed_size to the
    // length it wrote, which the resize then keeps.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    packed.resize(packed_size);
    const std::string bytes = "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
    return {bytes.begin(), bytes.end()};
}

// A lossless WebP header (VP8L) stating the given size.
std::vector<std::uint8_t> webp_header(std::uint32_t width, std::uint32_t height) {
    // Width and height are stored less one, width in the low 14 bits and height from bit 14, so
    // 16384 is the largest side this can state; the four bytes are written little-endian.
    const std::uint32_t bits = (width - 1) | ((height - 1) << 14);
    std::string chunk = "\x2f";
    for (int shift = 0; shift < 32; shift += 8) chunk.push_back(static_cast<char>(bits >> shift));
    // Sixteen zero bytes follow, too few to decode, which is why a 100 x 100 header alone is
    // refused as Malformed.
    chunk += std::string(16, '\0');
    std::string bytes = "RIFF";
    // The RIFF size counts the 4-byte WEBP tag, the 8-byte chunk header and the chunk: 4 + 8 + 21
    // = 33 here.
    const std::uint32_t riff_size = static_cast<std::uint32_t>(4 + 8 + chunk.size());
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(riff_size >> shift));
    bytes += "WEBPVP8L";
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(chunk.size() >> shift));
    bytes += chunk;
    return {bytes.begin(), bytes.end()};
}

// A baseline JPEG's frame and scan headers stating the given size and number of components, without
// tables or data.
std::vector<std::uint8_t> jpeg_header(std::uint16_t width, std::uint16_t height, std::uint8_t components) {
    std::string bytes = "\xFF\xD8\xFF\xC0";
    // The frame segment's length covers its length field, precision, height, width and component
    // count (8 bytes) plus 3 per component, 17 for three components; height is written before
    // width.
    const std::uint16_t frame_length = static_cast<std::uint16_t>(8 + 3 * components);
    bytes += {static_cast<char>(frame_length >> 8), static_cast<char>(frame_length & 0xFF), '\x08'};
    for (std::uint16_t value : {height, width}) {
        bytes += {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    }
    bytes.push_back(static_cast<char>(components));
    for (std::uint8_t c = 1; c <= components; ++c) bytes += {static_cast<char>(c), '\x11', '\x00'};
    // The scan header's length is 6 plus 2 per component, 12 for three; the bytes after it close
    // the file with no coded data.
    const std::uint16_t scan_length = static_cast<std::uint16_t>(6 + 2 * components);
    bytes += {'\xFF', '\xDA', static_cast<char>(scan_length >> 8), static_cast<char>(scan_length & 0xFF),
              static_cast<char>(components)};
    for (std::uint8_t c = 1; c <= components; ++c) bytes += {static_cast<char>(c), '\x00'};
    bytes += std::string("\x00\x3F\x00\xFF\xD9", 5);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> gif_header(std::uint16_t width, std::uint16_t height) {
    std::string bytes = "GIF89a";
    // GIF sides are 16-bit little-endian, so 65535 is the largest side this can state.
    for (std::uint16_t value : {width, height}) {
        bytes.push_back(static_cast<char>(value & 0xFF));
        bytes.push_back(static_cast<char>(value >> 8));
    }
    bytes += std::string("\x00\x00\x00", 3);
    return {bytes.begin(), bytes.end()};
}

TEST(DecodeImage, RefusesHugeMalformedAndUnknownImagesBeforeDecoding) {
    TempDir dir;
    const auto png = qr_png(dir, link);
    // Keeps the first half of a valid PNG, so its header parses but its data ends early.
    const std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    const std::vector<std::uint8_t> garbage = {'h', 'e', 'l', 'l', 'o', 0, 1, 2};
    // The first four rows exceed a limit by their stated size alone, the next three are recognised
    // but cannot decode, and the last two match no known format.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ImageError error;
    } rows[] = {
        {"PNG of 10000 x 10000", png_header(10000, 10000), ImageError::TooLarge},
        {"PNG of 20000 x 3201", png_header(20000, 3201), ImageError::TooLarge},
        {"WebP of 16384 x 16384", webp_header(16384, 16384), ImageError::TooLarge},
        {"GIF of 65535 x 65535", gif_header(65535, 65535), ImageError::TooLarge},
        {"PNG cut in half", cut, ImageError::Malformed},
        {"PNG signature only", {png.begin(), png.begin() + 8}, ImageError::Malformed},
        {"WebP header without data", webp_header(100, 100), ImageError::Malformed},
        {"unknown bytes", garbage, ImageError::Unsupported},
        {"nothing", {}, ImageError::Unsupported},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto image = decode_image(row.bytes);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), row.error);
    }
    // Asking for a format the bytes are not gives Unsupported, while the matching format decodes.
    EXPECT_EQ(decode_image_as(png, ImageFileFormat::Jpeg).error(), ImageError::Unsupported);
    EXPECT_TRUE(decode_image_as(png, ImageFileFormat::Png));
}

TEST(DecodeImage, RefusesImagesOverTheDecodedSizeFromTheirHeader) {
    // Headers only: an image within the limits goes on to decode and fails for its missing data.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ImageError error;
    } rows[] = {
        {"PNG RGBA 8000 x 8000 at 8 bits (256 MB)", png_header(8000, 8000, 8, 6), ImageError::TooLarge},
        {"PNG RGBA 8000 x 8000 at 16 bits (512 MB)", png_header(8000, 8000, 16, 6), ImageError::TooLarge},
        {"PNG grey and alpha 8000 x 8000 at 16 bits", png_header(8000, 8000, 16, 4), ImageError::TooLarge},
        {"PNG RGB 8000 x 8000 at 16 bits", png_header(8000, 8000, 16, 2), ImageError::TooLarge},
        {"PNG 30000 x 30000 at 1 bit", png_header(30000, 30000, 1, 0), ImageError::TooLarge},
        {"JPEG CMYK 8000 x 8000", jpeg_header(8000, 8000, 4), ImageError::TooLarge},
        {"PNG RGB 8000 x 8000 at 8 bits (192 MB)", png_header(8000, 8000, 8, 2), ImageError::Malformed},
        {"PNG grey 8000 x 8000 at 16 bits", png_header(8000, 8000, 16, 0), ImageError::Malformed},
        {"PNG palette 8000 x 6000", png_header(8000, 6000, 8, 3), ImageError::Malformed},
        {"JPEG RGB 8000 x 6000 (a 48-megapixel photo)", jpeg_header(8000, 6000, 3), ImageError::Malformed},
        {"PNG of a side of 0", png_header(0, 100), ImageError::Malformed},
        {"PNG of one pixel whose data inflates to 100 MiB", png_of_zeros(1, 1, 100u << 20), ImageError::Malformed},
    };
    // Read together, the rows bracket the limits. At 8000 x 8000, RGB at 8 bits (192,000,000
    // bytes) passes while RGBA (256,000,000) does not. 16-bit samples count two bytes, so grey
    // passes at 128,000,000 while grey and alpha fail. CMYK JPEG counts four bytes per pixel, and
    // a palette counts as RGB. Rows that pass then fail as Malformed because their data is
    // missing.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto image = decode_image(row.bytes);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), row.error);
    }
    // Data the size of its rows, and some to spare, is the image's.
    EXPECT_TRUE(decode_image(png_of_zeros(100, 100, 100 * (1 + 300) + 5000)));
}

TEST(DecodeImage, DecodedSizeLimitIsInclusive) {
    TempDir dir;
    const auto png = qr_png(dir, link);
    const auto image = decode_image(png);
    ASSERT_TRUE(image);
    // qrencode writes a palette, counted as RGB.
    const std::uint64_t bytes = std::uint64_t{image->width} * image->height * 3;
    // The limit passes at exactly the image's decoded byte count and refuses at one byte less.
    EXPECT_TRUE(decode_image(png, ImageLimits{.max_decoded_bytes = bytes}));
    EXPECT_EQ(decode_image(png, ImageLimits{.max_decoded_bytes = bytes - 1}).error(), ImageError::TooLarge);
}

TEST(DecodeImage, PixelLimitIsInclusive) {
    TempDir dir;
    const auto png = qr_png(dir, link);
    const auto image = decode_image(png);
    ASSERT_TRUE(image);
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    EXPECT_TRUE(decode_image(png, ImageLimits{.max_pixels = pixels}));
    EXPECT_EQ(decode_image(png, ImageLimits{.max_pixels = pixels - 1}).error(), ImageError::TooLarge);
    // decode_image_as applies the same pixel limit as decode_image.
    EXPECT_EQ(decode_image_as(png, ImageFileFormat::Png, ImageLimits{.max_pixels = pixels - 1}).error(),
              ImageError::TooLarge);
}

TEST(ReadImageBytes, ReadsAFileAndRefusesWhatIsNotOne) {
    TempDir dir;
    const auto png = qr_png(dir, link);
    // read_image_bytes returns the file's bytes unchanged; a missing path and a directory both
    // give Unreadable.
    const auto read = read_image_bytes(dir.file("qr.png"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, png);
    EXPECT_EQ(read_image_bytes(dir.file("missing.png")).error(), ImageError::Unreadable);
    fs::create_directory(dir.file("folder.png"));
    EXPECT_EQ(read_image_bytes(dir.file("folder.png")).error(), ImageError::Unreadable);
}

TEST(DecodeImage, FormatOfAFileName) {
    // Extensions match in any case, and jpg and jpeg both mean JPEG. Only the last path component
    // counts, so a file inside a directory named dir.png, or a bare png with no dot, gives no
    // format.
    EXPECT_EQ(image_format_for_path("/tmp/a.PNG"), ImageFileFormat::Png);
    EXPECT_EQ(image_format_for_path("shot.jpeg"), ImageFileFormat::Jpeg);
    EXPECT_EQ(image_format_for_path("shot.JPG"), ImageFileFormat::Jpeg);
    EXPECT_EQ(image_format_for_path("x.gif"), ImageFileFormat::Gif);
    EXPECT_EQ(image_format_for_path("x.bmp"), ImageFileFormat::Bmp);
    EXPECT_EQ(image_format_for_path("x.webp"), ImageFileFormat::Webp);
    EXPECT_FALSE(image_format_for_path("x.tiff"));
    EXPECT_FALSE(image_format_for_path("/tmp/dir.png/file"));
    EXPECT_FALSE(image_format_for_path("png"));
}

TEST(RgbaImage, ChecksTheStatedSizeAgainstTheBytes) {
    const std::vector<std::uint8_t> bytes(16, 7);
    // Two by two at four channels needs exactly the 16 bytes. Two by three needs 24, and the
    // 0xFFFFFFFF sides need far more than 16, so both fail.
    EXPECT_TRUE(rgba_image(2, 2, bytes));
    EXPECT_FALSE(rgba_image(2, 3, bytes));
    EXPECT_FALSE(rgba_image(0xFFFFFFFF, 0xFFFFFFFF, bytes));
    // One by three needs 12 of the 16 bytes, and the image keeps only those 12, with four
    // channels.
    const auto image = rgba_image(1, 3, bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels.size(), 12u);
    EXPECT_EQ(image->channels, 4u);
}

TEST(QrScanSlot, ANewResultReplacesAnUntakenOneAndTakingEmptiesIt) {
    // The thread and the test share the slot through shared_ptr; after join both deliveries are
    // done, so take sees only the later one.
    auto slot = std::make_shared<QrScanSlot>();
    std::thread scanner([handle = slot] {
        handle->deliver(QrScanError{"first"});
        handle->deliver(QrScanned{{"a", "b"}});
    });
    scanner.join();
    const QrScanResult taken = slot->take();
    ASSERT_TRUE(std::holds_alternative<QrScanned>(taken));
    EXPECT_EQ(std::get<QrScanned>(taken).texts, (std::vector<std::string>{"a", "b"}));
    // A second take finds the slot empty, reported as std::monostate.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(slot->take()));
}

}  // namespace
}  // namespace brenlow
