#pragma once
// Secrets left behind in memory: a heap block watched until the program releases it through operator
// delete (did it still hold a given text?), every block released while a watch lives searched for the
// pieces of a secret, and the process's writable memory searched for them. A buffer that goes back to
// the heap unwiped is a copy of the secret left behind.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow::test {

// One block watched until it is released. One watch at a time per process.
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

// Pieces of a secret to look for in memory (its text in the forms the program writes it). They are kept
// with every bit inverted, so that no search meets the list itself.
class SecretPieces {
 public:
  explicit SecretPieces(const std::vector<std::string_view>& pieces);
  // Whether the `size` bytes at `data` hold one of the pieces (each at most 255 bytes).
  [[nodiscard]] bool found_in(const void* data, std::size_t size) const noexcept;

 private:
  std::vector<std::vector<unsigned char>> inverted_;
};

// While it lives, every block the program releases through operator delete is searched for the pieces
// just before it goes. One watch at a time per process.
class ReleasedPiecesWatch {
 public:
  explicit ReleasedPiecesWatch(const SecretPieces& pieces);
  ~ReleasedPiecesWatch();
  ReleasedPiecesWatch(const ReleasedPiecesWatch&) = delete;
  ReleasedPiecesWatch& operator=(const ReleasedPiecesWatch&) = delete;

  // How many released blocks still held a piece.
  [[nodiscard]] std::size_t blocks_holding() const;
};

// Where the process's writable private memory (its heap and anonymous mappings, freed blocks included;
// not the main thread's stack) holds a piece now: one "address in mapping" line for each place.
[[nodiscard]] std::vector<std::string> pieces_in_memory(const SecretPieces& pieces);

}  // namespace brenlow::test
