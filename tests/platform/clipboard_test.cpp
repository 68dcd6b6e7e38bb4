#include "platform/linux/clipboard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <stb_image_write.h>

#include "core/secret.hpp"
#include "core/temp_dir.hpp"
#include "platform/bus_fixture.hpp"
#include "platform/ignored_sigchld.hpp"
#include "support/released_block.hpp"
#include "support/test_time.hpp"
#include "ui/xvfb.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// Another program owning the clipboard: xclip in the foreground, stopped by its pid. It offers
// `data` as `target` (text when no target is given).
class XclipOwner {
 public:
  explicit XclipOwner(const std::string& data, const std::string& target = "") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "xclip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  }
  ~XclipOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::string clipboard_text() { return test::run_output("xclip -o -selection clipboard 2>/dev/null"); }

bool wait_for_clipboard(const std::string& expected) {
  return test::eventually([&] { return clipboard_text() == expected; });
}

// Waits until another program holds the clipboard: it offers none of the targets only this program offers.
bool taken_over() {
  return test::eventually([] {
    return test::run_output("xclip -o -selection clipboard -t TARGETS 2>/dev/null").find("x-kde-passwordManagerHint") ==
           std::string::npos;
  });
}

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    set_clipboard_opener(nullptr);  // a fresh handle on this display
    set_clipboard_clear_delay(300ms);
    slot_ = std::make_shared<PendingCopySlot>();
  }
  void TearDown() override {
    set_clipboard_opener(nullptr);
    set_clipboard_clear_delay(30s);
  }

  // What copy_code does with the clipboard and the slot.
  void copy(const std::string& code) {
    ASSERT_TRUE(copy_text_to_clipboard(code));
    std::lock_guard lock(slot_->mutex);
    slot_->text = code;
  }

  test::Xvfb xvfb_;
  std::shared_ptr<PendingCopySlot> slot_;
};

TEST_F(ClipboardX11, OtherProgramsReadTheCodeMarkedAsSecret) {
  copy("123456");
  EXPECT_EQ(clipboard_text(), "123456");
  const std::string targets = test::run_output("xclip -o -selection clipboard -t TARGETS 2>/dev/null");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_EQ(test::run_output("xclip -o -selection clipboard -t x-kde-passwordManagerHint 2>/dev/null"), "secret");
  // The primary selection is never touched.
  EXPECT_EQ(test::run_output("xclip -o -selection primary 2>/dev/null"), "");
}

TEST_F(ClipboardX11, OurCodeIsClearedAfterTheDelay) {
  copy("123456");
  const auto start = std::chrono::steady_clock::now();
  std::thread timer(clear_clipboard_later, slot_, std::string("123456"));
  timer.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(clipboard_text(), "");
  std::lock_guard lock(slot_->mutex);
  EXPECT_FALSE(slot_->text.has_value());
}

TEST_F(ClipboardX11, AnotherProgramsNewerTextSurvives) {
  copy("654321");
  XclipOwner other("texto de outro programa");
  ASSERT_TRUE(wait_for_clipboard("texto de outro programa"));
  std::thread timer(clear_clipboard_later, slot_, std::string("654321"));
  timer.join();
  EXPECT_EQ(clipboard_text(), "texto de outro programa");
  std::lock_guard lock(slot_->mutex);
  EXPECT_FALSE(slot_->text.has_value()) << "the copy is no longer pending once it was dealt with";
}

TEST_F(ClipboardX11, EqualTextOfAnotherProgramIsClearedToo) {
  copy("111222");
  XclipOwner other("111222");
  ASSERT_TRUE(taken_over());
  clear_clipboard_if_unchanged(*slot_, "111222");
  EXPECT_EQ(clipboard_text(), "");
}

TEST_F(ClipboardX11, AnOlderTimerLeavesANewerCopyAlone) {
  copy("000111");
  copy("222333");
  clear_clipboard_if_unchanged(*slot_, "000111");  // the timer of the first copy
  EXPECT_EQ(clipboard_text(), "222333");
  {
    std::lock_guard lock(slot_->mutex);
    EXPECT_EQ(slot_->text, "222333");
  }
  clear_clipboard_if_unchanged(*slot_, "222333");
  EXPECT_EQ(clipboard_text(), "");
}

TEST_F(ClipboardX11, AnEmptySlotLeavesTheClipboardAlone) {
  ASSERT_TRUE(copy_text_to_clipboard("999888"));
  clear_clipboard_if_unchanged(*slot_, "999888");
  EXPECT_EQ(clipboard_text(), "999888");
}

// A PNG of random grey noise (it does not compress): about side * side bytes.
std::string noise_png(int side, unsigned seed) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side);
  std::mt19937 random(seed);
  for (unsigned char& p : pixels) p = static_cast<unsigned char>(random());
  std::string png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
      &png, side, side, 1, pixels.data(), side);
  return png;
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Waits until another program's image is offered (xclip has taken the selection).
void wait_for_image_owner() {
  test::eventually([] {
    return test::run_output("xclip -o -selection clipboard -t TARGETS 2>/dev/null").find("image/png") != std::string::npos;
  });
}

// The deadline of a paste's read, from now.
ClipboardDeadline paste_deadline() { return std::chrono::steady_clock::now() + clipboard_read_time; }

// The shared clipboard's image and text.
Result<std::vector<std::uint8_t>, ClipboardError> shared_image(std::size_t max_bytes) {
  SharedClipboard& clipboard = shared_clipboard();
  std::lock_guard lock(clipboard.mutex);
  ClipboardBackend* handle = clipboard.ensure_open();
  if (handle == nullptr) return fail(ClipboardError::Unreadable);
  return handle->get_image(max_bytes, paste_deadline());
}

std::optional<std::string> shared_text() {
  SharedClipboard& clipboard = shared_clipboard();
  std::lock_guard lock(clipboard.mutex);
  ClipboardBackend* handle = clipboard.ensure_open();
  if (handle == nullptr) return std::nullopt;
  auto text = handle->get_text(max_clipboard_text_bytes, paste_deadline());
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

TEST_F(ClipboardX11, ImagesOfAnySizeAreReadWholeAndOverTheLimitFail) {
  struct Row {
    const char* name;
    int side;  // xclip sends more than about 1 MiB in INCR chunks
  };
  for (const Row& row : {Row{"small, one reply", 64}, Row{"large, INCR chunks", 1800}}) {
    SCOPED_TRACE(row.name);
    const std::string png = noise_png(row.side, 7);
    XclipOwner owner(png, "image/png");
    wait_for_image_owner();
    auto image = shared_image(max_clipboard_image_bytes);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), png.size());
    EXPECT_TRUE(as_string(*image) == png) << "the bytes the owner offered, in order";

    auto cut = shared_image(png.size() - 1);
    ASSERT_FALSE(cut.has_value()) << "never the first bytes as if they were the whole image";
    EXPECT_EQ(cut.error(), ClipboardError::TooLarge);
    // The connection still reads afterwards.
    auto again = shared_image(png.size());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(as_string(*again) == png);
  }
}

TEST_F(ClipboardX11, TextIsNoImageAndStaysReadable) {
  XclipOwner owner("otpauth://totp/x?secret=MZXW6YTBOI");
  ASSERT_TRUE(wait_for_clipboard("otpauth://totp/x?secret=MZXW6YTBOI"));
  auto image = shared_image(max_clipboard_image_bytes);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), ClipboardError::Absent);
  EXPECT_EQ(shared_text(), "otpauth://totp/x?secret=MZXW6YTBOI");
}

// A hostile owner: it sends its text by INCR, one byte every 1.5 s (the reader's wait for each chunk
// is 2 s, so no single step takes too long).
class SlowOwner {
 public:
  explicit SlowOwner(const std::string& text, std::chrono::milliseconds interval = 1500ms) {
    const auto file = dir_.path() / "text";
    std::ofstream(file, std::ios::binary) << text;
    process_ = test::ChildProcess(
        {BRENLOW_SLOW_CLIPBOARD_OWNER, "UTF8_STRING", file.string(), std::to_string(interval.count())},
        test::environment_with({}));
    ready_ = process_.read_line() == std::optional<std::string>("ready");
  }
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  test::TempDir dir_;
  test::ChildProcess process_;
  bool ready_ = false;
};

TEST_F(ClipboardX11, ASlowOwnersTransferEndsAtTheReadsDeadline) {
  SlowOwner owner("otpauth://totp/Acme:ana?secret=JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(owner.ready());
  auto reader = open_clipboard_for_reading();
  ASSERT_NE(reader, nullptr);
  auto text = reader->get_text(max_clipboard_text_bytes, std::chrono::steady_clock::now() + 3s);
  ASSERT_FALSE(text.has_value()) << "45 bytes at one every 1.5 s take over a minute";
  EXPECT_EQ(text.error(), ClipboardError::TimedOut);
  // The shared handle, which copies codes, was never held by that read.
  copy("123456");
  EXPECT_EQ(clipboard_text(), "123456");
}

// The owner goes on feeding a transfer that a read gave up on, and the next read's window can have the
// id of the closed one (the X server uses ids again): that read gets its own transfer's text, whole.
TEST_F(ClipboardX11, AReadTakesNoneOfTheChunksOfATransferAnEarlierReadGaveUpOn) {
  SlowOwner owner("ab", 1000ms);
  ASSERT_TRUE(owner.ready());
  {
    auto first = open_clipboard_for_reading();
    ASSERT_NE(first, nullptr);
    // "a" comes after a second, "b" a second later: after this read's deadline.
    ASSERT_FALSE(first->get_text(max_clipboard_text_bytes, std::chrono::steady_clock::now() + 1500ms).has_value());
  }
  auto second = open_clipboard_for_reading();
  ASSERT_NE(second, nullptr);
  auto text = second->get_text(max_clipboard_text_bytes, std::chrono::steady_clock::now() + test::scaled(20s));
  ASSERT_TRUE(text.has_value()) << static_cast<int>(text.error());
  EXPECT_EQ(*text, "ab");
}

TEST_F(ClipboardX11, TheClearingGivesUpOnASlowOwnerAndLeavesItsText) {
  copy("123456");
  SlowOwner owner("123456");
  ASSERT_TRUE(owner.ready());
  // Our code, handed over one byte every 1.5 s: not read to its end, so not known to be ours.
  clear_clipboard_if_unchanged(*slot_, "123456");
  EXPECT_NE(test::run_output("xclip -o -selection clipboard -t TARGETS 2>/dev/null").find("UTF8_STRING"),
            std::string::npos)
      << "the slow owner still holds the clipboard";
  std::lock_guard lock(slot_->mutex);
  EXPECT_FALSE(slot_->text.has_value());
}

TEST_F(ClipboardX11, ATextOverTheLimitIsTooLargeNotCut) {
  const std::string text = "otpauth://totp/x?secret=MZXW6YTBOI" + std::string(max_clipboard_text_bytes, ' ');
  XclipOwner owner(text);
  ASSERT_TRUE(test::eventually([&] { return clipboard_text().size() == text.size(); }));
  auto reader = open_clipboard_for_reading();
  ASSERT_NE(reader, nullptr);
  auto over = reader->get_text(max_clipboard_text_bytes, paste_deadline());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ClipboardError::TooLarge);
  auto whole = reader->get_text(text.size(), paste_deadline());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, text);
}

// How much the resident memory of this process peaked above what it was when the object was made.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the present size
    start_ = status_kib("VmRSS:");
  }
  [[nodiscard]] long growth_kib() const { return status_kib("VmHWM:") - start_; }

 private:
  static long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return -1;
  }
  long start_ = 0;
};

TEST_F(ClipboardX11, AnOwnerThatFloodsOurPropertyIsTooLargeAndCostsNoMoreThanTheLimit) {
  for (const char* mode : {"plain", "incr"}) {
    SCOPED_TRACE(mode);
    // 20 MiB appended to our read property: as the answer, or as the first chunk of an INCR transfer
    // announced as 1000 bytes.
    test::ChildProcess owner({BRENLOW_SLOW_CLIPBOARD_OWNER, "--flood", mode, "20", "UTF8_STRING"},
                             test::environment_with({}));
    ASSERT_EQ(owner.read_line(), "ready");
    auto reader = open_clipboard_for_reading();
    ASSERT_NE(reader, nullptr);
    const PeakMemory peak;
    auto text = reader->get_text(max_clipboard_text_bytes, paste_deadline());
    const long growth = peak.growth_kib();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), ClipboardError::TooLarge);
    std::optional<std::string> line;
    do line = owner.read_line();
    while (line && *line != "flooded");
    EXPECT_EQ(line, "flooded");
    EXPECT_LT(growth, 4096) << "KiB over the memory before the read";
  }
}

// What another program offers may be a secret (a link, the image of a QR code): a read by INCR leaves no
// copy of it in the blocks it lets go, neither a chunk nor the room a growing transfer leaves behind.
TEST_F(ClipboardX11, AReadByIncrLeavesNoCopyInTheBlocksItLetsGo) {
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXQ";
  const std::string text = secret + std::string(48, '.');  // one byte a chunk: the transfer grows past it
  const std::string png = noise_png(1800, 3);
  struct Row {
    const char* name;
    std::function<std::shared_ptr<void>()> own;  // starts the owner, ready to answer
    std::string offered;
    std::string_view piece;  // looked for in every block let go
    std::function<std::string(ClipboardBackend&)> read;
  };
  const Row rows[] = {
      {"a text", [&] { return std::make_shared<SlowOwner>(text, 1ms); }, text, secret,
       [](ClipboardBackend& reader) {
         auto read = reader.get_text(max_clipboard_text_bytes, paste_deadline());
         return read ? std::move(*read) : std::string();
       }},
      {"an image",
       [&] {
         auto owner = std::make_shared<XclipOwner>(png, "image/png");
         wait_for_image_owner();
         return owner;
       },
       png, std::string_view(png).substr(png.size() / 2, 200),
       [](ClipboardBackend& reader) {
         auto read = reader.get_image(max_clipboard_image_bytes, paste_deadline());
         if (!read) return std::string();
         std::string bytes = as_string(*read);
         secure_wipe(read->data(), read->size());
         return bytes;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<void> owner = row.own();
    auto reader = open_clipboard_for_reading();
    ASSERT_NE(reader, nullptr);
    const test::SecretPieces pieces({row.piece});
    auto watch = std::make_unique<test::ReleasedPiecesWatch>(pieces);
    const std::string got = row.read(*reader);
    const std::size_t released_with_piece = watch->blocks_holding();
    watch.reset();
    EXPECT_TRUE(got == row.offered) << "the whole of what was offered";
    EXPECT_EQ(released_with_piece, 0u) << "blocks went back to the heap holding what was read";
  }
}

TEST_F(ClipboardX11, OurOwnCodeIsNoImage) {
  copy("123456");
  auto image = shared_image(max_clipboard_image_bytes);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), ClipboardError::Absent);
}

// The Wayland tools replaced by scripts on PATH: wl-paste lists the types of a fixture and prints it.
class ClipboardWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("brenlow-wl-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "wl-paste") << R"sh(#!/bin/sh
d="$(dirname "$0")"
case "$*" in
  --version) echo 'wl-clipboard 2.1.0' ;;
  --list-types) cat "$d/types" ;;
  *image/png*) cat "$d/image" ;;
  *text*) cat "$d/text" 2>/dev/null ;;
  *) exit 1 ;;
esac
)sh";
    std::filesystem::permissions(dir_ / "wl-paste", std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void offer(const std::string& types, const std::string& name, const std::string& content) {
    std::ofstream(dir_ / "types", std::ios::binary) << types;
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(ClipboardWayland, AnImageIsReadWholeAndOneOverTheLimitFails) {
  const std::string png = noise_png(256, 3);
  offer("text/html\nimage/png\n", "image", png);
  auto clipboard = open_wayland_clipboard();
  ASSERT_NE(clipboard, nullptr);
  auto image = clipboard->get_image(png.size(), paste_deadline());
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(as_string(*image) == png);

  auto cut = clipboard->get_image(png.size() - 1, paste_deadline());
  ASSERT_FALSE(cut.has_value()) << "never the first bytes as if they were the whole image";
  EXPECT_EQ(cut.error(), ClipboardError::TooLarge);
}

TEST_F(ClipboardWayland, WithoutAPngTypeThereIsNoImage) {
  offer("text/plain;charset=utf-8\nimage/jpeg\n", "image", noise_png(16, 1));
  auto clipboard = open_wayland_clipboard();
  ASSERT_NE(clipboard, nullptr);
  auto image = clipboard->get_image(max_clipboard_image_bytes, paste_deadline());
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), ClipboardError::Absent);
}

TEST_F(ClipboardWayland, TextLongerThanTheLimitIsTooLargeNotCut) {
  offer("text/plain\n", "text", std::string(max_clipboard_text_bytes + 1, 'a'));
  auto clipboard = open_wayland_clipboard();
  ASSERT_NE(clipboard, nullptr);
  auto over = clipboard->get_text(max_clipboard_text_bytes, paste_deadline());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ClipboardError::TooLarge);
  std::ofstream(dir_ / "text", std::ios::binary) << std::string(max_clipboard_text_bytes, 'a');
  auto at_limit = clipboard->get_text(max_clipboard_text_bytes, paste_deadline());
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(*at_limit, std::string(max_clipboard_text_bytes, 'a'));
}

// wl-copy (2.1.0 here) offers a copy under one type and has no option for a second one: the code goes as
// text, which every program can paste, without the mark that X11 copies carry.
TEST_F(ClipboardWayland, ACodeIsOfferedAsPlainTextOnly) {
  std::ofstream(dir_ / "wl-copy") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/copy-args\"\ncat > \"$(dirname \"$0\")/copied\"\n";
  std::filesystem::permissions(dir_ / "wl-copy", std::filesystem::perms::owner_all);
  auto clipboard = open_wayland_clipboard();
  ASSERT_NE(clipboard, nullptr);
  ASSERT_TRUE(clipboard->set_text("123456"));
  std::stringstream args, copied;
  args << std::ifstream(dir_ / "copy-args").rdbuf();
  copied << std::ifstream(dir_ / "copied").rdbuf();
  EXPECT_EQ(args.str(), "--type\ntext/plain;charset=utf-8\n");
  EXPECT_EQ(copied.str(), "123456");
}

TEST_F(ClipboardWayland, WithSigchldIgnoredAFailedToolIsAFailure) {
  // Nothing offered: wl-paste fails as on an empty clipboard; wl-copy fails as without a compositor.
  std::ofstream(dir_ / "wl-copy") << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(dir_ / "wl-copy", std::filesystem::perms::owner_all);
  auto clipboard = open_wayland_clipboard();
  ASSERT_NE(clipboard, nullptr);
  test::IgnoredSigchld ignored;
  auto text = clipboard->get_text(max_clipboard_text_bytes, paste_deadline());
  ASSERT_FALSE(text.has_value()) << "no text, not an empty one";
  EXPECT_EQ(text.error(), ClipboardError::Absent);
  EXPECT_FALSE(clipboard->set_text("123456"));
}

// A clipboard service that cannot be reached: the copy fails and nothing is pending.
TEST(Clipboard, NoServiceMeansTheCopyFails) {
  set_clipboard_opener([] { return std::unique_ptr<ClipboardBackend>(); });
  EXPECT_FALSE(copy_text_to_clipboard("123456"));
  PendingCopySlot slot;
  slot.text = "123456";
  clear_clipboard_if_unchanged(slot, "123456");  // no handle: nothing cleared, the slot emptied
  EXPECT_FALSE(slot.text.has_value());
  set_clipboard_opener(nullptr);
}

}  // namespace
}  // namespace brenlow
