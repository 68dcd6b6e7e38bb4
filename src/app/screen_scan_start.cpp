/*
 * Hides the window and starts the screenshot QR scan on a detached thread while the caller holds
 * the shared lock. The scan thread later raises the show-window request through the handle. A
 * failed launch undoes the sheet and window flags at once.
 */
#include "app/screen_scan_start.hpp"

#include <system_error>
#include <thread>

#include "platform/linux/portal.hpp"
#include "platform/linux/screen_scan.hpp"

namespace brenlow {

bool launch_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void start_screen_scan(AddSheet& sheet, SharedState& state, const SharedStateHandle& handle, const WakeUi& wake,
                       const DetachedLauncher& launch) {
  sheet.scanning = true;
  sheet.status_message.reset();
  state.hide_window_requested = true;

  ScreenScanJob job;
  job.slot = sheet.scan_slot;
  // Runs on the scan thread after the slot was released; the GUI may hold the state meanwhile.
  job.request_show_window = [handle] { handle->lock()->show_window_requested = true; };
  job.wake_ui = wake;
  // The job is moved into the body, so its slot and callbacks live on the scan thread.
  const bool started = launch([job = std::move(job)]() mutable { scan_screenshot_qr(std::move(job)); });
  if (!started) {
    sheet.scanning = false;
    sheet.status_message = std::string(capture_failed_message);
    // Nothing will show the window again, so the hide request is dropped and a show request
    // raised.
    state.hide_window_requested = false;
    state.show_window_requested = true;
  }
  if (wake) wake();
}

}  // namespace brenlow
