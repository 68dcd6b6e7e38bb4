// Mesa's hardware Vulkan drivers are left out only for vendors with no render node, and never when a
// node's vendor is unknown or the person chose drivers.
#include "platform/linux/gpu_drivers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/temp_dir.hpp"

namespace brenlow {
namespace {

using Vendors = std::vector<std::optional<std::uint16_t>>;

TEST(AbsentHardwareDrivers, DisablesTheDriversOfVendorsWithoutARenderNode) {
    struct Row {
        Vendors vendors;
        const char* globs;
    };
    const Row rows[] = {
        {{}, "*intel*,*radeon*,*nouveau*"},
        {{0x8086}, "*radeon*,*nouveau*"},
        {{0x1002, 0x8086}, "*nouveau*"},
        {{0x10de}, "*intel*,*radeon*"},
        {{0x1af4}, "*intel*,*radeon*,*nouveau*"},  // a virtual GPU: its own driver is never listed
        {{0x8086, std::nullopt}, ""},              // an unreadable node may be any vendor
    };
    for (const Row& row : rows) EXPECT_EQ(absent_hardware_drivers(row.vendors), row.globs);
}

// Every variable that chooses drivers starts unset, and comes back as it was.
class SkipAbsentGpuDrivers : public ::testing::Test {
protected:
    static constexpr const char* kNames[] = {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_LOADER_DRIVERS_SELECT",
                                             "VK_LOADER_DRIVERS_DISABLE"};
    test::ScopedEnv icd_{kNames[0], std::nullopt};
    test::ScopedEnv driver_files_{kNames[1], std::nullopt};
    test::ScopedEnv select_{kNames[2], std::nullopt};
    test::ScopedEnv disable_{kNames[3], std::nullopt};
};

TEST_F(SkipAbsentGpuDrivers, WithoutRenderNodesEveryHardwareDriverIsSkipped) {
    test::TempDir dir;
    skip_absent_gpu_drivers(dir.path() / "dri");  // no such folder: no graphics devices
    ASSERT_NE(std::getenv("VK_LOADER_DRIVERS_DISABLE"), nullptr);
    EXPECT_STREQ(std::getenv("VK_LOADER_DRIVERS_DISABLE"), "*intel*,*radeon*,*nouveau*");
}

TEST_F(SkipAbsentGpuDrivers, ARenderNodeOfUnknownVendorDisablesNothing) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "dri");
    { std::ofstream(dir.path() / "dri" / "renderD128") << ""; }  // not a device: its vendor is unknown
    skip_absent_gpu_drivers(dir.path() / "dri");
    EXPECT_EQ(std::getenv("VK_LOADER_DRIVERS_DISABLE"), nullptr);
}

TEST_F(SkipAbsentGpuDrivers, DriversChosenInTheEnvironmentAreKept) {
    test::TempDir dir;
    for (const char* name : kNames) {
        ::setenv(name, "chosen", 1);
        skip_absent_gpu_drivers(dir.path() / "dri");
        EXPECT_STREQ(std::getenv("VK_LOADER_DRIVERS_DISABLE"), name == std::string("VK_LOADER_DRIVERS_DISABLE") ? "chosen" : nullptr)
            << name;
        ::unsetenv(name);
    }
}

}  // namespace
}  // namespace brenlow
