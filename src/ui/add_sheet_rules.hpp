#pragma once
// What the add sheet decides without drawing: reading its sources (the clipboard, an image file, a
// finished screen scan, the link field) into the import session, the manual form's and the confirm
// step's checks, and the texts of its views.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/image_reading.hpp"
#include "core/import/import_session.hpp"
#include "core/result.hpp"
#include "core/vault_record.hpp"

namespace brenlow {

// The sheet's own messages (those of its readings are in app/image_reading.hpp).
inline constexpr std::string_view file_dialog_unavailable_message = "Não foi possível abrir a janela de arquivos.";
inline constexpr std::string_view manual_secret_invalid_message = "O segredo é inválido.";
inline constexpr std::string_view already_in_vault_caption = "Este código já está no seu cofre.";
inline constexpr std::string_view code_added_toast = "Código adicionado.";

// The secrets of the vault's accounts as the import compares them (none without a vault).
using VaultSecrets = std::vector<std::span<const std::uint8_t>>;
[[nodiscard]] VaultSecrets vault_secrets(const Vault* vault);

// The same, gathered when first asked for: the sheet's frames that take no result and submit nothing do
// not walk the vault (at 30,000 entries a walk takes milliseconds of every frame). Valid while the vault
// is; none when made without one.
class VaultSecretsOnDemand {
 public:
  VaultSecretsOnDemand() = default;
  explicit VaultSecretsOnDemand(const Vault* vault) : vault_(vault) {}
  [[nodiscard]] std::span<const std::span<const std::uint8_t>> get() const;

 private:
  const Vault* vault_ = nullptr;
  mutable std::optional<VaultSecrets> secrets_;
};

// "Importar códigos" while the review shows, "Confirmar código" while a code waits, else "Adicionar código".
[[nodiscard]] std::string_view add_sheet_title(const AddSheet& sheet);

// Takes a finished screen scan out of the sheet's slot: clears `scanning`, then shows the scan's failure
// or hands its texts to import_texts. False when nothing had been delivered.
bool take_scan_result(AddSheet& sheet, const VaultSecretsOnDemand& secrets);

// What the sheet shows while it reads: "Lendo a imagem…" for an image file, "Lendo a área de
// transferência…" for the clipboard.
[[nodiscard]] std::string_view reading_title(SheetReading::Source source);

// A finished reading's result applied to the sheet: a message becomes its status message; texts of an
// image file or of the clipboard go to import_texts (with "Nenhum QR code encontrado nesta imagem." or
// "Nenhum QR code encontrado na imagem copiada."), and a paste's text waits in `link_paste` for the link
// field.
void apply_reading_result(AddSheet& sheet, const VaultSecretsOnDemand& secrets,
                          SheetReading::Source source, QrScanResult result);

// Takes the result of the sheet's reading when it has arrived: the reading ends and its result is
// applied. False while it runs (or without a reading).
bool take_reading_result(AddSheet& sheet, const VaultSecretsOnDemand& secrets);

// "Continuar" of the link field: enabled while the field holds more than white space.
[[nodiscard]] bool link_continue_enabled(const AddSheet& sheet);

// The link field's pieces (split at white space) handed to import_texts; the field keeps its text.
void submit_links(AddSheet& sheet, const VaultSecretsOnDemand& secrets);

// "Adicionar" of the manual form: enabled with a secret and a service or an account (each trimmed).
[[nodiscard]] bool manual_add_enabled(const AddSheet& sheet);

// The manual form's entry: issuer and label checked and trimmed, the secret decoded ("O segredo é
// inválido." for no bytes), the sites checked, with the sheet's digits, period and algorithm. The first
// failing check's message otherwise.
[[nodiscard]] Result<NewAccount, std::string> validate_manual_entry(const AddSheet& sheet);

// The confirm step's entry: the waiting code with the checked issuer, label and sites (the issuer/label
// message wins over the sites message). Needs pending_single.
[[nodiscard]] Result<NewAccount, std::string> validate_confirm_entry(const AddSheet& sheet);

// Whether an account of the vault has exactly these secret bytes.
[[nodiscard]] bool vault_holds_secret(const Vault* vault, std::span<const std::uint8_t> secret);

// Back from the confirm step: the waiting code goes and the import session is emptied.
void leave_confirm_step(AddSheet& sheet);

// The preview's caption: "{} dígitos · {} s".
[[nodiscard]] std::string code_preview_caption(std::uint32_t digits, std::uint32_t period);

// The candidate's code at `unix_seconds` (0 before 1970); empty when it cannot be computed.
[[nodiscard]] std::string candidate_code(const NewAccount& account, std::int64_t unix_seconds);

}  // namespace brenlow
