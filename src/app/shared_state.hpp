#pragma once
// The record that the window and the background threads share, behind one mutex, with the screens,
// the sync and update states, the toast and the repaint request that travel with it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/secret.hpp"
#include "core/settings.hpp"
#include "core/uuid.hpp"
#include "core/vault_record.hpp"
#include "core/vault_store.hpp"

namespace brenlow {

// The repaint request: asks the window to draw its next frame now. Callable from any thread, any number
// of times; calls made before the next frame coalesce into it. An empty function does nothing.
using WakeUi = std::function<void()>;

// Which screen the main window shows. `email` is set only for `EmailCode` (the address the code went
// to); comparing two screens compares the e-mail too.
struct Screen {
    enum Kind : std::uint8_t { Busy, SignIn, EmailCode, CreatePassword, Unlock, Codes };

    Kind kind = Busy;
    std::string email;

    Screen() = default;
    // A screen without data (`Screen::Unlock`); use `email_code` for `EmailCode`.
    Screen(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor): screens read as their kind
    // The `EmailCode` screen for this address.
    [[nodiscard]] static Screen email_code(std::string address) {
        Screen s(EmailCode);
        s.email = std::move(address);
        return s;
    }
    friend bool operator==(const Screen&, const Screen&) = default;
};

// The state of synchronisation shown by the status chip; the pending count lives beside it.
enum class SyncStatus : std::uint8_t { Synced, Syncing, Offline, SessionExpired, Error };

// An update as published: what `UpdateStatus::Available` carries.
struct Manifest {
    std::string version;
    std::string url;
    std::string sha256;
    std::string signature;
    std::string notes;  // empty when the manifest has none

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The state of the updater, shown by the settings sheet.
struct UpdateStatus {
    struct Idle {};
    struct Checking {};
    struct UpToDate {};
    struct Available {
        Manifest manifest;
    };
    struct Downloading {};
    // The downloaded package's path is kept by the worker, not here.
    struct Ready {};
    struct Failed {
        std::string error;
    };
    using Value = std::variant<Idle, Checking, UpToDate, Available, Downloading, Ready, Failed>;

    Value value;

    UpdateStatus() = default;
    template <class T>
        requires std::is_constructible_v<Value, T&&>
    UpdateStatus(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    // True when the status is the variant `T` (`status.is<UpdateStatus::Ready>()`).
    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
};

// A transient message at the bottom of the window, with the monotonic instant it was posted.
struct Toast {
    std::string text;
    std::chrono::steady_clock::time_point shown_at;
};

// The shared record. Reach it only through `SharedStateHandle::lock()`; hold the lock for short sections
// without any wait inside (the window's drawing is the one long holder). Lock order: this record, then
// a `VaultStore`, then the pending-copy slot, then the clipboard connection.
struct SharedState {
    Screen screen;                            // the main window's current screen
    std::optional<std::string> message;       // the message line of the onboarding screens
    bool offline = false;                     // the message reports a missing connection (set with it)
    bool busy = false;                        // a worker operation that the screens wait for is running
    std::optional<std::string> account_email; // the signed-in account's e-mail
    bool resign_in = false;                   // a new code was asked for `account_email` after expiry
    Settings settings;                        // the user's settings, as loaded from settings.json
    // The vault in memory (one owner: this record); present from the first vault key on, its key absent
    // while locked.
    std::shared_ptr<Vault> vault;
    std::shared_ptr<VaultStore> store;        // the local store opened for the signed-in account
    std::optional<Uuid> store_user_id;        // the user id `store` was opened for
    std::optional<Key32> fresh_recovery_key;  // a new recovery key not yet confirmed as saved
    SyncStatus sync_status = SyncStatus::Synced;
    std::uint64_t pending_count = 0;          // local changes not yet pushed; written with `sync_status`
    UpdateStatus update_status;
    std::optional<Toast> toast;
    bool show_window_requested = false;       // request: bring the window forward (cleared by the frame)
    // request: make the window invisible, so a screen capture does not show it (cleared by the frame;
    // a show request of the same frame wins)
    bool hide_window_requested = false;
    bool lock_requested = false;              // request: lock the vault (cleared by the frame)
    bool quit_requested = false;              // request: end the program (never cleared)
};

// The record behind its mutex. Shared by reference counting through `SharedStateHandle`.
class GuardedSharedState {
public:
    // The mutex held for as long as this object lives, with access to the record.
    class Locked {
    public:
        explicit Locked(GuardedSharedState& owner) : lock_(owner.mutex_), state_(&owner.state_) {}
        SharedState* operator->() noexcept { return state_; }
        SharedState& operator*() noexcept { return *state_; }

    private:
        std::unique_lock<std::mutex> lock_;
        SharedState* state_;
    };

    explicit GuardedSharedState(SharedState initial) : state_(std::move(initial)) {}

    // Waits for the mutex (plain, not reentrant: never call it while holding the record).
    [[nodiscard]] Locked lock() { return Locked(*this); }

private:
    std::mutex mutex_;
    SharedState state_;
};

using SharedStateHandle = std::shared_ptr<GuardedSharedState>;

// A new shared record with the initial values (screen `Busy`, `Synced`, `Idle`, nothing present, every
// flag false) and the given settings.
[[nodiscard]] SharedStateHandle make_shared_state(Settings settings);

// Replaces the toast with `text`, posted now. The caller holds the lock.
void post_toast(SharedState& state, std::string text);

// Sets one request flag under the lock, releases it, then asks for a repaint:
// `raise_request(handle, &SharedState::show_window_requested, wake_ui)`.
void raise_request(const SharedStateHandle& handle, bool SharedState::*flag, const WakeUi& wake_ui);

}  // namespace brenlow
