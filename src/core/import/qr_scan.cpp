#include "core/import/qr_scan.hpp"

// Result::text() of the QR library guesses a character set; only bytes() is used here.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cmath>

#include "core/import/unicode.hpp"

namespace brenlow {
namespace {

// The triangle filter of one axis, from `in` samples down to `out`: for each output sample the first
// input index and the weights of the input samples from there on.
struct AxisFilter {
    std::vector<std::uint32_t> first;   // per output sample
    std::vector<std::uint32_t> offset;  // per output sample, into weights; one more at the end
    std::vector<float> weights;
    std::uint32_t widest = 0;           // the most weights of one output sample
};

AxisFilter axis_filter(std::uint32_t in, std::uint32_t out) {
    AxisFilter filter;
    const double scale = static_cast<double>(out) / in;  // at most 1: the image only shrinks
    const double radius = 1.0 / scale;                   // one output sample, in input samples
    filter.first.reserve(out);
    filter.offset.reserve(std::size_t{out} + 1);
    for (std::uint32_t o = 0; o < out; ++o) {
        const double centre = (o + 0.5) / scale;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - radius));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius));
        // Samples outside the image repeat the edge's: their weight goes to the edge sample.
        const auto first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lo, 0, in - 1));
        const auto last = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi, 0, in - 1));
        const std::size_t start = filter.weights.size();
        filter.weights.resize(start + (last - first + 1), 0.0f);
        double total = 0;
        for (std::int64_t i = lo; i <= hi; ++i) {
            const double w = std::max(0.0, 1.0 - std::abs(i + 0.5 - centre) * scale);
            if (w == 0.0) continue;
            const auto at = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, in - 1));
            filter.weights[start + (at - first)] += static_cast<float>(w);
            total += w;
        }
        for (std::size_t k = start; k < filter.weights.size(); ++k) {
            filter.weights[k] = static_cast<float>(filter.weights[k] / total);
        }
        filter.first.push_back(first);
        filter.offset.push_back(static_cast<std::uint32_t>(start));
        filter.widest = std::max(filter.widest, last - first + 1);
    }
    filter.offset.push_back(static_cast<std::uint32_t>(filter.weights.size()));
    return filter;
}

// Scales packed 8-bit pixels of `channels` channels from in_w × in_h to out_w × out_h (each not larger):
// rows are filtered across once each and kept in a ring as long as output rows still need them.
void resize_triangle(const std::uint8_t* in, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t channels,
                     std::uint8_t* out, std::uint32_t out_w, std::uint32_t out_h) {
    const AxisFilter across = axis_filter(in_w, out_w);
    const AxisFilter down = axis_filter(in_h, out_h);
    const std::size_t row_samples = std::size_t{out_w} * channels;
    const std::uint32_t ring_size = down.widest;
    std::vector<float> ring(ring_size * row_samples);
    std::vector<std::int64_t> ring_row(ring_size, -1);
    std::vector<float> sum(row_samples);

    const auto filtered_row = [&](std::uint32_t y) -> const float* {
        float* row = ring.data() + (y % ring_size) * row_samples;
        if (ring_row[y % ring_size] == y) return row;
        ring_row[y % ring_size] = y;
        const std::uint8_t* source = in + std::size_t{y} * in_w * channels;
        for (std::uint32_t x = 0; x < out_w; ++x) {
            const float* w = across.weights.data() + across.offset[x];
            const std::uint32_t taps = across.offset[x + 1] - across.offset[x];
            const std::uint8_t* p = source + std::size_t{across.first[x]} * channels;
            for (std::uint32_t c = 0; c < channels; ++c) {
                float acc = 0.0f;
                for (std::uint32_t t = 0; t < taps; ++t) acc += w[t] * p[t * channels + c];
                row[std::size_t{x} * channels + c] = acc;
            }
        }
        return row;
    };

    for (std::uint32_t y = 0; y < out_h; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        const float* w = down.weights.data() + down.offset[y];
        const std::uint32_t taps = down.offset[y + 1] - down.offset[y];
        for (std::uint32_t t = 0; t < taps; ++t) {
            const float* row = filtered_row(down.first[y] + t);
            for (std::size_t i = 0; i < row_samples; ++i) sum[i] += w[t] * row[i];
        }
        std::uint8_t* target = out + y * row_samples;
        for (std::size_t i = 0; i < row_samples; ++i) {
            target[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[i]), 0l, 255l));
        }
    }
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

}  // namespace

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
