#include "support/released_block.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

namespace brenlow::test {
namespace {

// Set before `watched` is published and read only after it was seen, so the release needs no lock.
char watched_text[256];
std::size_t watched_text_size = 0;
std::size_t watched_size = 0;
std::atomic<const void*> watched{nullptr};
std::atomic<bool> was_released{false};
std::atomic<bool> was_holding{false};

// The pieces searched for in every released block, while a ReleasedPiecesWatch lives.
std::atomic<const SecretPieces*> watched_pieces{nullptr};
std::atomic<std::size_t> blocks_with_pieces{0};

void check_pieces(void* block) noexcept {
  const SecretPieces* pieces = watched_pieces.load(std::memory_order_acquire);
  if (block == nullptr || pieces == nullptr) return;
  if (pieces->found_in(block, ::malloc_usable_size(block))) blocks_with_pieces.fetch_add(1);
}

void check(void* block) noexcept {
  check_pieces(block);
  if (block == nullptr || watched.load(std::memory_order_acquire) != block) return;
  const void* expected = block;
  if (!watched.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return;
  was_holding.store(::memmem(block, watched_size, watched_text, watched_text_size) != nullptr);
  was_released.store(true, std::memory_order_release);
}

}  // namespace

ReleasedBlockWatch::ReleasedBlockWatch(const void* block, std::size_t size, std::string_view text) {
  watched_text_size = std::min(text.size(), sizeof watched_text);
  std::memcpy(watched_text, text.data(), watched_text_size);
  watched_size = size;
  was_released.store(false);
  was_holding.store(false);
  watched.store(block, std::memory_order_release);
}

ReleasedBlockWatch::~ReleasedBlockWatch() { watched.store(nullptr, std::memory_order_release); }

bool ReleasedBlockWatch::released() const { return was_released.load(std::memory_order_acquire); }

bool ReleasedBlockWatch::held_text() const { return was_holding.load(); }

SecretPieces::SecretPieces(const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    std::vector<unsigned char> inverted(std::min<std::size_t>(piece.size(), 255));
    for (std::size_t i = 0; i < inverted.size(); ++i) inverted[i] = static_cast<unsigned char>(~piece[i]);
    inverted_.push_back(std::move(inverted));
  }
}

bool SecretPieces::found_in(const void* data, std::size_t size) const noexcept {
  // The plain piece lives only on this stack, for one search, and is wiped after it.
  unsigned char plain[255];
  bool found = false;
  for (const std::vector<unsigned char>& inverted : inverted_) {
    for (std::size_t i = 0; i < inverted.size(); ++i) plain[i] = static_cast<unsigned char>(~inverted[i]);
    found = ::memmem(data, size, plain, inverted.size()) != nullptr;
    if (found) break;
  }
  explicit_bzero(plain, sizeof plain);
  return found;
}

ReleasedPiecesWatch::ReleasedPiecesWatch(const SecretPieces& pieces) {
  blocks_with_pieces.store(0);
  watched_pieces.store(&pieces, std::memory_order_release);
}

ReleasedPiecesWatch::~ReleasedPiecesWatch() { watched_pieces.store(nullptr, std::memory_order_release); }

std::size_t ReleasedPiecesWatch::blocks_holding() const { return blocks_with_pieces.load(); }

std::vector<std::string> pieces_in_memory(const SecretPieces& pieces) {
  struct Region {
    std::uintptr_t start = 0, end = 0;
    std::string name;
  };
  // The list of mappings is read whole first: what the search itself allocates comes after.
  std::vector<Region> regions;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, name);
      if (perms != "rw-p" || (!name.empty() && name != "[heap]")) continue;
      const std::size_t dash = range.find('-');
      regions.push_back({std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16),
                         name.empty() ? "anonymous" : name});
    }
  }
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (memory < 0) return {"/proc/self/mem: " + std::string(std::strerror(errno))};
  // A window of 1 MiB, plus the longest piece's length so that a piece across a boundary is found.
  constexpr std::size_t window = 1u << 20, overlap = 255;
  void* mapped = ::mmap(nullptr, window + overlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    ::close(memory);
    return {"mmap: " + std::string(std::strerror(errno))};
  }
  // The window is mapped after the list was read, so the search never reads it.
  auto* buffer = static_cast<unsigned char*>(mapped);
  std::vector<std::string> found;
  for (const Region& r : regions) {
    for (std::uintptr_t at = r.start; at < r.end; at += window) {
      const std::size_t want = std::min<std::uintptr_t>(window + overlap, r.end - at);
      const ssize_t got = ::pread(memory, buffer, want, static_cast<off_t>(at));
      if (got <= 0) continue;  // released meanwhile
      if (pieces.found_in(buffer, static_cast<std::size_t>(got))) {
        char where[80];
        std::snprintf(where, sizeof where, "0x%jx in %s", static_cast<std::uintmax_t>(at), r.name.c_str());
        found.emplace_back(where);
      }
    }
  }
  explicit_bzero(buffer, window + overlap);
  ::munmap(buffer, window + overlap);
  ::close(memory);
  return found;
}

}  // namespace brenlow::test

// Blocks come from the C heap and go back to it, the releases passing the watch on their way (a pair, so
// that a sanitizer's own allocator sees matching calls). Each block starts zero-filled, so what is found
// in it when it is released was written while it was in use, never bytes left behind by an earlier block
// at its place (the heap hands out the same places again).
namespace {
void* zeroed_block(std::size_t size) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) std::memset(block, 0, ::malloc_usable_size(block));
  return block;
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* block = zeroed_block(size)) return block;
  throw std::bad_alloc();
}

// The library's temporary buffers (a stable sort's) come from the nothrow form and go back through the
// sized delete: it takes from the same heap, or a sanitizer sees a block of its own freed by ours.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return zeroed_block(size); }

void operator delete(void* block, const std::nothrow_t&) noexcept {
  brenlow::test::check(block);
  std::free(block);
}

void operator delete(void* block) noexcept {
  brenlow::test::check(block);
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  brenlow::test::check(block);
  std::free(block);
}
