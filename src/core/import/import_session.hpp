#pragma once
// The import session of the add sheet: every code read from links and QR codes, de-duplicated by
// secret, turning into one code to confirm or a list of rows to review.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/export_link.hpp"
#include "core/import/qr_scan_slot.hpp"
#include "core/otp.hpp"
#include "core/secret.hpp"

namespace brenlow {

// Why a code read by an import cannot go into the vault; its row is listed switched off and disabled.
inline constexpr std::string_view name_too_long_reason = "Nome longo demais";
inline constexpr std::string_view too_large_for_vault_reason = "Grande demais para o cofre";

// One row of the import review.
struct ImportRow {
    NewAccount account;
    bool selected = true;  // the row will be imported
    bool exists = false;   // the vault already holds an account with the same secret bytes
    std::optional<std::string> refused;  // why the code cannot be imported (over the vault's limits)

    [[nodiscard]] ImportRow clone() const { return ImportRow{account.clone(), selected, exists, refused}; }
};

// Why a code cannot be added as it is: name_too_long_reason when its issuer or label has more than 256
// characters, too_large_for_vault_reason when its added event would seal to more than 65,536 bytes.
[[nodiscard]] std::optional<std::string_view> import_refusal(const NewAccount& account);

// A row the person may switch on: any but a refused one (a code already in the vault starts off and,
// switched on, is counted as already there).
[[nodiscard]] inline bool row_switchable(const ImportRow& row) noexcept { return !row.refused; }

// The rows an import takes: selected and switchable ("Importar n").
[[nodiscard]] std::size_t importable_count(std::span<const ImportRow> rows) noexcept;

// The links of a pasted clipboard text: the pieces between runs of white space whose first 7 bytes are
// "otpauth" in any ASCII case (export links included). When there is only one such piece, the link runs
// on from its start to the end of its line (trimmed), spaces included: a label such as "My Service:me"
// is often pasted unencoded. Views into `text`.
[[nodiscard]] std::vector<std::string_view> clipboard_link_texts(std::string_view text);

// The codes gathered by one add sheet; it only grows between calls of import_texts.
struct ImportSession {
    std::vector<NewAccount> singles;                    // from otpauth links, in arrival order, distinct secrets
    std::map<std::uint64_t, MigrationBatch> batches;    // export QR codes by batch_index, first reading kept
    std::optional<std::string> last_error;              // message of the last failed text of the latest call
};

// The ways into the add sheet, in the order of its mode selector.
enum class AddMode { Qr, Link, Manual };

// An image file or the clipboard being read for the add sheet on a thread of its own, which delivers
// into `slot`: the texts found (QR codes or links; for a paste into the link field, the pasted text) or a
// message. Cancelling requests `stop` (the thread then ends its work early) and drops the slot, so a late
// result is never taken.
struct SheetReading {
    enum class Source : std::uint8_t { ImageFile, Clipboard, LinkPaste };
    Source source = Source::ImageFile;
    std::shared_ptr<QrScanSlot> slot = std::make_shared<QrScanSlot>();
    std::stop_source stop;
};

// The add sheet's record: its form texts, the import session, and what import_texts leaves for the
// view (a status message, one code to confirm, or review rows). A default-constructed value is a new
// sheet. link_text and secret_text, which hold secrets, are wiped when the sheet goes (closed, locked away
// or done adding).
struct AddSheet {
    std::string link_text;
    std::string issuer_text;
    std::string label_text;
    std::string secret_text;
    std::string sites_text;
    ImportSession import_session;
    std::optional<std::string> status_message;
    std::optional<NewAccount> pending_single;
    std::optional<std::vector<ImportRow>> review_rows;
    std::shared_ptr<QrScanSlot> scan_slot = std::make_shared<QrScanSlot>();
    std::optional<SheetReading> reading;  // an image or the clipboard being read
    std::optional<std::string> link_paste;  // pasted text waiting to go into the link field
    std::optional<std::uint64_t> saving;    // the ticket of the addition or import being stored
    std::uint32_t digits = 6;
    std::uint32_t period = 30;
    bool advanced_open = false;
    bool show_secret = false;
    bool scanning = false;
    AddMode mode = AddMode::Qr;
    OtpAlgorithm algorithm = OtpAlgorithm::SHA1;

    AddSheet() = default;
    AddSheet(AddSheet&&) = default;
    AddSheet& operator=(AddSheet&&) = default;
    ~AddSheet() {
        wipe_string(link_text);
        wipe_string(secret_text);
        if (link_paste) wipe_string(*link_paste);
        // A sheet that goes stops what it was reading.
        if (reading) reading->stop.request_stop();
    }
};

// The most distinct codes one add sheet takes (its review lists them all); a text that would bring more is
// left out whole and the sheet says so with too_many_codes_message.
inline constexpr std::size_t max_import_candidates = 10000;
inline constexpr std::string_view too_many_codes_message = "Mais de 10.000 códigos de uma vez; importe em partes.";

// Stops the sheet's reading, if any; its result will not be taken.
inline void cancel_reading(AddSheet& sheet) {
    if (!sheet.reading) return;
    sheet.reading->stop.request_stop();
    sheet.reading.reset();
}

// The default messages the add sheet passes for each source.
inline constexpr std::string_view no_qr_on_screen_message =
    "Nenhum QR code encontrado na tela. Deixe o QR visível e tente de novo.";
inline constexpr std::string_view no_qr_in_image_message = "Nenhum QR code encontrado nesta imagem.";
inline constexpr std::string_view no_qr_in_clipboard_message = "Nenhum QR code encontrado na imagem copiada.";
inline constexpr std::string_view link_not_two_factor_message = "Este link não é um código de 2FA.";

// The distinct codes of a session: the accounts of every batch by ascending index, then the singles;
// a code whose secret bytes equal an earlier candidate's is left out. Copies, secrets included.
[[nodiscard]] std::vector<NewAccount> unique_candidates(const ImportSession& session);

// The secrets of a vault's accounts, as import_texts compares them: views into the accounts, valid
// while they are. Takes any range of Account, or of (id, Account) pairs such as a map by id.
template <class Accounts>
[[nodiscard]] std::vector<std::span<const std::uint8_t>> account_secrets(const Accounts& accounts) {
    std::vector<std::span<const std::uint8_t>> secrets;
    for (const auto& item : accounts) {
        if constexpr (requires { item.second.secret; }) {
            secrets.push_back(item.second.secret.span());
        } else {
            secrets.push_back(item.secret.span());
        }
    }
    return secrets;
}

// Reads the texts into the sheet's session and leaves the sheet with one code in pending_single (the
// only candidate, and no export read), or with review_rows (one per candidate; `exists` when one of
// vault_secrets has the same bytes; `refused` by import_refusal; `selected` when the row is switchable
// and not in the vault, keeping the switch of a row already listed for the same secret), plus at most one status_message: the
// default message when there is nothing at all, the last failure when this call added nothing new.
// A text that would bring the session past max_import_candidates distinct codes adds nothing, and the
// message is then too_many_codes_message whatever else the call found.
// vault_secrets are the secrets of the loaded vault's accounts (empty when no vault is loaded).
void import_texts(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> vault_secrets,
                  std::span<const std::string> texts, std::string_view default_message);
// The same for texts that view into another buffer (the pieces of split_white_space of a pasted text).
void import_texts(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> vault_secrets,
                  std::span<const std::string_view> texts, std::string_view default_message);

}  // namespace brenlow
