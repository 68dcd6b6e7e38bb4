#include "platform/linux/tray.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "core/import/image_decode.hpp"
#include "platform/bus_fixture.hpp"
#include "ui/xvfb.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;

fs::path make_icon(const test::TempDir& dir) {
    const fs::path icon = dir.path() / "icon.png";
    test::ChildProcess convert({"/usr/bin/convert", "-size", "256x256", "xc:#3355ff", "PNG32:" + icon.string()},
                               test::environment_with({}));
    convert.finish();
    return icon;
}

TEST(Tray, IndicatorLibraryIsFound) { EXPECT_TRUE(indicator_library_present()); }

TEST(Tray, NoDisplayClearsTheTrayAndEndsTheThread) {
    test::TempDir dir;
    test::PrivateBus bus;
    test::ChildProcess helper({test::helper_program(), "tray", make_icon(dir).string()},
                              bus.env({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
    const auto [output, status] = helper.finish();
    EXPECT_EQ(output, "unavailable\nthread brenlow-tray gtk yes\n");
    EXPECT_EQ(status, 0);
}

// Without an indicator library the thread reports it and ends at once: GTK is never loaded and the thread
// does not take the tray's name.
TEST(Tray, WithoutAnIndicatorLibraryTheThreadEndsQuietly) {
    test::TempDir dir;
    test::PrivateBus bus;
    test::ChildProcess helper({test::helper_program(), "tray-without-library", make_icon(dir).string()}, bus.env());
    const auto [output, status] = helper.finish();
    EXPECT_TRUE(output.starts_with("absent\nthread ")) << output;
    EXPECT_TRUE(output.ends_with(" gtk no\n")) << output;
    EXPECT_EQ(output.find("brenlow-tray"), std::string::npos) << output;
    EXPECT_EQ(status, 0);
}

// The tray thread run by the helper program (`mode`, with a made icon when `icon` is set) on an X server and a
// session bus of its own, with a fake tray host (started with `host_args`) and a runtime directory of its own.
struct TrayWithHost {
    TrayWithHost(const std::string& mode, bool icon, std::vector<std::string> host_args = {})
        : host(bus, "fake_watcher.py", std::move(host_args)) {
        std::vector<std::string> args = {test::helper_program(), mode};
        if (icon) args.push_back(make_icon(dir).string());
        helper = test::ChildProcess(args, bus.env({{"DISPLAY", xvfb.display()}, {"WAYLAND_DISPLAY", std::nullopt},
                                                   {"NO_AT_BRIDGE", "1"}, {"XDG_RUNTIME_DIR", dir.path().string()}}));
    }
    [[nodiscard]] bool ready() const { return !xvfb.display().empty() && host.ready(); }

    test::TempDir dir;
    test::Xvfb xvfb;
    test::PrivateBus bus;
    test::FakeService host;
    test::ChildProcess helper;
};

// An icon that did not register with a tray host that is on the bus is made again (the indicator library can
// lose a race between its own bus connection and the host's name and then never registers by itself).
TEST(Tray, AnIconTheHostDidNotTakeIsMadeAgain) {
    TrayWithHost tray("tray", true, {"refuse-first"});
    ASSERT_TRUE(tray.ready());
    test::FakeService& watcher = tray.host;
    const std::optional<std::string> first = watcher.read_line();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->starts_with("refused ")) << *first;
    const std::optional<std::string> second = watcher.read_line();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->starts_with("registered ")) << *second;
}

// The item a fake tray host's line "registered <sender> <service or path>" names: its sender and object path
// (an item that gave a service name is at the standard path). None for any other line.
struct RegisteredItem {
    std::string sender;
    std::string path;
};
std::optional<RegisteredItem> registered_item(const std::optional<std::string>& line) {
    if (!line) return std::nullopt;
    std::istringstream words(*line);
    std::string word, sender, service;
    words >> word >> sender >> service;
    if (word != "registered") return std::nullopt;
    return RegisteredItem{sender, service.starts_with("/") ? service : "/StatusNotifierItem"};
}

// The menu as the tray host sees it over the bus: item ids by label.
std::map<std::string, gint32> menu_ids(const std::string& address, const std::string& sender, const std::string& menu) {
    std::map<std::string, gint32> ids;
    GVariant* layout = test::call_on_bus(address, sender.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                         G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (layout == nullptr) return ids;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* properties = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
        const gchar* label = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &label)) ids[label] = id;
        g_variant_unref(properties);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return ids;
}

// A text property of the tray item, as the tray host reads it over the bus; empty when it cannot be read.
std::string item_property(const std::string& address, const std::string& sender, const std::string& path,
                          const char* name) {
    GVariant* reply = test::call_on_bus(address, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return {};
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::string value = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)
                            ? g_variant_get_string(boxed, nullptr)
                            : "";
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
}

// An indicator that lost the library's race keeps its object path and never registers; the indicator made in
// its place has a path of its own, registers, and answers the host with its item and its menu.
TEST(Tray, AnIconMadeAgainWhileTheFirstKeepsItsPathRegistersUnderAPathOfItsOwn) {
    TrayWithHost tray("tray-first-path-taken", true);
    ASSERT_TRUE(tray.ready());
    const test::PrivateBus& bus = tray.bus;
    const std::optional<RegisteredItem> item = registered_item(tray.host.read_line());
    ASSERT_TRUE(item.has_value()) << "no registration";
    const auto& [sender, path] = *item;
    EXPECT_NE(path, "/org/ayatana/NotificationItem/app_brenlow_Brenlow");
    EXPECT_EQ(item_property(bus.address(), sender, path, "Status"), "Active");
    const std::string menu = item_property(bus.address(), sender, path, "Menu");
    EXPECT_EQ(menu_ids(bus.address(), sender, menu).size(), 3u) << menu;
}

// The icon the tray host is pointed at is the program's tray image, 32 x 32 pixels as drawn, not scaled.
TEST(Tray, TheHostIsShownTheTrayImageAsItIs) {
    TrayWithHost tray("tray", false);
    ASSERT_TRUE(tray.ready());
    const test::PrivateBus& bus = tray.bus;
    const std::optional<RegisteredItem> item = registered_item(tray.host.read_line());
    ASSERT_TRUE(item.has_value()) << "no registration";
    const auto& [sender, item_path] = *item;
    const fs::path shown = fs::path(item_property(bus.address(), sender, item_path, "IconThemePath")) /
                           (item_property(bus.address(), sender, item_path, "IconName") + ".png");

    const auto published = read_image_bytes(shown);
    ASSERT_TRUE(published.has_value()) << shown;
    const auto image = decode_image(*published);
    const auto embedded = decode_image(tray_image());
    ASSERT_TRUE(image.has_value());
    ASSERT_TRUE(embedded.has_value());
    EXPECT_EQ(embedded->width, 32u);
    EXPECT_EQ(embedded->height, 32u);
    EXPECT_EQ(image->width, embedded->width);
    EXPECT_EQ(image->height, embedded->height);
    EXPECT_TRUE(image->pixels == embedded->pixels) << "the pixels drawn for the tray, unchanged";
}

TEST(Tray, ItemRegistersWithTheWatcherAndItsMenuReportsEachChoice) {
    TrayWithHost tray("tray", true);
    ASSERT_TRUE(tray.ready());
    const test::PrivateBus& bus = tray.bus;
    test::ChildProcess& helper = tray.helper;

    const std::optional<RegisteredItem> item = registered_item(tray.host.read_line());
    ASSERT_TRUE(item.has_value()) << "no registration";
    const auto& [sender, item_path] = *item;

    GVariant* menu_property = test::call_on_bus(bus.address(), sender.c_str(), item_path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                G_VARIANT_TYPE("(v)"));
    ASSERT_NE(menu_property, nullptr);
    GVariant* boxed = nullptr;
    g_variant_get(menu_property, "(v)", &boxed);
    const std::string menu_path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu_property);

    const std::map<std::string, gint32> ids = menu_ids(bus.address(), sender, menu_path);
    ASSERT_EQ(ids.size(), 3u);
    for (const char* label : {"Abrir o Brenlow", "Bloquear", "Sair do Brenlow"}) {
        ASSERT_TRUE(ids.contains(label)) << label;
        GVariant* reply = test::call_on_bus(bus.address(), sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                            "Event",
                                            g_variant_new("(isvu)", ids.at(label), "clicked", g_variant_new_int32(0), 0u));
        if (reply != nullptr) g_variant_unref(reply);
    }
    EXPECT_EQ(helper.read_line(), std::optional<std::string>("shown"));
    std::vector<std::string> events;
    for (int i = 0; i < 3; ++i) {
        if (auto line = helper.read_line()) events.push_back(*line);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"menu open", "menu lock", "menu quit"}));
}

}  // namespace
}  // namespace brenlow
