# Libraries of the network, desktop and window layers (not needed by the core-only build).
find_package(CURL REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(SDL2 REQUIRED)
find_package(Vulkan REQUIRED)
find_package(OpenGL REQUIRED)
find_package(Freetype REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xfixes)
# The window's own X11 requests (on SDL's connection): the keyboard's groups, withdrawing a minimised window.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xkbcommon)
pkg_check_modules(ATK REQUIRED IMPORTED_TARGET atk atk-bridge-2.0)

# Dear ImGui is a static library whose .pc lists none of its backends' dependencies: link it first.
add_library(brenlow_imgui INTERFACE)
target_link_libraries(brenlow_imgui INTERFACE
  PkgConfig::IMGUI Freetype::Freetype SDL2::SDL2 OpenGL::GL Vulkan::Vulkan ${CMAKE_DL_LIBS})
