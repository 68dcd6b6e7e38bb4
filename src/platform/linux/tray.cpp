#include "platform/linux/tray.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow::assets {
extern const unsigned char tray_brenlow_tray_32[];
extern const std::size_t tray_brenlow_tray_32_size;
}  // namespace brenlow::assets

namespace brenlow {
namespace {

// The few entry points of the indicator library that the tray calls, looked up by name.
struct IndicatorLibrary {
    using NewWithPath = void* (*)(const char* id, const char* icon_name, int category, const char* icon_theme_path);
    using SetStatus = void (*)(void* indicator, int status);
    using SetMenu = void (*)(void* indicator, void* menu);
    static constexpr int category_application_status = 0;
    static constexpr int status_passive = 0;
    static constexpr int status_active = 1;

    void* handle = nullptr;
    NewWithPath new_with_path = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
};

bool open_indicator_library(IndicatorLibrary& library, std::span<const char* const> names) {
    for (const char* name : names) {
        library.handle = ::dlopen(name, RTLD_LAZY);
        if (library.handle != nullptr) break;
    }
    if (library.handle == nullptr) return false;
    library.new_with_path = reinterpret_cast<IndicatorLibrary::NewWithPath>(::dlsym(library.handle, "app_indicator_new_with_path"));
    library.set_status = reinterpret_cast<IndicatorLibrary::SetStatus>(::dlsym(library.handle, "app_indicator_set_status"));
    library.set_menu = reinterpret_cast<IndicatorLibrary::SetMenu>(::dlsym(library.handle, "app_indicator_set_menu"));
    return library.new_with_path != nullptr && library.set_status != nullptr && library.set_menu != nullptr;
}

// The GTK 3 and gdk-pixbuf calls of the tray. Only the tray thread uses GTK, so the program does not link
// it: its tree of dozens of libraries is loaded here, with the indicator library, instead of at start.
struct GtkLibrary {
    gboolean (*init_check)(int* argc, char*** argv) = nullptr;
    void* (*menu_new)() = nullptr;
    void* (*menu_item_new_with_label)(const char* label) = nullptr;
    void* (*separator_menu_item_new)() = nullptr;
    void (*menu_shell_append)(void* shell, void* child) = nullptr;
    void (*widget_show_all)(void* widget) = nullptr;
    void (*main)() = nullptr;
    void* (*pixbuf_loader_new)() = nullptr;
    gboolean (*pixbuf_loader_write)(void* loader, const guchar* data, gsize size, GError** error) = nullptr;
    gboolean (*pixbuf_loader_close)(void* loader, GError** error) = nullptr;
    void* (*pixbuf_loader_get_pixbuf)(void* loader) = nullptr;
    gboolean (*pixbuf_savev)(void* pixbuf, const char* file, const char* type, char** keys, char** values,
                             GError** error) = nullptr;
};

template <class F>
bool look_up(void* handle, F& entry, const char* name) {
    entry = reinterpret_cast<F>(::dlsym(handle, name));
    return entry != nullptr;
}

// GTK as the indicator library loaded it (gdk-pixbuf is found through GTK's own dependencies).
bool open_gtk(GtkLibrary& gtk) {
    void* handle = ::dlopen("libgtk-3.so.0", RTLD_LAZY);
    if (handle == nullptr) return false;
    return look_up(handle, gtk.init_check, "gtk_init_check") && look_up(handle, gtk.menu_new, "gtk_menu_new") &&
           look_up(handle, gtk.menu_item_new_with_label, "gtk_menu_item_new_with_label") &&
           look_up(handle, gtk.separator_menu_item_new, "gtk_separator_menu_item_new") &&
           look_up(handle, gtk.menu_shell_append, "gtk_menu_shell_append") &&
           look_up(handle, gtk.widget_show_all, "gtk_widget_show_all") && look_up(handle, gtk.main, "gtk_main") &&
           look_up(handle, gtk.pixbuf_loader_new, "gdk_pixbuf_loader_new") &&
           look_up(handle, gtk.pixbuf_loader_write, "gdk_pixbuf_loader_write") &&
           look_up(handle, gtk.pixbuf_loader_close, "gdk_pixbuf_loader_close") &&
           look_up(handle, gtk.pixbuf_loader_get_pixbuf, "gdk_pixbuf_loader_get_pixbuf") &&
           look_up(handle, gtk.pixbuf_savev, "gdk_pixbuf_savev");
}

// A directory of this user's own named `name` under `parent`, made when missing. None when it cannot be
// made or what is there is not a directory of this user closed to others (a link or another user's directory
// planted under that name in a shared folder is refused, never followed).
std::optional<std::filesystem::path> own_directory(const std::filesystem::path& parent, const std::string& name) {
    const std::filesystem::path directory = parent / name;
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 0077) != 0) {
        return std::nullopt;
    }
    return directory;
}

// The directory of the tray's image: in the user's runtime directory (XDG_RUNTIME_DIR; GLib falls back to
// the cache directory), named after the icon's bytes. Every start with the same icon uses the same file,
// so nothing piles up however the program ends (a directory per start in /tmp was left behind by every
// run, since the process ends without returning from GTK's loop); the runtime directory is the user's
// own, in memory, and emptied at logout. A session whose XDG_RUNTIME_DIR names no directory (a container,
// a `su` shell) gets one directory of this user's in the temporary folder, also named after the icon and
// the user, instead of no icon at all. None when neither can be made.
std::optional<std::filesystem::path> tray_image_directory(std::span<const std::uint8_t> icon_png) {
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, icon_png.data(), icon_png.size());
    if (digest == nullptr) return std::nullopt;
    const std::string name = "brenlow-tray-" + std::string(digest, 16);
    g_free(digest);
    if (auto directory = own_directory(g_get_user_runtime_dir(), name)) return directory;
    return own_directory(g_get_tmp_dir(), name + "-" + std::to_string(::geteuid()));
}

// The tray image, decoded, as a PNG file which the indicator and the tray host read by name. Written
// under a name of this process's own and renamed into place, so that a start beside a running instance
// never shows it half a file. The sticky bit keeps a cleaner of the runtime directory away from it.
std::optional<std::filesystem::path> write_tray_image(const GtkLibrary& gtk, std::span<const std::uint8_t> png) {
    void* loader = gtk.pixbuf_loader_new();
    GError* error = nullptr;
    const bool loaded = gtk.pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                        gtk.pixbuf_loader_close(loader, &error);
    g_clear_error(&error);
    void* decoded = loaded ? gtk.pixbuf_loader_get_pixbuf(loader) : nullptr;
    void* small = decoded != nullptr ? g_object_ref(decoded) : nullptr;
    if (!loaded) gtk.pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (small == nullptr) return std::nullopt;

    const std::optional<std::filesystem::path> directory = tray_image_directory(png);
    if (!directory) {
        g_object_unref(small);
        return std::nullopt;
    }
    const std::filesystem::path file = *directory / "brenlow-tray.png";
    const std::filesystem::path written = *directory / (".brenlow-tray.png." + std::to_string(::getpid()));
    const bool saved = gtk.pixbuf_savev(small, written.c_str(), "png", nullptr, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(small);
    if (saved) (void)::chmod(written.c_str(), S_ISVTX | 0600);
    if (!saved || ::rename(written.c_str(), file.c_str()) != 0) {
        ::unlink(written.c_str());
        return std::nullopt;
    }
    return file;
}

struct MenuEntry {
    const TrayHandlers* handlers;
    const char* id;
};

void on_item_activated(void*, gpointer data) {
    const auto* entry = static_cast<const MenuEntry*>(data);
    if (entry->handlers->menu_event) entry->handlers->menu_event(entry->id);
}

// The items of the tray's menu, in their order (an id of none is a separator).
struct MenuItem {
    const char* id;
    const char* text;
};
constexpr MenuItem menu_items[] = {
    {"open", "Abrir o Brenlow"}, {"lock", "Bloquear"}, {nullptr, nullptr}, {"quit", "Sair do Brenlow"}};

// The indicator with its menu. An indicator that has not registered with the tray host a few seconds after it
// was made, while the host is on the bus and does not list it, is made again (a few times at most): the library
// can lose the race described in tray_thread and then never registers. Such an indicator is never released
// either (the library keeps a reference for a call it never made), and it keeps its object path on the bus,
// which the library derives from the indicator's id: an indicator made again under the same id cannot export
// its objects and never registers. Each indicator made again therefore has an id (and a path) of its own and a
// menu of its own, and the one it replaces is set passive first, so that it shows no second icon should it
// register after all.
struct TrayIcon {
    static constexpr guint check_seconds = 2;
    static constexpr int max_remakes = 3;
    static constexpr int max_checks = 30;

    const IndicatorLibrary* library;
    const GtkLibrary* gtk;
    const TrayHandlers* handlers;
    std::vector<std::unique_ptr<MenuEntry>>* entries;
    std::filesystem::path image_dir;
    GDBusConnection* bus;
    void* indicator = nullptr;
    void* menu = nullptr;
    bool registered = false;
    int remakes = 0;
    int checks = 0;

    // The menu of one indicator; its entries are the tray's, shared by every menu made.
    void* make_menu() {
        void* made = gtk->menu_new();
        g_object_ref_sink(made);
        std::size_t entry = 0;
        for (const MenuItem& item : menu_items) {
            void* widget = item.id != nullptr ? gtk->menu_item_new_with_label(item.text) : gtk->separator_menu_item_new();
            if (item.id != nullptr) {
                if (entry == entries->size()) entries->push_back(std::make_unique<MenuEntry>(MenuEntry{handlers, item.id}));
                g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), (*entries)[entry++].get());
            }
            gtk->menu_shell_append(made, widget);
        }
        gtk->widget_show_all(made);
        return made;
    }

    bool create() {
        registered = false;
        // The first indicator has the program's id; one made again has that id with its number.
        const std::string id = remakes == 0 ? "app.brenlow.Brenlow" : "app.brenlow.Brenlow-" + std::to_string(remakes);
        indicator = library->new_with_path(id.c_str(), "brenlow-tray", IndicatorLibrary::category_application_status,
                                           image_dir.c_str());
        if (indicator == nullptr) return false;
        menu = make_menu();
        g_signal_connect(indicator, "connection-changed", G_CALLBACK(&TrayIcon::on_connection), this);
        library->set_status(indicator, IndicatorLibrary::status_active);
        library->set_menu(indicator, menu);
        return true;
    }

    // Lets go of the current indicator and its menu (the library may keep either alive).
    void drop_indicator() {
        if (indicator != nullptr) {
            g_signal_handlers_disconnect_by_data(indicator, this);
            library->set_status(indicator, IndicatorLibrary::status_passive);
            g_object_unref(G_OBJECT(indicator));
        }
        indicator = nullptr;
        if (menu != nullptr) g_object_unref(menu);
        menu = nullptr;
    }

    void release() {
        drop_indicator();
        if (bus != nullptr) g_object_unref(bus);
        bus = nullptr;
    }

    // What the tray host says of this program's icon, asked over the process's shared connection (the one
    // the indicator registers on).
    enum class HostSays { absent, listed, not_listed, busy };
    [[nodiscard]] HostSays host_says() const {
        if (bus == nullptr) return HostSays::absent;
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
            nullptr, nullptr);
        if (owned == nullptr) return HostSays::absent;
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
        if (has == FALSE) return HostSays::absent;
        // A host answers calls in turn: one still busy with the icon's registration answers this after it
        // (or not within the second), and then lists the icon.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply == nullptr) return HostSays::busy;
        GVariant* items = nullptr;
        g_variant_get(reply, "(v)", &items);
        g_variant_unref(reply);
        // Hosts name an item by its sender's unique name, followed by its object path when it gave one.
        const std::string own = g_dbus_connection_get_unique_name(bus);
        bool listed = false;
        if (g_variant_is_of_type(items, G_VARIANT_TYPE("as"))) {
            GVariantIter iter;
            g_variant_iter_init(&iter, items);
            const gchar* item = nullptr;
            while (!listed && g_variant_iter_next(&iter, "&s", &item)) {
                const std::string_view name(item);
                listed = name == own || (name.starts_with(own) && name.substr(own.size()).starts_with('/'));
            }
        }
        g_variant_unref(items);
        return listed ? HostSays::listed : HostSays::not_listed;
    }

    static void on_connection(void*, gboolean connected, gpointer data) {
        auto* icon = static_cast<TrayIcon*>(data);
        const bool now = connected != FALSE;
        if (now == icon->registered) return;
        icon->registered = now;
        if (icon->handlers->registered) icon->handlers->registered(now);
    }

    static gboolean check(gpointer data) {
        auto* icon = static_cast<TrayIcon*>(data);
        if (icon->registered || icon->remakes >= max_remakes || ++icon->checks > max_checks) return G_SOURCE_REMOVE;
        switch (icon->host_says()) {
            // No tray host: the library registers when one appears, with its connection long made by then.
            case HostSays::absent: return G_SOURCE_REMOVE;
            // The registration reached the host (its answer is on the way) or may still be with it: remaking
            // the icon would drop it and start again, and closing the window would meanwhile end the program.
            case HostSays::listed:
            case HostSays::busy: return G_SOURCE_CONTINUE;
            case HostSays::not_listed: break;
        }
        icon->drop_indicator();
        ++icon->remakes;
        if (!icon->create()) return G_SOURCE_REMOVE;
        return G_SOURCE_CONTINUE;
    }
};

}  // namespace

std::span<const std::uint8_t> tray_image() {
    return {assets::tray_brenlow_tray_32, assets::tray_brenlow_tray_32_size};
}

bool indicator_library_present() {
    for (const char* name : indicator_library_names) {
        if (void* handle = ::dlopen(name, RTLD_LAZY)) {
            ::dlclose(handle);
            return true;
        }
    }
    return false;
}

void tray_thread(TrayStart start) {
    // Lives as long as the thread: the menu's callbacks point into it.
    const TrayHandlers handlers = std::move(start.handlers);
    auto give_up = [&] {
        if (handlers.unavailable) handlers.unavailable();
    };

    IndicatorLibrary library;
    const bool opened = open_indicator_library(library, start.indicator_libraries);
    if (library.handle == nullptr) {  // no indicator library on this desktop
        if (handlers.absent) handlers.absent();
        return;
    }
    pthread_setname_np(pthread_self(), "brenlow-tray");
    if (!opened) return give_up();
    GtkLibrary gtk;
    if (!open_gtk(gtk)) return give_up();

    std::vector<std::string> args = start.args.empty() ? std::vector<std::string>{"brenlow"} : start.args;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    char** argv_pointer = argv.data();
    if (!gtk.init_check(&argc, &argv_pointer)) return give_up();
    // This thread is GTK's from now on: it owns GLib's default context, which the main loop runs.
    g_main_context_acquire(g_main_context_default());

    // Left in place at the end: it is the same file at every start of the same icon.
    std::optional<std::filesystem::path> image = write_tray_image(gtk, start.icon_png);
    if (!image) return give_up();

    std::vector<std::unique_ptr<MenuEntry>> entries;
    // The indicator library reaches the session bus twice, asynchronously: for its own objects and to watch
    // the tray host's name. When the host is reported before its own connection is ready, it calls the host
    // with no connection and never registers the icon. Making the process's shared connection first makes
    // that less likely (on a busy machine it still happens in a few starts out of a hundred); the icon's
    // check below then makes another.
    TrayIcon icon{&library, &gtk, &handlers, &entries, image->parent_path(),
                  g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
    if (!icon.create()) {
        icon.release();
        return give_up();
    }
    g_timeout_add_seconds(TrayIcon::check_seconds, &TrayIcon::check, &icon);
    if (handlers.shown) handlers.shown();

    gtk.main();

    // Nothing quits the loop today; should it end, the icon leaves the tray with it.
    icon.release();
    give_up();
}

}  // namespace brenlow
