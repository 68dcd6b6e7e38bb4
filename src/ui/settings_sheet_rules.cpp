/*
 * Turns settings and update state into the texts and controls the settings sheet shows, without
 * drawing anything. Each function is pure: it reads its arguments (and, for the version line, the
 * program version) and returns strings or a small struct. `version_row` maps each update status to
 * a line and the control beside it. `confirm_texts` chooses the confirmation wording by kind and,
 * for signing out, by the count of unsynced changes. `lines_between_items` packs the footer
 * shortcuts into lines greedily.
 */
#include "ui/settings_sheet_rules.hpp"

#include "core/text.hpp"
#include "core/version.hpp"

namespace brenlow {

// Only 0, 1 and 60 get special words; any other count reads as minutes, so 15 gives "15 minutos"
// and 120 gives "120 minutos", not hours.
std::string auto_lock_label(std::uint32_t minutes) {
  if (minutes == 0) return "Nunca";
  if (minutes == 1) return "1 minuto";
  if (minutes == 60) return "1 hora";
  return std::to_string(minutes) + " minutos";
}

std::vector<std::string> lines_between_items(std::span<const std::string_view> items, std::string_view separator,
                                             float width, const std::function<float(std::string_view)>& text_width) {
  // Greedy packing: each item is tried on the end of the last line and starts a new line only when
  // the joined text would be wider than `width`.
  std::vector<std::string> lines;
  for (const std::string_view item : items) {
    if (!lines.empty()) {
      // A copy is measured, so the last line stays as it was when the item does not fit.
      std::string longer = lines.back();
      longer.append(separator).append(item);
      if (text_width(longer) <= width) {
        lines.back() = std::move(longer);
        continue;
      }
    }
    // The first item, or one that did not fit, starts a line even if it is wider than `width` by
    // itself.
    lines.emplace_back(item);
  }
  return lines;
}

std::span<const SegmentOption> theme_options() {
  // Static storage, so the returned span stays valid after the call returns.
  static constexpr SegmentOption options[] = {
      {static_cast<std::uint32_t>(Theme::System), "Automático"},
      {static_cast<std::uint32_t>(Theme::Light), "Claro"},
      {static_cast<std::uint32_t>(Theme::Dark), "Escuro"},
  };
  return options;
}

VersionRow version_row(const UpdateStatus& status) {
  using Control = VersionRow::Control;
  struct Shown {
    std::string text;
    Control control;
  };
  // Each update status becomes a text and a control; checking and downloading show a spinner, and
  // an available or ready update shows the install control.
  const Shown shown = std::visit(
      [](const auto& s) -> Shown {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UpdateStatus::Checking>) return {"Procurando…", Control::Spinner};
        if constexpr (std::is_same_v<S, UpdateStatus::UpToDate>)
          return {"Você está na versão mais recente.", Control::Check};
        if constexpr (std::is_same_v<S, UpdateStatus::Available>)
          return {fill_template("Versão {} disponível.", {s.manifest.version}), Control::Install};
        if constexpr (std::is_same_v<S, UpdateStatus::Downloading>) return {"Baixando…", Control::Spinner};
        if constexpr (std::is_same_v<S, UpdateStatus::Ready>) return {"Pronta para instalar.", Control::Install};
        if constexpr (std::is_same_v<S, UpdateStatus::Failed>)
          return {fill_template("Não deu certo agora ({}).", {s.error}), Control::Check};
        // Any other status gives no text, so the line is just the name and version, with the check
        // control.
        return {"", Control::Check};
      },
      status.value);
  std::string line = "Brenlow " + std::string(program_version);
  // The separator is added only when there is a status text, e.g. "Brenlow 1.0.0 · Baixando…".
  if (!shown.text.empty()) line += " · " + shown.text;
  return VersionRow{std::move(line), shown.control};
}

ConfirmTexts confirm_texts(SettingsConfirm::Kind kind, std::uint64_t pending) {
  switch (kind) {
    case SettingsConfirm::None:
      break;
    case SettingsConfirm::NewRecoveryKit:
      return {"Gerar um novo kit de recuperação?",
              "A chave de recuperação atual deixa de abrir o cofre assim que a nova for criada. Guarde a nova logo em "
              "seguida."};
    case SettingsConfirm::SignOut:
      // With nothing pending, signing out asks the plain question; otherwise the title warns of
      // loss and the body counts the changes, e.g. pending 3 gives "3 alterações…".
      if (pending == 0)
        return {"Sair desta conta?",
                "O cofre deste computador é apagado. Seus códigos continuam na sua conta e voltam quando você entrar de "
                "novo."};
      return {"Perder as alterações não sincronizadas?",
              fill_template("{} {} ainda não chegou ao servidor e será perdida. Conecte-se e espere sincronizar para não "
                            "perder.",
                            {std::to_string(pending), pending == 1 ? "alteração" : "alterações"})};
    case SettingsConfirm::DeleteAccount:
      return {"Excluir sua conta?",
              "Isso apaga seu cofre e todos os códigos em todos os dispositivos. Não dá para desfazer."};
  }
  // None, and any kind without a case, gives empty title and body.
  return {};
}

bool delete_word_typed(std::string_view typed) { return typed == delete_word; }

}  // namespace brenlow
