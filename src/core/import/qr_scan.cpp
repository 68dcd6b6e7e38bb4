#include "core/import/qr_scan.hpp"

// Result::text() of the QR library guesses a character set; only bytes() is used here.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <thread>

#include "core/import/unicode.hpp"
#include "core/parallel.hpp"

namespace brenlow {
namespace {

// Work below this many pixels is not worth a thread.
constexpr std::size_t pixels_per_thread = 1u << 18;

// Runs `work(begin, end)` over [0, count) in up to four parts of about `unit` or more each, at once.
void in_parts(std::size_t count, std::size_t unit, const std::function<void(std::size_t, std::size_t)>& work) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t parts =
        std::clamp<std::size_t>(count / std::max<std::size_t>(unit, 1), 1, std::min<std::size_t>(cores, 4));
    run_parts(parts, [&](std::size_t k) { work(count * k / parts, count * (k + 1) / parts); });
}

// Filter weights in fixed point: each output sample's weights add up to exactly this.
constexpr std::uint32_t weight_one = 1u << 14;

// The triangle filter of one axis, from `in` samples down to `out`: for each output sample the first
// input index and its weights (fixed point) of the input samples from there on.
struct AxisFilter {
    std::vector<std::uint32_t> first;   // per output sample
    std::vector<std::uint32_t> offset;  // per output sample, into weights; one more at the end
    std::vector<std::uint32_t> weights;
    std::uint32_t widest = 0;           // the most weights of one output sample
};

AxisFilter axis_filter(std::uint32_t in, std::uint32_t out) {
    AxisFilter filter;
    const double scale = static_cast<double>(out) / in;  // at most 1: the image only shrinks
    const double radius = 1.0 / scale;                   // one output sample, in input samples
    filter.first.reserve(out);
    filter.offset.reserve(std::size_t{out} + 1);
    std::vector<double> exact;
    for (std::uint32_t o = 0; o < out; ++o) {
        const double centre = (o + 0.5) / scale;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - radius));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius));
        // Samples outside the image repeat the edge's: their weight goes to the edge sample.
        const auto first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lo, 0, in - 1));
        const auto last = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi, 0, in - 1));
        exact.assign(last - first + 1, 0.0);
        double total = 0;
        for (std::int64_t i = lo; i <= hi; ++i) {
            const double w = std::max(0.0, 1.0 - std::abs(i + 0.5 - centre) * scale);
            if (w == 0.0) continue;
            exact[static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, in - 1)) - first] += w;
            total += w;
        }
        // Rounded to fixed point; what rounding lost or added goes to the heaviest weight.
        const std::size_t start = filter.weights.size();
        std::uint32_t sum = 0;
        std::size_t heaviest = start;
        for (double w : exact) {
            const auto fixed = static_cast<std::uint32_t>(std::lround(w / total * weight_one));
            filter.weights.push_back(fixed);
            if (fixed > filter.weights[heaviest]) heaviest = filter.weights.size() - 1;
            sum += fixed;
        }
        filter.weights[heaviest] += weight_one - sum;
        filter.first.push_back(first);
        filter.offset.push_back(static_cast<std::uint32_t>(start));
        filter.widest = std::max(filter.widest, last - first + 1);
    }
    filter.offset.push_back(static_cast<std::uint32_t>(filter.weights.size()));
    return filter;
}

// Output rows [first_row, end_row) of the scaling of packed 8-bit pixels of `channels` channels from
// in_w × in_h to out_w × out_h: the input rows they need are filtered across once each (kept with 8 bits
// below the point) in a ring as long as output rows still need them, then down; integer arithmetic.
void resize_rows(const std::uint8_t* in, std::uint32_t in_w, std::uint32_t channels, std::uint8_t* out,
                 std::uint32_t out_w, const AxisFilter& across, const AxisFilter& down, std::uint32_t first_row,
                 std::uint32_t end_row) {
    const std::size_t row_samples = std::size_t{out_w} * channels;
    const std::uint32_t ring_size = down.widest;
    std::vector<std::uint16_t> ring(ring_size * row_samples);
    std::vector<std::int64_t> ring_row(ring_size, -1);
    std::vector<std::uint32_t> sum(row_samples);

    const auto filtered_row = [&](std::uint32_t y) -> const std::uint16_t* {
        std::uint16_t* row = ring.data() + (y % ring_size) * row_samples;
        if (ring_row[y % ring_size] == y) return row;
        ring_row[y % ring_size] = y;
        const std::uint8_t* source = in + std::size_t{y} * in_w * channels;
        for (std::uint32_t x = 0; x < out_w; ++x) {
            const std::uint32_t* w = across.weights.data() + across.offset[x];
            const std::uint32_t taps = across.offset[x + 1] - across.offset[x];
            const std::uint8_t* p = source + std::size_t{across.first[x]} * channels;
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::uint32_t acc = 0;
                for (std::uint32_t t = 0; t < taps; ++t) acc += w[t] * p[t * channels + c];
                row[std::size_t{x} * channels + c] = static_cast<std::uint16_t>((acc + (1u << 5)) >> 6);
            }
        }
        return row;
    };

    constexpr std::size_t lanes = 16;  // runs of a fixed length, which the compiler turns into vector code
    for (std::uint32_t y = first_row; y < end_row; ++y) {
        std::fill(sum.begin(), sum.end(), 0u);
        const std::uint32_t* w = down.weights.data() + down.offset[y];
        const std::uint32_t taps = down.offset[y + 1] - down.offset[y];
        for (std::uint32_t t = 0; t < taps; ++t) {
            const std::uint16_t* row = filtered_row(down.first[y] + t);
            const std::uint32_t weight = w[t];
            std::size_t i = 0;
            for (; i + lanes <= row_samples; i += lanes) {
                for (std::size_t k = 0; k < lanes; ++k) sum[i + k] += weight * row[i + k];
            }
            for (; i < row_samples; ++i) sum[i] += weight * row[i];
        }
        std::uint8_t* target = out + y * row_samples;
        for (std::size_t i = 0; i < row_samples; ++i) {
            target[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>((sum[i] + (1u << 21)) >> 22, 255u));
        }
    }
}

// Scales packed 8-bit pixels of `channels` channels from in_w × in_h to out_w × out_h (each not larger),
// bands of output rows at once.
void resize_triangle(const std::uint8_t* in, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t channels,
                     std::uint8_t* out, std::uint32_t out_w, std::uint32_t out_h) {
    const AxisFilter across = axis_filter(in_w, out_w);
    const AxisFilter down = axis_filter(in_h, out_h);
    const std::size_t rows_per_part = pixels_per_thread / std::max<std::size_t>(std::size_t{in_w} * in_h / out_h, 1);
    in_parts(out_h, rows_per_part, [&](std::size_t begin, std::size_t end) {
        resize_rows(in, in_w, channels, out, out_w, across, down, static_cast<std::uint32_t>(begin),
                    static_cast<std::uint32_t>(end));
    });
}

// The size of the half-size box's image, keeping the aspect ratio; 0 x 0 for an empty image.
std::pair<std::uint32_t, std::uint32_t> half_size(std::uint32_t width, std::uint32_t height) {
    const double box_width = width / 2;
    const double box_height = height / 2;
    const double ratio = std::min(box_width / width, box_height / height);
    const auto side = [ratio](std::uint32_t length) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(length * ratio)));
    };
    return {side(width), side(height)};
}

// The QR library looks for symbols in the image as it is and, while the shorter side of the last size is
// over 500 pixels, again in a third of it (large or blurred symbols show better when smaller). Those sizes
// are made here, so that they can be read at once.
constexpr std::uint32_t layer_min_side = 500;
constexpr std::uint32_t layer_factor = 3;

bool has_smaller_layer(const GreyImage& image) { return std::min(image.width, image.height) > layer_min_side; }

// The image at a third of its size: each pixel the rounded mean of a 3 × 3 block (rows and columns left
// over at the right and the bottom dropped).
GreyImage third_size(const GreyImage& image) {
    GreyImage small{image.width / layer_factor, image.height / layer_factor, {}};
    small.pixels.resize(std::size_t{small.width} * small.height);
    for (std::uint32_t y = 0; y < small.height; ++y) {
        const std::uint8_t* rows[layer_factor];
        for (std::uint32_t k = 0; k < layer_factor; ++k) {
            rows[k] = image.pixels.data() + (std::size_t{y} * layer_factor + k) * image.width;
        }
        std::uint8_t* out = small.pixels.data() + std::size_t{y} * small.width;
        for (std::uint32_t x = 0; x < small.width; ++x) {
            std::uint32_t sum = layer_factor * layer_factor / 2;
            for (const std::uint8_t* row : rows) {
                for (std::uint32_t k = 0; k < layer_factor; ++k) sum += row[x * layer_factor + k];
            }
            out[x] = static_cast<std::uint8_t>(sum / (layer_factor * layer_factor));
        }
    }
    return small;
}

// Every QR symbol the library finds in one grey image at its own size; none when the library fails.
std::vector<ZXing::Result> read_layer(const GreyImage& image) {
    try {
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        hints.setTryDownscale(false);  // the smaller sizes are read by the caller
        const ZXing::ImageView view(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                    ZXing::ImageFormat::Lum);
        return ZXing::ReadBarcodes(view, hints);
    } catch (const std::exception&) {
        // A decoder failure loses the symbols of this size, never the caller's frame.
        return {};
    }
}

}  // namespace

GreyImage to_grey(const DecodedImage& image) {
    GreyImage grey{image.width, image.height, {}};
    const std::size_t count = std::size_t{image.width} * image.height;
    const std::size_t channels = image.channels;
    if (channels == 0 || image.pixels.size() < count * channels) return GreyImage{};
    grey.pixels.resize(count);
    const std::uint8_t* in = image.pixels.data();
    std::uint8_t* out = grey.pixels.data();
    in_parts(count, pixels_per_thread, [&](std::size_t begin, std::size_t end) {
        if (channels <= 2) {
            for (std::size_t i = begin; i < end; ++i) out[i] = in[i * channels];
        } else {
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint8_t* p = in + i * channels;
                out[i] = static_cast<std::uint8_t>((54u * p[0] + 183u * p[1] + 19u * p[2] + 128u) >> 8);
            }
        }
    });
    return grey;
}

DecodedImage shrink_to_half(const DecodedImage& image) {
    if (image.width == 0 || image.height == 0 || image.channels == 0 || image.channels > 4 ||
        image.pixels.size() < std::size_t{image.width} * image.height * image.channels) {
        return DecodedImage{};
    }
    const auto [width, height] = half_size(image.width, image.height);
    DecodedImage small{width, height, image.channels, {}};
    small.pixels.resize(std::size_t{width} * height * image.channels);
    resize_triangle(image.pixels.data(), image.width, image.height, image.channels, small.pixels.data(), width, height);
    return small;
}

GreyImage shrink_to_half(const GreyImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height) {
        return GreyImage{};
    }
    const auto [width, height] = half_size(image.width, image.height);
    GreyImage small{width, height, {}};
    small.pixels.resize(std::size_t{width} * height);
    resize_triangle(image.pixels.data(), image.width, image.height, 1, small.pixels.data(), width, height);
    return small;
}

std::vector<std::string> decode_qr_payloads(const GreyImage& image) {
    std::vector<std::string> payloads;
    if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height) {
        return payloads;
    }
    // The smaller sizes are made and read on a thread of their own while this one reads the image itself;
    // their symbols follow the image's own, as the library's own pass over its sizes gives them.
    std::vector<ZXing::Result> smaller;
    const auto read_smaller = [&image, &smaller] {
        try {
            GreyImage layer;
            const GreyImage* above = &image;
            while (has_smaller_layer(*above)) {
                layer = third_size(*above);
                for (ZXing::Result& r : read_layer(layer)) smaller.push_back(std::move(r));
                above = &layer;
            }
        } catch (const std::exception&) {
            // Without memory for a smaller size, what the larger ones found is the answer.
        }
    };
    std::vector<ZXing::Result> results;
    run_parts(has_smaller_layer(image) ? 2 : 1, [&](std::size_t part) {
        if (part == 0) {
            results = read_layer(image);
        } else {
            read_smaller();
        }
    });
    for (ZXing::Result& r : smaller) results.push_back(std::move(r));

    for (const ZXing::Result& result : results) {
        if (!result.isValid()) continue;
        const ZXing::ByteArray& bytes = result.bytes();
        std::string text(bytes.begin(), bytes.end());
        if (!is_valid_utf8(text)) continue;
        if (std::find(payloads.begin(), payloads.end(), text) != payloads.end()) continue;
        payloads.push_back(std::move(text));
    }
    return payloads;
}

std::vector<std::string> scan_qr_codes(DecodedImage image) { return scan_qr_codes(std::move(image), decode_qr_payloads); }

std::vector<std::string> scan_qr_codes(DecodedImage image, const QrDecoder& decoder) {
    GreyImage grey = to_grey(image);
    const bool large = std::max(image.width, image.height) >= qr_retry_min_side;
    image = DecodedImage{};  // its colours are not needed any more
    std::vector<std::string> texts = decoder(grey);
    if (!texts.empty() || !large) return texts;
    GreyImage small = shrink_to_half(grey);
    grey = GreyImage{};
    return decoder(small);
}

}  // namespace brenlow
