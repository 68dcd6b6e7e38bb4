#pragma once
// The worker's update jobs: the check (timer and CheckUpdate), the download with its checks, and the
// installation (InstallUpdate). Every outcome is written to UpdateStatus in SharedState.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "worker/install.hpp"
#include "app/shared_state.hpp"
#include "net/http_client.hpp"
#include "net/update.hpp"
#include "net/update_package.hpp"

namespace brenlow {

// Reads an environment variable; nothing when it is not set.
using UpdateEnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Where updates come from and how they are checked; the defaults are the program's.
struct UpdateConfig {
    std::string base_url{built_in_update_base_url()};      // ends in "/"; a manifest's url must start with it
    std::string public_key{built_in_update_public_key()};  // base64 Ed25519 key; empty: no updates
    std::filesystem::path download_dir;                    // empty: default_update_dir()
    std::uint64_t max_package_bytes = default_max_package_bytes;
    UpdateEnvLookup env;                                   // empty: the process environment
    std::vector<std::vector<std::string>> openers = desktop_openers();  // tried for a Debian package
    // Runs right before a new AppImage starts: stops the instance server (the primary lock stays held).
    std::function<void()> before_appimage_start;
    // Runs right after the start: true when the new AppImage runs (the lock is let go), false when it
    // could not start (the instance serves again).
    std::function<void(bool started)> after_appimage_start;

    // False when this build has no update key: every update job then returns at once, changing nothing.
    [[nodiscard]] bool enabled() const noexcept { return !public_key.empty(); }
};

// What an update job works with: the worker's shared state, repaint request, download client and
// pending update (a reference to the worker's own field), and the configuration (which must outlive
// the job).
struct UpdateContext {
    SharedStateHandle shared_state;
    WakeUi wake_ui;
    std::shared_ptr<HttpClient> client;
    std::optional<PendingUpdate>& pending;
    const UpdateConfig& config;
};

// The context of an update job run by the worker: `worker` has the fields shared_state, wake_ui,
// download_client, pending_update (std::optional<PendingUpdate>) and update_config
// (std::shared_ptr<const UpdateConfig>, which must be set).
template <class WorkerRecord>
[[nodiscard]] UpdateContext update_context_of(WorkerRecord& worker) {
    return UpdateContext{worker.shared_state, worker.wake_ui, worker.download_client, worker.pending_update,
                         *worker.update_config};
}

// Converts between the updater's manifest and the one UpdateStatus::Available carries.
[[nodiscard]] Manifest to_status_manifest(const UpdateManifest& manifest);
[[nodiscard]] UpdateManifest from_status_manifest(const Manifest& manifest);

// What a manual check reports in a build without an update key.
inline constexpr std::string_view no_update_key_text = "Esta versão não procura atualizações.";

// The update check. In a build without an update key a manual check sets Failed with
// no_update_key_text and an automatic one changes nothing. Manual: Checking (with a repaint), then UpToDate, Available or Failed with the
// error text. Automatic: only Available is written, and with auto_update on the download follows at
// once. Failures: the transport's text, "HTTP {}", "error decoding response body", "URL de
// atualização inesperada".
[[nodiscard]] boost::asio::awaitable<void> check_for_update(UpdateContext context, bool manual);

// The download: acts only while the status is Available. Downloading (with a repaint), then Ready with
// the pending update set, or Failed with the first failing check's text (nothing written then).
[[nodiscard]] boost::asio::awaitable<void> download_update(UpdateContext context);

// InstallUpdate: downloads first when no package is pending, then installs it: an AppImage replaces
// the running one, starts, and the quit request is set (status stays Ready); a Debian package goes to
// the desktop opener, the status becomes Idle and a toast tells the user to finish there. A failure
// sets Failed with its text and keeps the pending package for another attempt.
[[nodiscard]] boost::asio::awaitable<void> install_update(UpdateContext context);

}  // namespace brenlow
