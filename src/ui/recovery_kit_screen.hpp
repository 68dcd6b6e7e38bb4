#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

namespace brenlow {

// The recovery-kit screen: the key in groups of four (`grouped_key`), "Copiar", "Salvar kit…", the
// switch that confirms the key was put somewhere safe and "Continuar", which wipes the pending key.
// Begins with `top_space` of empty space and centres its content in a 340-wide column.
void draw_recovery_kit_screen(float top_space, const Palette& palette, std::string_view grouped_key, SharedState& state,
                              App& app);

// The actions row: "Copiar" puts the key on the clipboard (kept there like a copied code until it is
// cleared on "Continuar", on a lock or at exit), "Salvar kit…" starts the save dialog.
void draw_kit_actions(const Palette& palette, std::string_view grouped_key, SharedState& state, App& app);

// The switch row "Guardei minha chave num lugar seguro".
void draw_kit_saved_checkbox(const Palette& palette, bool& kit_saved);

// Every frame, with the shared state locked, whatever is shown: a recovery key that appears or goes turns
// the switch off; the save dialog's answer is taken and the kit written only while a key is still
// pending; right after an unlock, a key that a lock wiped unsaved is reported.
void kit_frame(App& app, SharedState& state, const std::optional<Screen>& previous,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// How a saved kit is opened (the desktop's default application); tests replace it. Null restores it.
void set_kit_opener(std::function<void(const std::filesystem::path&)> opener);

}  // namespace brenlow
