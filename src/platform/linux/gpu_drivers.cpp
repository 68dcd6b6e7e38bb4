#include "platform/linux/gpu_drivers.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace brenlow {
namespace {

// Mesa's hardware drivers by the PCI vendor they drive. Hardware drivers work only through a render node
// of their vendor; any other driver (software, virtual, proprietary) is always left to the loader.
struct HardwareDriver {
    std::uint16_t vendor;
    const char* glob;  // intel_icd and intel_hasvk_icd; radeon_icd; nouveau_icd
};
constexpr HardwareDriver kHardwareDrivers[] = {{0x8086, "*intel*"}, {0x1002, "*radeon*"}, {0x10de, "*nouveau*"}};

// The PCI vendor of the device behind a render node, from sysfs.
std::optional<std::uint16_t> node_vendor(const std::filesystem::path& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    const std::string sys = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev)) + "/device/vendor";
    std::ifstream in(sys);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || *end != '\0' || value > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string absent_hardware_drivers(std::span<const std::optional<std::uint16_t>> vendors) {
    std::string globs;
    for (const auto& vendor : vendors)
        if (!vendor) return {};
    for (const HardwareDriver& driver : kHardwareDrivers) {
        bool present = false;
        for (const auto& vendor : vendors) present = present || *vendor == driver.vendor;
        if (present) continue;
        if (!globs.empty()) globs += ',';
        globs += driver.glob;
    }
    return globs;
}

void skip_absent_gpu_drivers(const std::filesystem::path& dri_dir) {
    for (const char* chosen : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_LOADER_DRIVERS_SELECT", "VK_LOADER_DRIVERS_DISABLE"})
        if (std::getenv(chosen) != nullptr) return;
    std::vector<std::optional<std::uint16_t>> vendors;
    std::error_code error;
    std::filesystem::directory_iterator it(dri_dir, error);
    if (error == std::errc::no_such_file_or_directory) {
        error.clear();  // no graphics devices at all
    } else {
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
            if (it->path().filename().string().starts_with("renderD")) vendors.push_back(node_vendor(it->path()));
    }
    // A folder that could not be read whole may hide nodes: then nothing is disabled.
    if (error) return;
    const std::string globs = absent_hardware_drivers(vendors);
    if (!globs.empty()) ::setenv("VK_LOADER_DRIVERS_DISABLE", globs.c_str(), 0);
}

}  // namespace brenlow
