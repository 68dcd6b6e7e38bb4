// A stand-in for the programs the program starts (zenity, xdg-open, wl-copy, wl-paste, the desktop-entry
// tools, a freshly installed AppImage), put in their place under their names. It records what it was
// started with, then answers just enough for its caller to carry on, and exits with status 0.
//
// The record is written to $BRENLOW_SPAWN_RECORDS/<name>.<pid>, <name> being the last part of argv[0]
// (it appears whole, by a rename), one line each:
//   fd N TARGET        every open descriptor but the one reading the listing; TARGET is what
//                      /proc/self/fd/N links to ("pipe:[123]", "socket:[456]", "/dev/null", ...)
//   SigIgn: HEX        the lines of /proc/self/status: ignored and blocked signals
//   SigBlk: HEX
// Answers: zenity prints a chosen path, wl-paste prints "image/png" for --list-types and a few bytes
// otherwise, wl-copy reads its standard input to the end.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string descriptor_lines() {
    std::string lines;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return "error listing descriptors\n";
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        lines += "fd " + std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    }
    ::closedir(listing);
    return lines;
}

std::string signal_lines() {
    std::string lines;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) lines += line + "\n";
    }
    return lines;
}

void answer(const std::string& name, int argc, char** argv) {
    if (name == "zenity") {
        std::fputs("/tmp/brenlow-chosen.png\n", stdout);
    } else if (name == "wl-paste") {
        bool list_types = false;
        for (int i = 1; i < argc; ++i) list_types = list_types || std::strcmp(argv[i], "--list-types") == 0;
        std::fputs(list_types ? "image/png\n" : "ok", stdout);
    } else if (name == "wl-copy") {
        char buffer[4096];
        while (::read(0, buffer, sizeof buffer) > 0) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Taken first: anything the program opens itself would be in the listing.
    const std::string record = descriptor_lines() + signal_lines();
    const std::string path = argv[0];
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (const char* dir = std::getenv("BRENLOW_SPAWN_RECORDS")) {
        const std::string base = std::string(dir) + "/" + name + "." + std::to_string(::getpid());
        std::ofstream(base + ".tmp") << record;
        std::rename((base + ".tmp").c_str(), base.c_str());
    }
    answer(name, argc, argv);
    return 0;
}
