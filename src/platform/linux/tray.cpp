#include "platform/linux/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace brenlow {
namespace {

// The few entry points of the indicator library that the tray calls, looked up by name.
struct IndicatorLibrary {
    using NewWithPath = void* (*)(const char* id, const char* icon_name, int category, const char* icon_theme_path);
    using SetStatus = void (*)(void* indicator, int status);
    using SetMenu = void (*)(void* indicator, GtkMenu* menu);
    static constexpr int category_application_status = 0;
    static constexpr int status_active = 1;

    void* handle = nullptr;
    NewWithPath new_with_path = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
};

bool open_indicator_library(IndicatorLibrary& library) {
    for (const char* name : indicator_library_names) {
        library.handle = ::dlopen(name, RTLD_LAZY);
        if (library.handle != nullptr) break;
    }
    if (library.handle == nullptr) return false;
    library.new_with_path = reinterpret_cast<IndicatorLibrary::NewWithPath>(::dlsym(library.handle, "app_indicator_new_with_path"));
    library.set_status = reinterpret_cast<IndicatorLibrary::SetStatus>(::dlsym(library.handle, "app_indicator_set_status"));
    library.set_menu = reinterpret_cast<IndicatorLibrary::SetMenu>(::dlsym(library.handle, "app_indicator_set_menu"));
    return library.new_with_path != nullptr && library.set_status != nullptr && library.set_menu != nullptr;
}

// The icon as a PNG file of 32 x 32 pixels in a directory of its own, which the indicator reads by name.
std::optional<std::filesystem::path> write_tray_image(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                        gdk_pixbuf_loader_close(loader, &error);
    g_clear_error(&error);
    GdkPixbuf* decoded = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    GdkPixbuf* small = decoded != nullptr ? gdk_pixbuf_scale_simple(decoded, 32, 32, GDK_INTERP_BILINEAR) : nullptr;
    if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (small == nullptr) return std::nullopt;

    gchar* directory = g_dir_make_tmp("brenlow-tray-XXXXXX", &error);
    if (directory == nullptr) {
        g_clear_error(&error);
        g_object_unref(small);
        return std::nullopt;
    }
    const std::filesystem::path file = std::filesystem::path(directory) / "brenlow-tray.png";
    g_free(directory);
    const bool saved = gdk_pixbuf_save(small, file.c_str(), "png", &error, nullptr);
    g_clear_error(&error);
    g_object_unref(small);
    if (!saved) {
        std::error_code ignored;
        std::filesystem::remove_all(file.parent_path(), ignored);
        return std::nullopt;
    }
    return file;
}

struct MenuEntry {
    const TrayHandlers* handlers;
    const char* id;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
    const auto* entry = static_cast<const MenuEntry*>(data);
    if (entry->handlers->menu_event) entry->handlers->menu_event(entry->id);
}

}  // namespace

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
    if (!open_indicator_library(library)) return give_up();

    std::vector<std::string> args = start.args.empty() ? std::vector<std::string>{"brenlow"} : start.args;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    char** argv_pointer = argv.data();
    if (!gtk_init_check(&argc, &argv_pointer)) return give_up();
    // This thread is GTK's from now on: it owns GLib's default context, which the main loop runs.
    g_main_context_acquire(g_main_context_default());

    std::optional<std::filesystem::path> image = write_tray_image(start.icon_png);
    if (!image) return give_up();
    auto remove_image = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(image->parent_path(), ignored);
    };

    static const struct {
        const char* id;
        const char* text;
    } items[] = {{"open", "Abrir o Brenlow"}, {"lock", "Bloquear"}, {nullptr, nullptr}, {"quit", "Sair do Brenlow"}};
    std::vector<std::unique_ptr<MenuEntry>> entries;
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : items) {
        GtkWidget* widget = item.id != nullptr ? gtk_menu_item_new_with_label(item.text) : gtk_separator_menu_item_new();
        if (item.id != nullptr) {
            entries.push_back(std::make_unique<MenuEntry>(MenuEntry{&handlers, item.id}));
            g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), entries.back().get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);

    void* indicator = library.new_with_path("app.brenlow.Brenlow", "brenlow-tray",
                                            IndicatorLibrary::category_application_status,
                                            image->parent_path().c_str());
    if (indicator == nullptr) {
        g_object_unref(menu);
        remove_image();
        return give_up();
    }
    library.set_status(indicator, IndicatorLibrary::status_active);
    library.set_menu(indicator, GTK_MENU(menu));

    gtk_main();

    // Nothing quits the loop today; should it end, the icon leaves the tray with it.
    g_object_unref(G_OBJECT(indicator));
    g_object_unref(menu);
    remove_image();
    give_up();
}

}  // namespace brenlow
