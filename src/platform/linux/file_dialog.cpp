/*
 * Shows an open or save file dialog on a worker thread. It tries the desktop portal's FileChooser
 * over D-Bus first and falls back to running zenity and reading the path it prints. Both routes
 * end in a FileDialogResult built by portal_answer_result or zenity_answer_result, which accept
 * only absolute local paths. FileDialogSlot is the hand-off: start_file_dialog claims it with
 * begin, the worker stores its answer with deliver and then calls wake_ui, and the UI reads the
 * answer once with take.
 */
#include "platform/linux/file_dialog.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "platform/linux/portal.hpp"
#include "platform/linux/spawn.hpp"

namespace brenlow {
namespace {

// zenity prints one path; anything far longer is no answer of its.
constexpr std::size_t max_zenity_output = 64 * 1024;

// The globs of one extension: as given and in capitals, since the dialogs match them case-sensitively.
std::vector<std::string> extension_globs(const std::string& extension) {
    std::vector<std::string> globs = {"*." + extension};
    std::string upper = globs.front();
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Only ASCII letters are raised: "png" gives "*.png" and "*.PNG", while "123" gives just
    // "*.123" because its capitals are the same.
    if (upper != globs.front()) globs.push_back(std::move(upper));
    return globs;
}

// The portal's filter list a(sa(us)): 0 marks a glob, 1 a MIME type.
GVariant* portal_filters(const std::vector<FileFilter>& filters) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
    for (const FileFilter& filter : filters) {
        GVariantBuilder patterns;
        g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
        for (const std::string& extension : filter.extensions) {
            for (const std::string& glob : extension_globs(extension)) {
                g_variant_builder_add(&patterns, "(us)", 0u, glob.c_str());
            }
        }
        for (const std::string& mime : filter.mime_types) g_variant_builder_add(&patterns, "(us)", 1u, mime.c_str());
        // Passing a builder for an array argument ends that builder into the tuple, so each filter
        // starts a fresh one.
        g_variant_builder_add(&list, "(sa(us))", filter.name.c_str(), &patterns);
    }
    return g_variant_builder_end(&list);
}

// zenity's --file-filter separates the name from the globs with '|', so a bar inside the name
// would split it.
std::string without_bars(std::string text) {
    for (char& c : text) {
        if (c == '|') c = '/';
    }
    return text;
}

// Owns one descriptor and closes it at most once; reset lets the parent close its write end early.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

}  // namespace

FileDialogResult portal_answer_result(std::uint32_t code, const std::vector<std::string>& uris) {
    if (code == 1) return FileDialogCancelled{};
    if (code != 0) return FileDialogUnavailable{};
    if (uris.empty()) return FileDialogRefused{};
    std::string_view uri = uris.front();
    if (!starts_with_ascii_nocase(uri, "file://")) return FileDialogRefused{};
    uri.remove_prefix(7);
    // Only this computer's files: an empty authority or "localhost".
    if (starts_with_ascii_nocase(uri, "localhost/")) uri.remove_prefix(9);
    if (!uri.starts_with('/')) return FileDialogRefused{};
    std::string path = percent_decode_bytes(uri);
    // A decoded %00 would cut the path short for the file APIs, so any NUL refuses the answer.
    if (path.find('\0') != std::string::npos) return FileDialogRefused{};
    return FileChosen{std::move(path)};
}

std::vector<std::string> zenity_arguments(const FileDialogRequest& request, const std::string& program) {
    // Each option is its own argv entry, so titles and names reach zenity whole and unquoted.
    std::vector<std::string> args = {program, "--file-selection", "--title=" + request.title};
    if (request.kind == FileDialogKind::Save) {
        args.emplace_back("--save");
        args.emplace_back("--confirm-overwrite");
        if (!request.proposed_name.empty()) args.push_back("--filename=" + request.proposed_name);
    }
    for (const FileFilter& filter : request.filters) {
        // A filter "Backup" with extension "json" gives "--file-filter=Backup | *.json *.JSON";
        // MIME types are not passed to zenity.
        std::string argument = "--file-filter=" + without_bars(filter.name) + " |";
        for (const std::string& extension : filter.extensions) {
            for (const std::string& glob : extension_globs(extension)) argument += " " + glob;
        }
        args.push_back(std::move(argument));
    }
    return args;
}

// Only one trailing newline is removed, and what remains must be an absolute path without a NUL.
FileDialogResult zenity_answer_result(int exit_status, std::string_view output) {
    if (exit_status == 1) return FileDialogCancelled{};
    if (exit_status != 0) return FileDialogUnavailable{};
    if (output.ends_with('\n')) output.remove_suffix(1);
    if (!output.starts_with('/') || output.find('\0') != std::string_view::npos) return FileDialogRefused{};
    return FileChosen{std::string(output)};
}

FileDialogResult portal_file_dialog(GlibRuntime& runtime, const FileDialogRequest& request,
                                    const std::optional<std::string>& bus_address) {
    // Each dialog opens its own connection; failing to connect returns unavailable, which sends
    // run_file_dialog on to zenity.
    GObjectRef<GDBusConnection> connection = open_bus_connection(bus_address);
    if (!connection) return FileDialogUnavailable{};
    const bool save = request.kind == FileDialogKind::Save;
    Result<PortalResponse, PortalRequestError> response = portal_request(
        runtime, connection.get(), "org.freedesktop.portal.FileChooser", save ? "SaveFile" : "OpenFile",
        [&](const std::string& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
            if (save && !request.proposed_name.empty()) {
                g_variant_builder_add(&options, "{sv}", "current_name",
                                      g_variant_new_string(request.proposed_name.c_str()));
            }
            if (!save) g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
            if (!request.filters.empty()) {
                g_variant_builder_add(&options, "{sv}", "filters", portal_filters(request.filters));
            }
            return g_variant_new("(ssa{sv})", request.parent_window.c_str(), request.title.c_str(), &options);
        },
        std::nullopt);
    // Any failure of the request maps to unavailable, which also leads to the zenity fallback.
    if (!response) return FileDialogUnavailable{};
    std::vector<std::string> uris;
    // A missing or mistyped uris entry leaves the list empty, which portal_answer_result refuses
    // even on success.
    if (PortalVariant list{g_variant_lookup_value(response->results.get(), "uris", G_VARIANT_TYPE_STRING_ARRAY)}) {
        gsize count = 0;
        const gchar** values = g_variant_get_strv(list.get(), &count);
        for (gsize i = 0; i < count; ++i) uris.emplace_back(values[i]);
        // g_variant_get_strv copies only the pointer array; the strings belong to list's variant,
        // so they are copied into uris before it is released.
        g_free(values);
    }
    return portal_answer_result(response->code, uris);
}

FileDialogResult zenity_file_dialog(const FileDialogRequest& request, const std::string& program) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return FileDialogUnavailable{};
    Fd read_end(pipe_ends[0]);
    Fd write_end(pipe_ends[1]);
    // The toolkit's warnings are zenity's business, not this program's standard error.
    auto started = spawn_process({.argv = zenity_arguments(request, program),
                                  .search_path = true,
                                  .in = ChildStream::null(),
                                  .out = ChildStream::descriptor(write_end.get()),
                                  .err = ChildStream::null()});
    // The parent's copy of the write end must close before reading, or read would never see end of
    // file after zenity exits.
    write_end.reset();
    if (!started) return FileDialogUnavailable{};
    const pid_t pid = *started;

    std::string output;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The pipe is drained to its end even past the cap, so zenity never blocks on a full pipe;
        // only the first chunks are kept.
        if (output.size() < max_zenity_output) output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return FileDialogUnavailable{};
    }
    // Output that reached the cap cannot be a single path, and a death by signal gives no answer.
    if (!WIFEXITED(status) || output.size() >= max_zenity_output) return FileDialogUnavailable{};
    return zenity_answer_result(WEXITSTATUS(status), output);
}

FileDialogResult run_file_dialog(const FileDialogRequest& request, const FileDialogOptions& options) {
    // The portal runs on its own GLib runtime. A cancel, a refusal or a chosen file is final; only
    // unavailable, or a runtime that yields nothing, falls through to zenity.
    if (options.use_portal) {
        auto outcome = run_on_fresh_runtime<FileDialogResult>(
            [&](GlibRuntime& runtime) { return portal_file_dialog(runtime, request, options.bus_address); });
        if (outcome && !std::holds_alternative<FileDialogUnavailable>(*outcome)) return std::move(*outcome);
    }
    // An empty program name turns the fallback off.
    if (options.zenity_program.empty()) return FileDialogUnavailable{};
    return zenity_file_dialog(request, options.zenity_program);
}

bool FileDialogSlot::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Hands the result out once; later calls get nothing until the next deliver.
std::optional<FileDialogResult> FileDialogSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(result_, std::nullopt);
}

// Fails while a dialog is running, and drops any result not yet taken, so take cannot return an
// answer to an earlier request.
bool FileDialogSlot::begin() {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    running_ = true;
    result_.reset();
    return true;
}

// Clearing running_ and storing the result under one lock means a reader never sees the slot idle
// with the result still missing.
void FileDialogSlot::deliver(FileDialogResult result) {
    std::lock_guard lock(mutex_);
    running_ = false;
    result_ = std::move(result);
}

bool start_file_dialog(const std::shared_ptr<FileDialogSlot>& slot, FileDialogRequest request,
                       std::function<void()> wake_ui, FileDialogOptions options) {
    if (!slot || !slot->begin()) return false;
    // The lambda holds its own copy of the shared slot, so the slot stays alive until the worker
    // has delivered.
    auto body = [slot, request = std::move(request), wake_ui, options = std::move(options)]() {
        FileDialogResult result = FileDialogUnavailable{};
        try {
            result = run_file_dialog(request, options);
        } catch (...) {
            result = FileDialogUnavailable{};
        }
        slot->deliver(std::move(result));
        if (wake_ui) wake_ui();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        slot->deliver(FileDialogUnavailable{});
        if (wake_ui) wake_ui();
    }
    return true;
}

}  // namespace brenlow
