#include "app/lock_copy.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/secret.hpp"
#include "core/vault.hpp"
#include "core/vault_record.hpp"

namespace brenlow {

void lock_vault(App& app, SharedState& state) {
  clear_clipboard_if_ours(*app.pending_copy);
  if (state.vault) reset_vault(*state.vault);
  if (state.screen.kind == Screen::Codes) state.screen = Screen(Screen::Unlock);
  // A key that was never confirmed as saved is not lost in silence: the next unlock says so.
  if (state.fresh_recovery_key) app.kit.unsaved_key_wiped = true;
  state.fresh_recovery_key.reset();  // Key32 zero-fills itself
  app.kit_saved = false;
  app.sheet.reset();
  app.settings_open = false;
  // Every field that held a password or a recovery key is wiped, not only the one the lock names.
  for (std::string* field : {&app.password_input, &app.confirm_input, &app.recovery_input}) {
    wipe_string(*field);
    field->clear();
  }
  app.search_query.clear();
  app.selected.reset();
  // The list's names and last codes stay out of memory while locked (its codes wipe themselves).
  app.codes_cache.reset();
}

void copy_code(App& app, const Uuid& account_id, const std::string& code, SharedState& state) {
  if (!copy_text_to_clipboard(code)) {
    post_toast(state, "Não foi possível copiar.");
    return;
  }
  {
    std::lock_guard lock(app.pending_copy->mutex);
    if (app.pending_copy->text) wipe_string(*app.pending_copy->text);
    app.pending_copy->text = code;
  }
  app.last_copy = std::make_pair(account_id, std::chrono::steady_clock::now());
  post_toast(state, "Código copiado. Ele sai da área de transferência em 30 s.");
  try {
    std::thread(clear_clipboard_later, app.pending_copy, code).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    std::abort();
  }
}

void clear_clipboard_if_ours(PendingCopySlot& slot) {
  std::string text;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.text) return;
    text = *slot.text;
  }
  clear_clipboard_if_unchanged(slot, text);
  wipe_string(text);
}

}  // namespace brenlow
