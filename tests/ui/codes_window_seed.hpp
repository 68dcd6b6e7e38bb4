#pragma once
// The entries the codes-window harness seeds, for the tests that check what it shows.
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/base32.hpp"
#include "core/otp.hpp"

namespace brenlow::test {

struct SeedEntry {
  int index = 0;
  std::string issuer;
  std::string label;
  std::string secret_base32;
};

// `count` entries: a few named ones, then "Serviço N". Entry i's secret is the text "brenlow-seed-i".
inline std::vector<SeedEntry> seeded_entries(int count) {
  static const char* const names[][2] = {
      {"GitHub", "ana@exemplo.com"}, {"Google", "ana.souza@exemplo.com"}, {"Banco Azul", "ana"},
      {"Dropbox", ""},               {"Mastodon", "@ana@social.exemplo"},   {"Nuvem Cinza", "admin"},
  };
  std::vector<SeedEntry> out;
  for (int i = 0; i < count; ++i) {
    SeedEntry e;
    e.index = i;
    if (i < static_cast<int>(std::size(names))) {
      e.issuer = names[i][0];
      e.label = names[i][1];
    } else {
      e.issuer = "Serviço " + std::to_string(i);
      e.label = "conta" + std::to_string(i) + "@exemplo.com";
    }
    const std::string secret = "brenlow-seed-" + std::to_string(i);
    e.secret_base32 = base32_encode(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    out.push_back(std::move(e));
  }
  return out;
}

// The seeded entry at `place` (from 1) of the list's order: the named ones sort among themselves, then
// "Serviço 6" onwards by number.
inline int seed_at(int place) {
  constexpr int named[] = {2, 3, 0, 1, 4, 5};  // Banco Azul, Dropbox, GitHub, Google, Mastodon, Nuvem Cinza
  return place <= 6 ? named[place - 1] : place - 1;
}

// The start of the accessible name of the row of seeded entry `seed`.
inline std::string row_title(int seed) {
  const SeedEntry entry = seeded_entries(seed + 1).back();
  return entry.label.empty() ? entry.issuer : entry.issuer + " (" + entry.label + ")";
}

// The codes seeded entry `index` shows around now: of the period before, this one and the next (the
// period may turn while a test types).
inline std::set<std::string> seeded_codes_around_now(int index) {
  const std::string secret = "brenlow-seed-" + std::to_string(index);
  const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  std::set<std::string> codes;
  const std::int64_t now = std::time(nullptr);
  for (const std::int64_t t : {now - 30, now, now + 30})
    if (auto code = totp_code(key, OtpAlgorithm::SHA1, 6, 30, t)) codes.insert(*code);
  return codes;
}

}  // namespace brenlow::test
