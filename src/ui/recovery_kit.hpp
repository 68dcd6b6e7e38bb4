#pragma once
// The recovery kit: the key as the user reads it, the printable HTML page and the saving of that page.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/secret.hpp"
#include "platform/linux/file_dialog.hpp"

namespace brenlow {

inline constexpr std::string_view kit_copied_toast = "Chave copiada. Cole num lugar seguro.";
inline constexpr std::string_view kit_copy_failed_toast = "Não foi possível copiar.";
inline constexpr std::string_view kit_saved_toast = "Kit salvo. Imprima ou guarde fora deste computador.";
inline constexpr std::string_view kit_save_failed_toast = "Não foi possível salvar o kit.";
inline constexpr std::string_view kit_no_dialog_toast = "Não foi possível abrir a janela de arquivos.";
inline constexpr std::string_view kit_not_saved_toast = "O kit de recuperação não foi salvo. Gere um novo em Ajustes.";

// The key as shown, copied and printed: its base32 text cut into groups of 4 characters from the start
// (the last may be shorter) joined with "-". 32 bytes give 13 groups, 64 characters.
[[nodiscard]] std::string grouped_recovery_key(std::span<const std::uint8_t> key);

// The lines of the key box: the groups taken four at a time, each line joining its groups with two spaces
// (4, 4, 4 and 1 groups for a 32-byte key), each wiped when it goes.
[[nodiscard]] std::vector<WipedString> kit_key_lines(std::string_view grouped_key);

// The text with "&", "<", ">" and the double quote written as HTML entities, in that order; nothing else
// changes.
[[nodiscard]] std::string escape_html(std::string_view text);

// The UTC date "YYYY-MM-DD" of a wall-clock reading; a clock before 1970 counts as the epoch.
[[nodiscard]] std::string kit_date(std::chrono::system_clock::time_point now);

// The kit page: the built-in template with "{{EMAIL}}" (escaped), then "{{KEY}}", then "{{DATE}}"
// replaced, each on the result of the previous replacement.
[[nodiscard]] std::string recovery_kit_html(std::string_view email, std::string_view grouped_key,
                                            std::string_view date);

// The save dialog of the kit.
[[nodiscard]] FileDialogRequest kit_save_request();

// Writes the page to `path` as a private file (write_private_file) and, only once it is on disk, hands
// the path to `open`. Returns the toast to post: saved, or "Não foi possível salvar o kit.".
[[nodiscard]] std::string_view save_kit_file(const std::filesystem::path& path, std::string_view html,
                                             const std::function<void(const std::filesystem::path&)>& open,
                                             FileWriter& writer = system_file_writer());

// The toast for what the save dialog answered when no file was chosen: nothing for a cancel, the
// no-dialog text when none could be shown, the save failure for a choice that is no local file.
[[nodiscard]] std::string_view kit_dialog_failure_toast(const FileDialogResult& result);

}  // namespace brenlow
