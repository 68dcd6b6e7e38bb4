// Figures of the vault cryptography: sealing and opening small blobs, and the cost of the password-key
// derivation compared with a bare libsodium call at the same parameters (target: ratio at most 1.05).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <sodium.h>

#include "core/seal.hpp"
#include "core/sodium_init.hpp"
#include "core/vault_keys.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the samples by value and returns the upper middle element; with kRuns = 9 that is index 4
// after sorting.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    using namespace brenlow;
    ensure_sodium();

    const Key32 key = random_key();
    const std::vector<std::uint8_t> plaintext(200, 0x5a);
    // The same associated data must be passed to open_blob as to seal_blob, so it is fixed once
    // here.
    const std::string aad = "0190f1a2-0000-7000-8000-000000000001|0190f1a2-0000-7000-8000-000000000002";

    constexpr int kSeals = 200000;
    std::vector<SealedBlob> blobs;
    // Only the first 1000 sealed blobs are kept. Opening cycles through them with i % 1000, so
    // each is opened 200 times while memory stays bounded.
    blobs.reserve(1000);
    auto start = Clock::now();
    for (int i = 0; i < kSeals; ++i) {
        SealedBlob blob = seal_blob(key, plaintext, aad);
        if (blobs.size() < 1000) blobs.push_back(std::move(blob));
    }
    const double seal_rate = kSeals / seconds_since(start);

    std::size_t opened_bytes = 0;
    start = Clock::now();
    for (int i = 0; i < kSeals; ++i) {
        auto opened = open_blob(blobs[static_cast<std::size_t>(i) % blobs.size()], key, aad);
        // A failed open exits with status 1 before any figure is printed.
        if (!opened) return 1;
        opened_bytes += opened->size();
    }
    const double open_rate = kSeals / seconds_since(start);
    // Every open must yield the full plaintext: 200000 × 200 = 40,000,000 bytes in all.
    if (opened_bytes != static_cast<std::size_t>(kSeals) * plaintext.size()) return 1;

    std::printf("seal_blob, 200-byte plaintext: %.0f per second\n", seal_rate);
    std::printf("open_blob, 200-byte plaintext: %.0f per second\n", open_rate);

    // New-vault parameters, passed explicitly as derive_password_key does.
    KdfParams params{std::string(kKdfAlg), std::vector<std::uint8_t>(kKdfSaltBytes, 7), kNewVaultOpslimit,
                     kNewVaultMemlimit};
    const std::string password = "uma senha de exemplo";
    constexpr int kRuns = 9;
    std::vector<double> ours, bare;
    // Receives the 32-byte key from the bare call, for comparison with derive_password_key's
    // result.
    unsigned char out[32];
    for (int i = 0; i < kRuns; ++i) {
        // Alternate the two so drift in the machine's load hits both alike.
        start = Clock::now();
        auto derived = derive_password_key(password, params);
        ours.push_back(seconds_since(start));
        if (!derived) return 1;

        start = Clock::now();
        // The algorithm is fixed here to Argon2id 1.3 rather than read from params.alg; opslimit,
        // memlimit and salt come from params.
        if (crypto_pwhash(out, sizeof out, password.data(), password.size(), params.salt.data(),
                          static_cast<unsigned long long>(params.opslimit), static_cast<std::size_t>(params.memlimit),
                          crypto_pwhash_ALG_ARGON2ID13) != 0) {
            return 1;
        }
        bare.push_back(seconds_since(start));
        // sodium_memcmp compares in constant time. Equal keys show that both paths did the same
        // work, so the two timings compare like for like.
        if (sodium_memcmp(out, derived->data(), sizeof out) != 0) {
            std::puts("derived keys differ");
            return 1;
        }
    }
    const double ours_ms = median(ours) * 1000, bare_ms = median(bare) * 1000;
    std::printf("derive_password_key, opslimit 3, 64 MiB: median %.1f ms over %d runs\n", ours_ms, kRuns);
    std::printf("bare crypto_pwhash, same parameters:     median %.1f ms over %d runs\n", bare_ms, kRuns);
    // Printed only; the exit status does not depend on the 1.05 target.
    std::printf("ratio: %.3f (target at most 1.05)\n", ours_ms / bare_ms);
    return 0;
}
