#pragma once
// Starting a screen scan for the add sheet: the window is hidden so that it is not captured, and the
// detached scan thread brings it back whatever happens, as does a thread that cannot start.
#include <functional>

#include "app/shared_state.hpp"
#include "core/import/import_session.hpp"

namespace brenlow {

// Runs `body` on a new detached thread; false when no thread could be started.
using DetachedLauncher = std::function<bool(std::function<void()> body)>;

// The launcher of real threads (unnamed, default stack size).
[[nodiscard]] bool launch_detached(std::function<void()> body);

// Starts a screen scan of the add sheet, with the shared state locked by the caller (`state` is the
// record behind `handle`): sets `scanning`, clears the status message, raises the hide-window request
// and starts scan_screenshot_qr on a detached thread that delivers into the sheet's slot and raises the
// show-window request. When no thread starts, the sheet is not left scanning: `scanning` is cleared,
// the status message reads "Não foi possível capturar a tela." and the window is asked to show again.
// Asks for a repaint in every case, so the frame loop acts on the request at once.
void start_screen_scan(AddSheet& sheet, SharedState& state, const SharedStateHandle& handle, const WakeUi& wake,
                       const DetachedLauncher& launch = launch_detached);

}  // namespace brenlow
