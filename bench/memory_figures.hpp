#pragma once
// Memory figures of this process for the benchmarks that look for growth: the resident set as the system
// counts it and the bytes the allocator hands out, at the start and at the end, and at the end also the
// resident set once the allocator has given back what it can (so that pages kept on the allocator's free
// lists can be told from memory in use).
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace brenlow::bench {

struct MemoryFigures {
    double rss_mib = 0;   // VmRSS
    double heap_mib = 0;  // the allocator's bytes in use: small blocks and mapped ones
};

// VmRSS of /proc/self/status in MiB; 0 when it cannot be read.
inline double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

inline MemoryFigures memory_figures() {
    const struct mallinfo2 info = ::mallinfo2();
    return MemoryFigures{resident_mib(), static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0)};
}

// Prints the figures at the start and at the end with their differences, then the resident set after
// malloc_trim (which it runs: call it last).
inline void print_growth(const char* what, const MemoryFigures& start, const MemoryFigures& end) {
    std::printf("%s\n", what);
    std::printf("  %-20s %10s %10s %11s\n", "", "start MiB", "end MiB", "growth MiB");
    std::printf("  %-20s %10.2f %10.2f %+11.2f   (target: within 1 MiB)\n", "resident (VmRSS)", start.rss_mib,
                end.rss_mib, end.rss_mib - start.rss_mib);
    std::printf("  %-20s %10.2f %10.2f %+11.2f\n", "allocator, in use", start.heap_mib, end.heap_mib,
                end.heap_mib - start.heap_mib);
    ::malloc_trim(0);
    std::printf("  resident at the end after malloc_trim: %.2f MiB\n", resident_mib());
}

}  // namespace brenlow::bench
