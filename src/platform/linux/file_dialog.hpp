#pragma once
// Native file dialogs: the desktop portal's FileChooser (OpenFile, SaveFile), with zenity as the fallback.
// A dialog blocks the thread that runs it for as long as the user keeps it open, so the window runs it on
// a thread of its own and picks the answer up from a FileDialogSlot.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/linux/runtime.hpp"

namespace brenlow {

// One file-type filter: its name as the user reads it, the extensions it admits (without the dot,
// matched as "*.ext") and, for the portal, MIME types it admits as well.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    std::vector<std::string> mime_types;
};

enum class FileDialogKind { Open, Save };

// What the dialog asks. `proposed_name` is the file name a save dialog starts with (ignored for Open).
// `parent_window` is the portal's parent-window identifier ("x11:<hex id>"), empty when unknown.
struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::Open;
    std::string title;
    std::string proposed_name;
    std::vector<FileFilter> filters;
    std::string parent_window;
};

// The user chose a file: its absolute local path (for Save it may not exist yet).
struct FileChosen {
    std::string path;
    friend bool operator==(const FileChosen&, const FileChosen&) = default;
};
// The user closed the dialog without choosing.
struct FileDialogCancelled {
    friend bool operator==(const FileDialogCancelled&, const FileDialogCancelled&) = default;
};
// No dialog could be shown at all (no portal with a file chooser, no zenity, a dialog that failed).
struct FileDialogUnavailable {
    friend bool operator==(const FileDialogUnavailable&, const FileDialogUnavailable&) = default;
};
// The dialog answered with something that is no local file (another URI scheme, a relative path):
// callers report it as their own failure to read or write the file.
struct FileDialogRefused {
    friend bool operator==(const FileDialogRefused&, const FileDialogRefused&) = default;
};
using FileDialogResult = std::variant<FileChosen, FileDialogCancelled, FileDialogUnavailable, FileDialogRefused>;

// Where the dialogs are looked for. The defaults are the program's.
struct FileDialogOptions {
    std::optional<std::string> bus_address;  // none: the session bus
    bool use_portal = true;
    std::string zenity_program = "zenity";    // looked up on PATH; empty: no fallback
};

// The portal's answer as a result: code 0 with a "file://" URI gives its decoded path, code 1 Cancelled,
// any other code Unavailable; a missing, empty or non-file URI, or a path that is not absolute, Refused.
[[nodiscard]] FileDialogResult portal_answer_result(std::uint32_t code, const std::vector<std::string>& uris);

// The fixed argument vector of the zenity fallback (program first; no shell ever reads it).
[[nodiscard]] std::vector<std::string> zenity_arguments(const FileDialogRequest& request, const std::string& program);

// zenity's answer as a result: exit status 0 gives the printed path (one trailing line feed removed),
// Refused when it is empty or not absolute; status 1 Cancelled; anything else Unavailable.
[[nodiscard]] FileDialogResult zenity_answer_result(int exit_status, std::string_view output);

// Asks the portal on the given runtime and waits for the user (no time limit; a portal that leaves the
// bus ends the wait as Unavailable). Only the connection that owns org.freedesktop.portal.Desktop may
// answer. Unavailable without a bus, without a portal, or when the portal refuses the call.
[[nodiscard]] FileDialogResult portal_file_dialog(GlibRuntime& runtime, const FileDialogRequest& request,
                                                  const std::optional<std::string>& bus_address);

// Runs zenity with zenity_arguments and waits for it; Unavailable when it cannot be started.
[[nodiscard]] FileDialogResult zenity_file_dialog(const FileDialogRequest& request, const std::string& program);

// The portal first, then zenity when the portal is unavailable. Blocks until the user answers; never
// call it on the GUI thread.
[[nodiscard]] FileDialogResult run_file_dialog(const FileDialogRequest& request, const FileDialogOptions& options = {});

// The hand-over between a dialog thread and the window: one dialog at a time per slot.
class FileDialogSlot {
public:
    // A dialog of this slot is open.
    [[nodiscard]] bool running() const;
    // The answer of the finished dialog, once; nothing while it runs or after it was taken.
    [[nodiscard]] std::optional<FileDialogResult> take();

    // Used by start_file_dialog and its thread.
    bool begin();
    void deliver(FileDialogResult result);

private:
    mutable std::mutex mutex_;
    bool running_ = false;
    std::optional<FileDialogResult> result_;
};

// Starts run_file_dialog on a detached thread that delivers the answer to `slot` and then calls
// `wake_ui`. False (and nothing started) while the slot's previous dialog is still open; a thread that
// cannot be started delivers Unavailable at once.
bool start_file_dialog(const std::shared_ptr<FileDialogSlot>& slot, FileDialogRequest request,
                       std::function<void()> wake_ui, FileDialogOptions options = {});

}  // namespace brenlow
