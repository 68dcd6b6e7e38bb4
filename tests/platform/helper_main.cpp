// A helper program for the platform tests: runs one desktop job in a process of its own.
//   brenlow_platform_helper device-key 0|1   prints the device key in hex, or "none"
#include <cstdio>
#include <cstring>
#include <string>

#include "core/device_key.hpp"
#include "platform/linux/keyring.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "device-key") == 0) return device_key_command(std::strcmp(argv[2], "1") == 0);
    std::fprintf(stderr, "usage: brenlow_platform_helper device-key 0|1\n");
    return 2;
}
