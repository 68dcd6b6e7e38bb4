#pragma once
// Vulkan drivers for graphics hardware that this computer does not have. The Vulkan loader opens every
// installed driver to ask it for devices; Mesa's drivers for Intel and AMD hardware cost about 10 ms and
// 5.5 MiB of memory to open and then find nothing, on a computer without that hardware.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace brenlow {

// The loader's disable list (VK_LOADER_DRIVERS_DISABLE: globs on the drivers' manifest names) for the
// Mesa hardware drivers whose vendor has no render node in `vendors` (the PCI vendor of each node, or
// nullopt when it could not be read, in which case nothing is disabled). Empty: disable nothing.
[[nodiscard]] std::string absent_hardware_drivers(std::span<const std::optional<std::uint16_t>> vendors);

// Sets VK_LOADER_DRIVERS_DISABLE from the render nodes in `dri_dir`, unless the environment already chose
// drivers (VK_ICD_FILENAMES, VK_DRIVER_FILES, VK_LOADER_DRIVERS_SELECT or VK_LOADER_DRIVERS_DISABLE).
// Call while the process has a single thread, before the loader starts.
void skip_absent_gpu_drivers(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace brenlow
