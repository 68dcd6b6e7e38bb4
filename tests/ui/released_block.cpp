#include "ui/released_block.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace brenlow::test {
namespace {

// Set before `watched` is published and read only after it was seen, so the release needs no lock.
char watched_text[256];
std::size_t watched_text_size = 0;
std::size_t watched_size = 0;
std::atomic<const void*> watched{nullptr};
std::atomic<bool> was_released{false};
std::atomic<bool> was_holding{false};

void check(void* block) noexcept {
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

}  // namespace brenlow::test

// Blocks come from the C heap and go back to it, the releases passing the watch on their way (a pair, so
// that a sanitizer's own allocator sees matching calls).
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
  brenlow::test::check(block);
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  brenlow::test::check(block);
  std::free(block);
}
