/*
 * Runs the update jobs, each one writing its progress to UpdateStatus under the shared state's
 * lock and returning at once when the configuration has no public key. The check fetches the
 * manifest, rejects a URL outside the base URL, and publishes Available for a newer version; the
 * download starts only from Available, checks the package's hash and signature, writes it to a
 * private file and stores the result in the worker's pending update through the context's
 * reference. The install downloads first when nothing is pending, then chooses the AppImage or
 * desktop-opener path by whether APPIMAGE is set.
 */
#include "worker/update.hpp"

#include "worker/worker.hpp"
#include "worker/handlers.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

namespace brenlow {
namespace {

// A variable set to an empty string still gives a value, so an empty APPIMAGE counts as an
// AppImage run.
std::optional<std::string> read_env(const UpdateConfig& config, const char* name) {
    if (config.env) return config.env(name);
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Writes the status only; callers decide whether the window is woken.
void set_status(const UpdateContext& context, UpdateStatus status) {
    auto state = context.shared_state->lock();
    state->update_status = std::move(status);
}

void wake(const UpdateContext& context) {
    if (context.wake_ui) context.wake_ui();
}

// The three outcomes of fetching the manifest.
struct NotNewer {};
struct Newer {
    UpdateManifest manifest;
};
struct CheckError {
    std::string text;
};
using CheckOutcome = std::variant<NotNewer, Newer, CheckError>;

// Checks run in order (transport, parse, URL prefix, version), and the first failure decides the
// outcome.
boost::asio::awaitable<CheckOutcome> fetch_manifest(const UpdateContext& context) {
    const bool appimage = read_env(context.config, "APPIMAGE").has_value();
    auto body = co_await fetch_update_resource(*context.client, manifest_url(context.config.base_url, appimage),
                                               UpdateFetchLimits{.max_body_bytes = max_manifest_bytes});
    if (!body) co_return CheckError{std::move(body.error())};
    auto manifest = parse_manifest(*body);
    if (!manifest) co_return CheckError{"error decoding response body"};
    // A manifest may only point below the configured base URL.
    if (!package_url_allowed(manifest->url, context.config.base_url))
        co_return CheckError{"URL de atualização inesperada"};
    if (!is_newer_version(manifest->version)) co_return NotNewer{};
    co_return Newer{std::move(*manifest)};
}

// Steps of the download after the status became Downloading; the error is the text for Failed.
boost::asio::awaitable<Result<PendingUpdate, std::string>> fetch_and_keep(const UpdateContext& context,
                                                                           const UpdateManifest& manifest) {
    auto body = co_await fetch_update_resource(*context.client, manifest.url,
                                               UpdateFetchLimits{.max_body_bytes = context.config.max_package_bytes});
    if (!body) co_return fail(std::move(body.error()));
    const bool appimage = read_env(context.config, "APPIMAGE").has_value();
    // The path stays empty until the package has been written.
    PendingUpdate pending{.path = {}, .manifest = manifest, .platform_tag = platform_tag(appimage)};
    Sha256Hex hash;
    hash.update(std::string_view(*body));
    // The bytes are verified against the manifest, the platform tag and the public key before
    // anything reaches the disk.
    if (auto verified = verify_package(hash.finish(), manifest, pending.platform_tag, context.config.public_key);
        !verified)
        co_return fail(std::move(verified.error()));
    // Only a newer version reaches Available, so the version parses; the name never carries the
    // manifest's own text.
    const auto version = parse_version(manifest.version);
    if (!version) co_return fail(std::string("versão inválida"));
    const std::filesystem::path dir =
        context.config.download_dir.empty() ? default_update_dir() : context.config.download_dir;
    // The file name comes from the parsed version, never from the manifest's text.
    auto path = write_private_package(dir, package_file_name(*version, appimage), *body);
    if (!path) co_return fail(std::move(path.error()));
    pending.path = std::move(*path);
    co_return pending;
}

}  // namespace

Manifest to_status_manifest(const UpdateManifest& manifest) {
    return Manifest{manifest.version, manifest.url, manifest.sha256, manifest.signature, manifest.notes};
}

UpdateManifest from_status_manifest(const Manifest& manifest) {
    return UpdateManifest{manifest.version, manifest.url, manifest.sha256, manifest.signature, manifest.notes};
}

boost::asio::awaitable<void> check_for_update(UpdateContext context, bool manual) {
    if (!context.config.enabled()) {
        // Asked by the person, the check says why nothing happens instead of leaving the button inert.
        if (manual) set_status(context, UpdateStatus::Failed{std::string(no_update_key_text)});
        co_return;
    }
    if (manual) {
        set_status(context, UpdateStatus::Checking{});
        wake(context);
    }
    CheckOutcome outcome = co_await fetch_manifest(context);
    if (auto* error = std::get_if<CheckError>(&outcome)) {
        if (manual) set_status(context, UpdateStatus::Failed{std::move(error->text)});
        co_return;
    }
    if (std::holds_alternative<NotNewer>(outcome)) {
        if (manual) set_status(context, UpdateStatus::UpToDate{});
        co_return;
    }
    auto& newer = std::get<Newer>(outcome);
    // The setting is copied under the lock so the lock is not held across the download.
    bool auto_update = false;
    {
        auto state = context.shared_state->lock();
        auto_update = state->settings.auto_update;
    }
    set_status(context, UpdateStatus::Available{to_status_manifest(newer.manifest)});
    // A manual check stops at Available even with auto_update on; only the timer's check downloads
    // on its own.
    if (auto_update && !manual) co_await download_update(context);
}

boost::asio::awaitable<void> download_update(UpdateContext context) {
    if (!context.config.enabled()) co_return;
    UpdateManifest manifest;
    {
        auto state = context.shared_state->lock();
        const auto* available = std::get_if<UpdateStatus::Available>(&state->update_status.value);
        // Any other status, such as Downloading or Ready, makes this call do nothing, so two
        // downloads cannot start from one Available.
        if (available == nullptr) co_return;
        manifest = from_status_manifest(available->manifest);
    }
    set_status(context, UpdateStatus::Downloading{});
    wake(context);
    auto kept = co_await fetch_and_keep(context, manifest);
    if (!kept) {
        set_status(context, UpdateStatus::Failed{std::move(kept.error())});
        co_return;
    }
    // `pending` refers to the worker's field, so the package outlives this copy of the context.
    context.pending = std::move(*kept);
    set_status(context, UpdateStatus::Ready{});
}

boost::asio::awaitable<void> install_update(UpdateContext context) {
    if (!context.config.enabled()) co_return;
    // The download only acts from Available; from any other status nothing becomes pending and the
    // install stops here.
    if (!context.pending) co_await download_update(context);
    if (!context.pending) co_return;
    const PendingUpdate update = *context.pending;
    const std::optional<std::string> appimage = read_env(context.config, "APPIMAGE");
    if (appimage) {
        auto installed = install_appimage(
            update, AppImageInstall{.appimage = read_env(context.config, "APPIMAGE"),
                                    .public_key = context.config.public_key,
                                    .before_start = context.config.before_appimage_start,
                                    .after_start = context.config.after_appimage_start});
        auto state = context.shared_state->lock();
        // On success only the quit request is set; the status is left as it was.
        if (installed) state->quit_requested = true;
        else state->update_status = UpdateStatus::Failed{std::move(installed.error())};
        co_return;
    }
    // Without APPIMAGE the package is given to the desktop openers from the configuration.
    auto handed = hand_off_package(update, context.config.public_key, context.config.openers);
    auto state = context.shared_state->lock();
    if (handed) {
        state->update_status = UpdateStatus::Idle{};
        post_toast(*state, "Conclua a instalação na janela que abriu e depois reabra o Brenlow.");
    } else {
        state->update_status = UpdateStatus::Failed{std::move(handed.error())};
    }
}

// A worker without an update configuration ignores InstallUpdate.
boost::asio::awaitable<void> install_update(Worker& worker) {
    if (worker.update_config) co_await install_update(update_context_of(worker));
}

}  // namespace brenlow
