// Throughput of the vault core's text and code primitives: prints figures to compare between builds.
#include "core/base32.hpp"
#include "core/otp.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs `step` for about `seconds` and returns calls per second.
template <class Step>
double per_second(double seconds, Step&& step) {
    // `calls` is both the running count and the step's argument, so each call gets a different
    // input.
    std::uint64_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        // The clock is read once per batch of 256 steps, so its own cost barely counts. The loop
        // can overrun `seconds` by up to a batch, which is why the rate divides by the measured
        // elapsed time.
        for (int i = 0; i < 256; ++i) step(calls++);
        now = Clock::now();
    } while (std::chrono::duration<double>(now - start).count() < seconds);
    return static_cast<double>(calls) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
    using namespace brenlow;
    const std::string_view seed = "12345678901234567890";
    const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    std::size_t sink = 0;

    for (const auto algorithm : {OtpAlgorithm::SHA1, OtpAlgorithm::SHA256, OtpAlgorithm::SHA512}) {
        const double rate = per_second(1.0, [&](std::uint64_t i) {
            // Adding i·30 seconds at a 30 s period puts every call in a new time step, so no two
            // consecutive calls ask for the same code.
            auto code = totp_code(secret, algorithm, 6, 30, 1'700'000'000 + static_cast<std::int64_t>(i) * 30);
            // Folding each result into `sink`, printed at the end, keeps the calls from being
            // dropped as unused.
            sink += code ? code->size() : 0;
        });
        std::printf("totp_code %-6s 6 digits: %12.0f codes/s\n", std::string(otp_algorithm_text(algorithm)).c_str(),
                    rate);
    }

    // 32 bytes are 256 bits, which take 52 base32 characters at 5 bits each, as the label states.
    const std::string key = base32_encode(std::vector<std::uint8_t>(32, 0xA7));
    std::printf("base32_decode_lenient 52 chars: %8.0f calls/s\n", per_second(0.5, [&](std::uint64_t) {
                    auto bytes = base32_decode_lenient(key);
                    sink += bytes ? bytes->size() : 0;
                }));

    std::printf("format+parse time stamp: %15.0f calls/s\n", per_second(0.5, [&](std::uint64_t i) {
                    // Round-trips time stamps 7919 ms apart; only one bit of each parse result is
                    // kept, and a failed parse counts as 0.
                    sink += static_cast<std::size_t>(
                        parse_rfc3339_ms(format_utc_ms(static_cast<std::int64_t>(i) * 7919)).value_or(0) & 1);
                }));

    // A codes list of 500 entries, sorted by the natural folded order as the list does every frame.
    std::vector<std::string> names;
    // The stems mix accented, dotted-capital, lowercase and hyphenated names, so the folded
    // comparison meets more than plain ASCII.
    const char* stems[] = {"Banco", "\u00C1gil", "Conta", "e-mail", "\u0130stanbul", "Zeta", "github", "Servi\u00E7o"};
    // (i·37) mod 101 scrambles the numbers 0 to 100, so numeric parts must be compared naturally.
    // For example, i = 3 gives 111 mod 101 = 10, making "e-mail 10".
    for (int i = 0; i < 500; ++i) names.push_back(std::string(stems[i % 8]) + " " + std::to_string((i * 37) % 101));
    const auto start = Clock::now();
    int sorts = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < 1.0) {
        // Sorting a fresh copy each time starts every sort from the same unsorted order; the
        // copy's cost is part of ms/sort.
        std::vector<std::string> copy = names;
        // A stable sort keeps names that compare equal in their input order.
        std::stable_sort(copy.begin(), copy.end(),
                         [](const std::string& a, const std::string& b) { return compare_natural_folded(a, b) < 0; });
        sink += copy.front().size();
        ++sorts;
    }
    const double ms_per_sort = 1000.0 * std::chrono::duration<double>(Clock::now() - start).count() / sorts;
    std::printf("sort 500 names naturally: %14.3f ms/sort\n", ms_per_sort);

    std::printf("(checksum %zu)\n", sink);
    return 0;
}
