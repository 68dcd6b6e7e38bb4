#include "ui/add_sheet_rules.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include "core/base32.hpp"
#include "core/import/qr_scan.hpp"
#include "core/import/sites.hpp"
#include "core/import/unicode.hpp"
#include "core/otp.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "platform/linux/clipboard.hpp"

namespace brenlow {

namespace {

// What the clipboard held, read under its lock and looked at after it.
struct ClipboardContent {
    enum class Kind { Unavailable, TooLarge, Image, Text, Nothing } kind = Kind::Nothing;
    std::vector<std::uint8_t> image;
    std::string text;
};

ClipboardContent read_clipboard() {
    ClipboardContent content;
    SharedClipboard& clipboard = shared_clipboard();
    std::lock_guard lock(clipboard.mutex);
    ClipboardBackend* handle = clipboard.ensure_open();
    if (handle == nullptr) {
        content.kind = ClipboardContent::Kind::Unavailable;
        return content;
    }
    auto image = handle->get_image(max_clipboard_image_bytes);
    if (image) {
        content.kind = ClipboardContent::Kind::Image;
        content.image = std::move(*image);
        return content;
    }
    if (image.error() == ClipboardImageError::TooLarge) {
        content.kind = ClipboardContent::Kind::TooLarge;
        return content;
    }
    // An image that is not offered or not delivered: the clipboard's text is read instead.
    if (std::optional<std::string> text = handle->get_text()) {
        content.kind = ClipboardContent::Kind::Text;
        content.text = std::move(*text);
    }
    return content;
}

void scan_into(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> secrets, DecodedImage image,
               std::string_view default_message) {
    const std::vector<std::string> texts = scan_qr_codes(std::move(image));
    import_texts(sheet, secrets, std::span<const std::string>(texts), default_message);
}

}  // namespace

VaultSecrets vault_secrets(const Vault* vault) {
    if (vault == nullptr) return {};
    return account_secrets(vault->accounts);
}

std::string_view add_sheet_title(const AddSheet& sheet) {
    if (sheet.review_rows) return "Importar códigos";
    if (sheet.pending_single) return "Confirmar código";
    return "Adicionar código";
}

bool take_scan_result(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> secrets) {
    QrScanResult result = sheet.scan_slot->take();
    if (std::holds_alternative<std::monostate>(result)) return false;
    sheet.scanning = false;
    if (auto* error = std::get_if<QrScanError>(&result)) {
        sheet.status_message = std::move(error->message);
    } else {
        const auto& texts = std::get<QrScanned>(result).texts;
        import_texts(sheet, secrets, std::span<const std::string>(texts), no_qr_on_screen_message);
    }
    return true;
}

void paste_into_add_sheet(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> secrets) {
    ClipboardContent content = read_clipboard();
    switch (content.kind) {
        case ClipboardContent::Kind::Unavailable:
            sheet.status_message = std::string(clipboard_unavailable_message);
            return;
        case ClipboardContent::Kind::TooLarge:
            sheet.status_message = std::string(clipboard_image_too_large_message);
            return;
        case ClipboardContent::Kind::Image: {
            auto image = decode_image(content.image);
            if (!image) {
                sheet.status_message = std::string(image.error() == ImageError::TooLarge
                                                       ? clipboard_image_too_large_message
                                                       : clipboard_image_invalid_message);
                return;
            }
            scan_into(sheet, secrets, std::move(*image), no_qr_in_clipboard_message);
            return;
        }
        case ClipboardContent::Kind::Text: {
            // Several links pasted at once are several codes, never one whose name holds the next secret.
            const std::vector<std::string_view> links = clipboard_link_texts(content.text);
            if (links.empty()) {
                sheet.status_message = std::string(clipboard_nothing_message);
            } else {
                import_texts(sheet, secrets, std::span<const std::string_view>(links), no_qr_in_clipboard_message);
            }
            wipe_string(content.text);
            return;
        }
        case ClipboardContent::Kind::Nothing:
            sheet.status_message = std::string(clipboard_nothing_message);
            return;
    }
}

void open_image_in_add_sheet(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> secrets,
                             const std::filesystem::path& path) {
    auto bytes = read_image_bytes(path);
    if (!bytes) {
        sheet.status_message = std::string(image_file_unreadable_message);
        return;
    }
    auto image = decode_image(*bytes);
    if (!image) {
        sheet.status_message = std::string(image_file_unsupported_message);
        return;
    }
    scan_into(sheet, secrets, std::move(*image), no_qr_in_image_message);
}

bool link_continue_enabled(const AddSheet& sheet) { return !trim_white_space(sheet.link_text).empty(); }

void submit_links(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> secrets) {
    const std::vector<std::string_view> pieces = split_white_space(sheet.link_text);
    import_texts(sheet, secrets, std::span<const std::string_view>(pieces), link_not_two_factor_message);
}

bool manual_add_enabled(const AddSheet& sheet) {
    return !trim_white_space(sheet.secret_text).empty() &&
           (!trim_white_space(sheet.issuer_text).empty() || !trim_white_space(sheet.label_text).empty());
}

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

std::string candidate_code(const NewAccount& account, std::int64_t unix_seconds) {
    auto code = totp_code(account.secret.span(), account.algorithm, account.digits, account.period,
                          std::max<std::int64_t>(unix_seconds, 0));
    return code ? std::move(*code) : std::string();
}

}  // namespace brenlow
