// Fuzzes the reading of a decrypted event, which another installation of the account wrote, and its
// time stamp. An event that reads is written back in its canonical plaintext, which reads back to the
// same text; applied to a vault it leaves only usable entries, and applying it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/otp.hpp"
#include "core/seal.hpp"
#include "core/timestamp.hpp"
#include "core/vault.hpp"
#include "core/vault_record.hpp"
#include "core/vault_store.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace brenlow;

// The written form has a four-character year (years -999 to 9999); offsets and rounding may carry a
// read time beyond it, which the writer then spells with a longer year that the reader does not take.
bool has_four_character_year(std::int64_t ms) { return format_utc_ms(ms).size() == 24; }

void check_time_stamp(std::string_view text) {
    const auto ms = parse_rfc3339_ms(text);
    if (!ms || !has_four_character_year(*ms)) return;
    const std::string written = format_utc_ms(*ms);
    FUZZ_CHECK(parse_rfc3339_ms(written) == ms);
    FUZZ_CHECK(format_utc_ms(*parse_rfc3339_ms(written)) == written);
}

void check_vault(const Vault& vault) {
    for (const auto& [id, account] : vault.accounts) {
        FUZZ_CHECK(account.account_id == id);
        FUZZ_CHECK(!vault.deleted_account_ids.contains(id));
        FUZZ_CHECK(account.digits == 6 || account.digits == 8);
        FUZZ_CHECK(account.period == 30 || account.period == 60);
        FUZZ_CHECK(account.secret.size() > 0);
        FUZZ_CHECK(totp_code(account.secret.span(), account.algorithm, account.digits, account.period, 1'700'000'000));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_time_stamp(text);

    const auto event = parse_vault_event(std::span<const std::uint8_t>(data, size));
    if (!event) return 0;
    if (has_four_character_year(event->created_at)) {
        const std::string plaintext = event_plaintext(*event);
        const auto again = parse_vault_event(byte_span(plaintext));
        FUZZ_CHECK(again);
        FUZZ_CHECK(event_plaintext(*again) == plaintext);
        FUZZ_CHECK(again->event_id == event->event_id && again->client_id == event->client_id &&
                   again->created_at == event->created_at && again->data.index() == event->data.index());
    }

    // Applied to a vault, then applied again: the second time changes nothing.
    Vault vault(std::make_shared<VaultStore>(), Uuid{}, std::nullopt);
    apply_vault_event(vault, *event);
    check_vault(vault);
    const std::size_t entries = vault.accounts.size();
    apply_vault_event(vault, *event);
    FUZZ_CHECK(vault.accounts.size() == entries);
    check_vault(vault);
    return 0;
}
