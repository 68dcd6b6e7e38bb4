#pragma once
// Helpers of the sheet tests: QR images, a clipboard service that holds what a test puts on it, and
// an unlocked vault in a scratch directory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <random>

#include <stb_image_write.h>

#include "platform/linux/clipboard.hpp"

namespace brenlow::test {

// A directory of its own under the temporary directory, removed with everything in it.
class SheetTempDir {
 public:
  SheetTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenlow-sheet-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~SheetTempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SheetTempDir(const SheetTempDir&) = delete;
  SheetTempDir& operator=(const SheetTempDir&) = delete;
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG of a QR code holding `payload`, written by qrencode to `path`; its bytes.
inline std::vector<std::uint8_t> qr_png(const std::filesystem::path& path, const std::string& payload) {
  const std::filesystem::path in = path.string() + ".txt";
  std::ofstream(in, std::ios::binary) << payload;
  const std::string command = "qrencode -s 4 -m 4 -r '" + in.string() + "' -o '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return file_bytes(path);
}

// A grey PNG of noise, with no QR code in it.
inline std::vector<std::uint8_t> plain_png() {
  std::vector<unsigned char> pixels(64 * 64);
  std::mt19937 random(5);
  for (unsigned char& p : pixels) p = static_cast<unsigned char>(random());
  std::vector<std::uint8_t> png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(context);
        out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &png, 64, 64, 1, pixels.data(), 64);
  return png;
}

// A PNG whose header states an 8-bit grey image of the given size, without its pixels: what a reader
// must refuse from the header alone.
inline void write_png_header(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  }
  bytes += std::string("\x08\x00\x00\x00\x00", 5) + "CRC!";
  bytes += std::string("\0\0\0\0IEND", 8) + "CRC!";
  std::ofstream(path, std::ios::binary) << bytes;
}

// What a fake clipboard holds, and how often its text was read.
struct FakeClipboardContent {
  std::optional<std::vector<std::uint8_t>> png;
  std::optional<ClipboardError> image_error;  // reading the image fails so (Absent when no png)
  std::optional<std::string> text;
  std::optional<ClipboardError> text_error;  // reading the text fails so (Absent when no text)
  std::atomic<int> text_reads = 0;
};

// A clipboard service over shared content that tests fill.
class FakeClipboard final : public ClipboardBackend {
 public:
  explicit FakeClipboard(std::shared_ptr<FakeClipboardContent> content) : content_(std::move(content)) {}
  bool set_text(std::string_view text) override {
    content_->png.reset();
    content_->text = std::string(text);
    return true;
  }
  Result<std::string, ClipboardError> get_text(std::size_t max_bytes, ClipboardDeadline) override {
    ++content_->text_reads;
    if (content_->text_error) return fail(*content_->text_error);
    if (!content_->text) return fail(ClipboardError::Absent);
    if (content_->text->size() > max_bytes) return fail(ClipboardError::TooLarge);
    return *content_->text;
  }
  Result<std::vector<std::uint8_t>, ClipboardError> get_image(std::size_t max_bytes, ClipboardDeadline) override {
    if (content_->image_error) return fail(*content_->image_error);
    if (!content_->png) return fail(ClipboardError::Absent);
    if (content_->png->size() > max_bytes) return fail(ClipboardError::TooLarge);
    return *content_->png;
  }
  bool clear() override {
    content_->text.reset();
    content_->png.reset();
    return true;
  }

 private:
  std::shared_ptr<FakeClipboardContent> content_;
};

// Installs a fake clipboard as the process's shared clipboard for the life of this object; without
// content, no clipboard can be opened at all.
class FakeClipboardInstalled {
 public:
  explicit FakeClipboardInstalled(std::shared_ptr<FakeClipboardContent> content) {
    set_clipboard_opener([content]() -> std::unique_ptr<ClipboardBackend> {
      if (!content) return nullptr;
      return std::make_unique<FakeClipboard>(content);
    });
  }
  ~FakeClipboardInstalled() { set_clipboard_opener(nullptr); }
  FakeClipboardInstalled(const FakeClipboardInstalled&) = delete;
  FakeClipboardInstalled& operator=(const FakeClipboardInstalled&) = delete;
};

}  // namespace brenlow::test
