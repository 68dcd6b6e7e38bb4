#pragma once
// What the settings sheet and its confirmations decide without drawing: the auto-lock labels, the
// version line with the update control, the sign-out question by pending changes and the delete word.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/shared_state.hpp"
#include "core/settings.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

// The product's web address, shown by the sheet's footer and opened in the browser.
inline constexpr std::string_view product_web_address = "https://brenlow.app";
// The word the delete confirmation asks for.
inline constexpr std::string_view delete_word = "EXCLUIR";
inline constexpr std::string_view autostart_failed_toast = "Não foi possível alterar a inicialização.";

// The footer's keyboard shortcuts, in order; a line shows whole ones joined by the separator.
inline constexpr std::array<std::string_view, 4> footer_shortcuts = {"Atalhos: Ctrl+N adicionar", "Ctrl+F buscar",
                                                                     "Ctrl+L bloquear", "Ctrl+, ajustes"};
inline constexpr std::string_view footer_separator = " · ";

// `items` joined by `separator` into lines no wider than `width` as `text_width` measures them, each
// holding as many whole items as fit: a line breaks only between two items (an item wider than `width`
// has a line of its own).
[[nodiscard]] std::vector<std::string> lines_between_items(std::span<const std::string_view> items,
                                                           std::string_view separator, float width,
                                                           const std::function<float(std::string_view)>& text_width);

// The auto-lock choices of the drop-down, in its order (0 is "never").
inline constexpr std::array<std::uint32_t, 6> auto_lock_choices = {1, 5, 15, 30, 60, 0};

// "Nunca" for 0, "1 minuto", "1 hora" for 60, else "{} minutos".
[[nodiscard]] std::string auto_lock_label(std::uint32_t minutes);

// The theme segments: "Automático", "Claro", "Escuro" (values: the Theme as a number).
[[nodiscard]] std::span<const SegmentOption> theme_options();

// The "Versão" row: its description and what stands beside it.
struct VersionRow {
  enum class Control : std::uint8_t { Check, Spinner, Install };
  std::string description;  // "Brenlow 1.0.0", or "Brenlow 1.0.0 · " and the update's status
  Control control = Control::Check;
};
[[nodiscard]] VersionRow version_row(const UpdateStatus& status);

// A confirmation's title and body text; `pending` is the number of local changes not yet on the
// server (the sign-out question names them). Empty texts for none.
struct ConfirmTexts {
  std::string title;
  std::string body;
};
[[nodiscard]] ConfirmTexts confirm_texts(SettingsConfirm::Kind kind, std::uint64_t pending);

// The delete button is enabled only by the exact word: no trimming, no case folding.
[[nodiscard]] bool delete_word_typed(std::string_view typed);

}  // namespace brenlow
