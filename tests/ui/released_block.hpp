#pragma once
// Watches one heap block until the program releases it through operator delete, and tells whether the
// block still held a given text at that moment: a secret whose buffer goes back to the heap unwiped.
// One watch at a time per process.
#include <cstddef>
#include <string_view>

namespace brenlow::test {

class ReleasedBlockWatch {
 public:
  // Watches `block` (`size` bytes from its start, e.g. a std::string's capacity() + 1 at data()) for `text`
  // (at most 255 bytes).
  ReleasedBlockWatch(const void* block, std::size_t size, std::string_view text);
  ~ReleasedBlockWatch();
  ReleasedBlockWatch(const ReleasedBlockWatch&) = delete;
  ReleasedBlockWatch& operator=(const ReleasedBlockWatch&) = delete;

  // The block was released since the watch began.
  [[nodiscard]] bool released() const;
  // When it was released, it still held the text.
  [[nodiscard]] bool held_text() const;
};

}  // namespace brenlow::test
