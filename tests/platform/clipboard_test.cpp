#include "platform/linux/clipboard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ui/xvfb.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// Another program owning the clipboard: xclip in the foreground, stopped by its pid.
class XclipOwner {
 public:
  explicit XclipOwner(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("xclip"), const_cast<char*>("-quiet"), const_cast<char*>("-selection"),
                    const_cast<char*>("clipboard"), const_cast<char*>("-i"), nullptr};
    if (::posix_spawnp(&pid_, "xclip", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    (void)!::write(fds[1], text.data(), text.size());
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
  for (int i = 0; i < 100; ++i) {
    if (clipboard_text() == expected) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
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
  std::this_thread::sleep_for(200ms);  // xclip has taken the selection over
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
