/*
 * Turns the add sheet's finished readings and form fields into changes of its state. Readings are
 * polled each frame with take_scan_result and take_reading_result: their texts go to import_texts
 * with a message chosen by source, while a paste only fills link_paste. The manual and confirm
 * checks build a NewAccount from the trimmed fields. VaultSecretsOnDemand walks the vault only
 * when an import actually asks for its secrets.
 */
#include "ui/add_sheet_rules.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include "core/base32.hpp"
#include "core/import/sites.hpp"
#include "core/import/unicode.hpp"
#include "core/otp.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace brenlow {

VaultSecrets vault_secrets(const Vault* vault) {
    if (vault == nullptr) return {};
    return account_secrets(vault->accounts);
}

// The first call fills the cache and later calls on the same object reuse it, so a frame walks the
// vault at most once.
std::span<const std::span<const std::uint8_t>> VaultSecretsOnDemand::get() const {
    if (!secrets_) secrets_ = vault_secrets(vault_);
    return *secrets_;
}

// The review outranks a waiting code, so with both set the title is the import one.
std::string_view add_sheet_title(const AddSheet& sheet) {
    if (sheet.review_rows) return "Importar códigos";
    if (sheet.pending_single) return "Confirmar código";
    return "Adicionar código";
}

bool take_scan_result(AddSheet& sheet, const VaultSecretsOnDemand& secrets) {
    QrScanResult result = sheet.scan_slot->take();
    // A monostate result means nothing was delivered yet, so `scanning` stays set for later
    // frames.
    if (std::holds_alternative<std::monostate>(result)) return false;
    sheet.scanning = false;
    if (auto* error = std::get_if<QrScanError>(&result)) {
        sheet.status_message = std::move(error->message);
    } else {
        const auto& texts = std::get<QrScanned>(result).texts;
        import_texts(sheet, secrets.get(), std::span<const std::string>(texts), no_qr_on_screen_message);
    }
    return true;
}

std::string_view reading_title(SheetReading::Source source) {
    return source == SheetReading::Source::ImageFile ? "Lendo a imagem\u2026" : "Lendo a área de transferência\u2026";
}

void apply_reading_result(AddSheet& sheet, const VaultSecretsOnDemand& secrets,
                          SheetReading::Source source, QrScanResult result) {
    // A failure stops here, and a result that is neither a failure nor texts changes nothing.
    if (auto* error = std::get_if<QrScanError>(&result)) {
        sheet.status_message = std::move(error->message);
        return;
    }
    auto* found = std::get_if<QrScanned>(&result);
    if (found == nullptr) return;
    switch (source) {
        case SheetReading::Source::ImageFile:
            import_texts(sheet, secrets.get(), std::span<const std::string>(found->texts), no_qr_in_image_message);
            break;
        case SheetReading::Source::Clipboard:
            import_texts(sheet, secrets.get(), std::span<const std::string>(found->texts), no_qr_in_clipboard_message);
            break;
        // A paste imports nothing: its first text replaces the pending paste, whose old copy is
        // wiped first, and any further texts are dropped.
        case SheetReading::Source::LinkPaste:
            if (!found->texts.empty()) {
                if (sheet.link_paste) wipe_string(*sheet.link_paste);
                sheet.link_paste = std::move(found->texts.front());
            }
            break;
    }
    // Whatever the import or the paste left in the result is wiped before the result goes away.
    for (std::string& text : found->texts) wipe_string(text);
}

bool take_reading_result(AddSheet& sheet, const VaultSecretsOnDemand& secrets) {
    if (!sheet.reading) return false;
    QrScanResult result = sheet.reading->slot->take();
    if (std::holds_alternative<std::monostate>(result)) return false;
    // The source is copied out before reset, because reset destroys the reading that holds it.
    const SheetReading::Source source = sheet.reading->source;
    sheet.reading.reset();
    apply_reading_result(sheet, secrets, source, std::move(result));
    return true;
}

bool link_continue_enabled(const AddSheet& sheet) { return !trim_white_space(sheet.link_text).empty(); }

void submit_links(AddSheet& sheet, const VaultSecretsOnDemand& secrets) {
    // The pieces are views into link_text, which is left unchanged. For example, two links
    // separated by a newline become two texts.
    const std::vector<std::string_view> pieces = split_white_space(sheet.link_text);
    import_texts(sheet, secrets.get(), std::span<const std::string_view>(pieces), link_not_two_factor_message);
}

bool manual_add_enabled(const AddSheet& sheet) {
    return !trim_white_space(sheet.secret_text).empty() &&
           (!trim_white_space(sheet.issuer_text).empty() || !trim_white_space(sheet.label_text).empty());
}

// The checks run in order (names, then the secret, then sites), and the first failure's message is
// returned. A secret that decodes to no bytes is rejected like one that fails to decode.
Result<NewAccount, std::string> validate_manual_entry(const AddSheet& sheet) {
    auto names = validate_issuer_label(sheet.issuer_text, sheet.label_text);
    if (!names) return fail(std::move(names.error()));
    auto secret = base32_decode_lenient(sheet.secret_text);
    if (!secret || secret->empty()) return fail(std::string(manual_secret_invalid_message));
    auto sites = validate_sites(sheet.sites_text);
    if (!sites) return fail(std::move(sites.error()));
    NewAccount account;
    account.issuer = std::move(names->issuer);
    account.label = std::move(names->label);
    account.secret = std::move(*secret);
    account.domains = std::move(*sites);
    account.digits = sheet.digits;
    account.period = sheet.period;
    account.algorithm = sheet.algorithm;
    return account;
}

// Both checks run before either is examined, and the names' message wins. The secret, digits,
// period and algorithm come from the pending code, while only the names and sites come from the
// fields.
Result<NewAccount, std::string> validate_confirm_entry(const AddSheet& sheet) {
    auto names = validate_issuer_label(sheet.issuer_text, sheet.label_text);
    auto sites = validate_sites(sheet.sites_text);
    if (!names) return fail(std::move(names.error()));
    if (!sites) return fail(std::move(sites.error()));
    NewAccount account = sheet.pending_single->clone();
    account.issuer = std::move(names->issuer);
    account.label = std::move(names->label);
    account.domains = std::move(*sites);
    return account;
}

bool vault_holds_secret(const Vault* vault, std::span<const std::uint8_t> secret) {
    if (vault == nullptr) return false;
    // Only the bytes are compared, so equal secrets match whatever their issuer or label.
    return std::ranges::any_of(vault->accounts,
                               [&](const auto& item) { return std::ranges::equal(item.second.secret.span(), secret); });
}

void leave_confirm_step(AddSheet& sheet) {
    sheet.pending_single.reset();
    sheet.import_session = ImportSession{};
}

std::string code_preview_caption(std::uint32_t digits, std::uint32_t period) {
    return fill_template("{} dígitos · {} s", {std::to_string(digits), std::to_string(period)});
}

// A time before 1970 is clamped to 0, so the code is computed for the first period rather than for
// a negative time.
std::string candidate_code(const NewAccount& account, std::int64_t unix_seconds) {
    auto code = totp_code(account.secret.span(), account.algorithm, account.digits, account.period,
                          std::max<std::int64_t>(unix_seconds, 0));
    return code ? std::move(*code) : std::string();
}

}  // namespace brenlow
