// A helper program for the platform tests: runs one desktop job in a process of its own.
//   brenlow_platform_helper device-key 0|1   prints the device key in hex, or "none"
//   brenlow_platform_helper tray [ICON.png]  runs the tray thread (with its own image when no ICON is
//                                            given); prints "absent", "shown", "menu <id>", "click"
//                                            and "unavailable" as the handlers are called, then
//                                            "thread <name> gtk yes|no" when the thread ends
//   brenlow_platform_helper tray-without-library ICON.png   the same with no indicator library to open
//   brenlow_platform_helper tray-first-path-taken ICON.png  the same with the first indicator's object path
//                                            already taken on the process's bus connection
//   brenlow_platform_helper child-state      hardens itself as the program starts, then prints what a child
//                                            job finds: "dumpable D core C sigchld default|other"
//   brenlow_platform_helper portal screenshot|color-scheme   hardens itself, asks the portal on the session
//                                            bus (the colour scheme in two cycles of the monitor, on one
//                                            connection), prints "capture PATH", "error TEXT" or
//                                            "color-scheme N" (of the second cycle), then "dumpable D"
//   brenlow_platform_helper memory-readable PID   prints "yes" when a process of the same user without the
//                                            privilege to trace can read the memory of PID, else "no"
#include <dlfcn.h>
#include <gio/gio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/device_key.hpp"
#include "platform/linux/child_job.hpp"
#include "platform/linux/dbus_monitor.hpp"
#include "platform/linux/file_dialog.hpp"
#include "platform/linux/keyring.hpp"
#include "platform/linux/portal.hpp"
#include "platform/linux/portal_relay.hpp"
#include "platform/linux/process_hardening.hpp"
#include "platform/same_user_probe.hpp"
#include "platform/linux/tray.hpp"

namespace {

int device_key_command(bool create) {
    brenlow::install_keyring_device_key_provider();
    const std::optional<brenlow::Key32> key = brenlow::device_key(create);
    if (!key) {
        std::printf("none\n");
        return 0;
    }
    for (auto b : key->span()) std::printf("%02x", b);
    std::printf("\n");
    return 0;
}

// The tray's first indicator exports its item under this path; an indicator the library left half made keeps it.
constexpr const char* first_item_path = "/org/ayatana/NotificationItem/app_brenlow_Brenlow";

// Exports an empty status item under the first indicator's path on the process's shared bus connection, as an
// indicator that lost the library's race and was never released holds it.
bool take_first_item_path() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierItem'><property name='Id' type='s' access='read'/></interface></node>",
        nullptr);
    const guint id = node != nullptr ? g_dbus_connection_register_object(bus, first_item_path, node->interfaces[0], nullptr,
                                                                          nullptr, nullptr, nullptr)
                                     : 0;
    if (node != nullptr) g_dbus_node_info_unref(node);
    return id != 0;  // the connection and the object stay for the life of the process
}

// Without an icon path the tray shows its own image.
int tray_command(const char* icon_path, bool without_library, bool first_path_taken = false) {
    if (first_path_taken && !take_first_item_path()) {
        std::printf("path not taken\n");
        return 1;
    }
    std::vector<std::uint8_t> icon;
    brenlow::TrayStart start;
    if (icon_path != nullptr) {
        std::ifstream in(icon_path, std::ios::binary);
        icon.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        start.icon_png = icon;
    }
    static const char* const missing[] = {"libbrenlow-no-such-indicator.so.1"};
    if (without_library) start.indicator_libraries = missing;
    start.handlers.menu_event = [](std::string_view id) {
        std::printf("menu %.*s\n", static_cast<int>(id.size()), id.data());
        std::fflush(stdout);
    };
    start.handlers.icon_left_click = [] {
        std::printf("click\n");
        std::fflush(stdout);
    };
    start.handlers.absent = [] {
        std::printf("absent\n");
        std::fflush(stdout);
    };
    start.handlers.shown = [] {
        std::printf("shown\n");
        std::fflush(stdout);
    };
    start.handlers.unavailable = [] {
        std::printf("unavailable\n");
        std::fflush(stdout);
    };
    std::thread tray([&] {
        brenlow::tray_thread(std::move(start));
        char name[16] = "";
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Whether GTK got into the process (RTLD_NOLOAD only looks).
        void* gtk = ::dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
        std::printf("thread %s gtk %s\n", name, gtk != nullptr ? "yes" : "no");
        std::fflush(stdout);
    });
    tray.join();
    return 0;
}

int child_state_command() {
    brenlow::harden_process();
    auto answer = brenlow::run_child_job(
        [] {
            rlimit core{};
            ::getrlimit(RLIMIT_CORE, &core);
            struct sigaction sigchld {};
            ::sigaction(SIGCHLD, nullptr, &sigchld);
            return "dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE)) + " core " + std::to_string(core.rlim_cur) +
                   " sigchld " + (sigchld.sa_handler == SIG_DFL ? "default" : "other");
        },
        std::chrono::seconds(10), 256);
    std::printf("%s\n", answer ? answer->c_str() : "failed");
    return 0;
}

// What the file dialog answered, as one line.
std::string dialog_answer(const brenlow::FileDialogResult& result) {
    if (const auto* chosen = std::get_if<brenlow::FileChosen>(&result)) return "chosen " + chosen->path;
    if (std::holds_alternative<brenlow::FileDialogCancelled>(result)) return "cancelled";
    if (std::holds_alternative<brenlow::FileDialogRefused>(result)) return "refused";
    return "unavailable";
}

// A portal call made as the program makes it: hardened first thing, with the portal relay started.
int portal_command(const std::string& kind) {
    brenlow::harden_process();
    if (!brenlow::start_portal_relay()) {
        std::printf("no relay\n");
        return 1;
    }
    if (kind == "save-dialog") {
        const brenlow::FileDialogResult result = brenlow::run_file_dialog(
            {.kind = brenlow::FileDialogKind::Save, .title = "Salvar kit de recuperação",
             .proposed_name = "Kit de recuperação do Brenlow.html"},
            {.zenity_program = ""});
        std::printf("%s\ndumpable %d\n", dialog_answer(result).c_str(), ::prctl(PR_GET_DUMPABLE));
        return 0;
    }
    auto outcome = brenlow::run_on_fresh_runtime<std::string>([&](brenlow::GlibRuntime& runtime) -> std::string {
        if (kind == "screenshot") {
            auto captured = brenlow::capture_screenshot(runtime);
            return captured ? "capture " + *captured : "error " + captured.error();
        }
        brenlow::GObjectRef<GDBusConnection> connection = brenlow::open_bus_connection(std::nullopt);
        if (!connection) return "no bus";
        brenlow::DesktopState state;
        for (int cycle = 0; cycle < 2; ++cycle) {
            state.color_scheme = 0;
            brenlow::run_monitor_cycle(connection.get(), state, std::chrono::seconds(10));
        }
        return "color-scheme " + std::to_string(state.color_scheme.load());
    });
    std::printf("%s\ndumpable %d\n", outcome ? outcome->c_str() : "no runtime", ::prctl(PR_GET_DUMPABLE));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (brenlow::is_portal_relay_start(argc, argv)) return brenlow::run_portal_relay();
    if (argc == 3 && std::strcmp(argv[1], "device-key") == 0) return device_key_command(std::strcmp(argv[2], "1") == 0);
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "tray") == 0) return tray_command(argc == 3 ? argv[2] : nullptr, false);
    if (argc == 3 && std::strcmp(argv[1], "tray-without-library") == 0) return tray_command(argv[2], true);
    if (argc == 3 && std::strcmp(argv[1], "tray-first-path-taken") == 0) return tray_command(argv[2], false, true);
    if (argc == 2 && std::strcmp(argv[1], "child-state") == 0) return child_state_command();
    if (argc == 3 && std::strcmp(argv[1], "portal") == 0) return portal_command(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "memory-readable") == 0) {
        std::printf("%s\n", brenlow::test::memory_readable_by_same_user(std::atoi(argv[2])) ? "yes" : "no");
        return 0;
    }
    std::fprintf(stderr,
                 "usage: brenlow_platform_helper device-key 0|1 | tray [ICON.png] | tray-without-library ICON.png | "
                 "tray-first-path-taken ICON.png | "
                 "child-state | portal screenshot|color-scheme|save-dialog | memory-readable PID\n");
    return 2;
}
