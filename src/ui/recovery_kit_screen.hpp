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
// switch that confirms the key was put somewhere safe and "Continuar", which wipes the pending key and
// its mark in the data directory. The switch and "Continuar" wait while the save dialog is open.
// Begins with `top_space` of empty space and centres its content in a 340-wide column.
void draw_recovery_kit_screen(float top_space, const Palette& palette, std::string_view grouped_key, SharedState& state,
                              App& app);

// The actions row: "Copiar" puts the key on the clipboard (kept there like a copied code until it is
// cleared on "Continuar", on a lock or at exit), "Salvar kit…" starts the save dialog.
void draw_kit_actions(const Palette& palette, std::string_view grouped_key, SharedState& state, App& app);

// The switch row "Guardei minha chave num lugar seguro"; the switch is disabled while the save dialog is open.
void draw_kit_saved_checkbox(const Palette& palette, bool& kit_saved, bool enabled);

// Every frame, with the shared state locked, whatever is shown: a recovery key that appears or goes turns
// the switch off; the save dialog's answer is taken and the kit written only while a key is still
// pending (a path that comes after the key went is reported as a kit not saved); right after an unlock, a
// kit left unsaved is reported: a key that a lock wiped, or the mark an earlier run left in the data
// directory for this account (once a run; the mark goes when a kit is saved or confirmed).
void kit_frame(App& app, SharedState& state, const std::optional<Screen>& previous,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// How a saved kit is opened (the desktop's default application); tests replace it. Null restores it.
void set_kit_opener(std::function<void(const std::filesystem::path&)> opener);

}  // namespace brenlow
