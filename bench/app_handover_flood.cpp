// Hands sign-in links to the running Brenlow of a data directory as fast as it answers, from several
// threads, for a while: what later starts of the program do, many times a second. Run it through
// bench/handover_flood.sh, which starts the program and watches its memory.
// Usage: bench_app_handover_flood DATA_DIR [seconds, default 25] [threads, default 8] [link bytes, default 2048]
// Prints "handovers N refused M per_second R".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/instance_guard.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR [seconds] [threads] [link bytes]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 25;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::size_t link_bytes = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 2048;

  std::atomic<long> accepted{0}, refused{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      long n = 0;
      while (std::chrono::steady_clock::now() < end) {
        // Each link differs, as the links of separate e-mails do.
        std::string link = "brenlow://auth-callback?code=" + std::to_string(t) + "-" + std::to_string(n++) + "&pad=";
        if (link.size() < link_bytes) link.append(link_bytes - link.size(), 'x');
        if (brenlow::forward_to_running_instance(dir, link)) {
          ++accepted;
        } else {
          ++refused;
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("handovers %ld refused %ld per_second %.0f\n", accepted.load(), refused.load(), accepted.load() / elapsed);
  return 0;
}
