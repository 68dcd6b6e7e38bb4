#include "platform/linux/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <atomic>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/secret.hpp"

extern char** environ;

namespace brenlow {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// X11: the program owns the CLIPBOARD selection and answers other clients' requests itself, on a
// thread of its own that lives as long as the handle.

class X11Clipboard final : public ClipboardBackend {
 public:
  static std::unique_ptr<X11Clipboard> open() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (c == nullptr || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return nullptr;
    }
    auto self = std::unique_ptr<X11Clipboard>(new X11Clipboard(c));
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return nullptr;
    self->window_ = xcb_generate_id(c);
    const uint32_t mask_values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, self->window_, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK, mask_values);
    if (!self->intern_atoms()) return nullptr;
    xcb_flush(c);
    self->thread_ = std::thread([raw = self.get()] { raw->event_loop(); });
    return self;
  }

  ~X11Clipboard() override {
    // A client message to our own window wakes the event thread, which then sees `stopping_`.
    stopping_ = true;
    if (thread_.joinable()) {
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = window_;
      ev.type = atoms_[kProperty];
      xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
      xcb_flush(conn_);
      thread_.join();
    }
    {
      std::lock_guard lock(mutex_);
      wipe_string(owned_text_);
    }
    xcb_disconnect(conn_);
  }

  bool set_text(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      wipe_string(owned_text_);
      owned_text_.assign(text);
      owning_ = true;
    }
    xcb_set_selection_owner(conn_, window_, atoms_[kClipboard], XCB_CURRENT_TIME);
    if (!owner_is_us()) {
      std::lock_guard lock(mutex_);
      owning_ = false;
      wipe_string(owned_text_);
      return false;
    }
    return true;
  }

  std::optional<std::string> get_text() override {
    if (owner_is_us()) {
      std::lock_guard lock(mutex_);
      if (owning_) return owned_text_;
    }
    std::unique_lock lock(mutex_);
    notify_ready_ = false;
    lock.unlock();
    xcb_delete_property(conn_, window_, atoms_[kProperty]);
    xcb_convert_selection(conn_, window_, atoms_[kClipboard], atoms_[kUtf8String], atoms_[kProperty],
                          XCB_CURRENT_TIME);
    xcb_flush(conn_);
    lock.lock();
    if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return notify_ready_; })) return std::nullopt;
    const xcb_atom_t property = notify_property_;
    lock.unlock();
    if (property == XCB_NONE) return std::nullopt;
    xcb_get_property_cookie_t cookie =
        xcb_get_property(conn_, 1, window_, atoms_[kProperty], XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(conn_, cookie, nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::string> out;
    // An INCR transfer means text far longer than any code: reported as unreadable.
    if (reply->type != atoms_[kIncr] && reply->format == 8) {
      const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
      out = std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return out;
  }

  bool clear() override {
    {
      std::lock_guard lock(mutex_);
      owning_ = false;
      wipe_string(owned_text_);
    }
    // Any client may give up the selection for everyone; the previous owner is told to drop it.
    const xcb_void_cookie_t cookie =
        xcb_set_selection_owner_checked(conn_, XCB_NONE, atoms_[kClipboard], XCB_CURRENT_TIME);
    xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
    if (error) {
      std::free(error);
      return false;
    }
    return true;
  }

 private:
  enum Atom {
    kClipboard,
    kTargets,
    kUtf8String,
    kString,
    kText,
    kTextPlain,
    kTextPlainUtf8,
    kPasswordHint,
    kTimestamp,
    kIncr,
    kProperty,
    kAtomCount
  };

  explicit X11Clipboard(xcb_connection_t* c) : conn_(c) {}

  bool intern_atoms() {
    static constexpr std::array<const char*, kAtomCount> names = {
        "CLIPBOARD",  "TARGETS",  "UTF8_STRING", "STRING", "TEXT", "text/plain", "text/plain;charset=utf-8",
        "x-kde-passwordManagerHint", "TIMESTAMP", "INCR", "BRENLOW_CLIPBOARD"};
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
      cookies[i] = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    bool ok = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn_, cookies[i], nullptr);
      if (!r) {
        ok = false;
        continue;
      }
      atoms_[i] = r->atom;
      std::free(r);
    }
    return ok;
  }

  bool owner_is_us() {
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atoms_[kClipboard]), nullptr);
    if (!r) return false;
    const bool us = r->owner == window_;
    std::free(r);
    return us;
  }

  bool is_text_target(xcb_atom_t t) const {
    return t == atoms_[kUtf8String] || t == atoms_[kString] || t == atoms_[kText] || t == atoms_[kTextPlain] ||
           t == atoms_[kTextPlainUtf8];
  }

  void answer(const xcb_selection_request_event_t& req) {
    xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;  // obsolete clients
    bool served = false;
    std::unique_lock lock(mutex_);
    if (owning_ && req.selection == atoms_[kClipboard]) {
      if (req.target == atoms_[kTargets]) {
        const xcb_atom_t targets[] = {atoms_[kTargets],    atoms_[kTimestamp],     atoms_[kUtf8String],
                                      atoms_[kString],     atoms_[kText],          atoms_[kTextPlain],
                                      atoms_[kTextPlainUtf8], atoms_[kPasswordHint]};
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                            sizeof targets / sizeof targets[0], targets);
        served = true;
      } else if (req.target == atoms_[kPasswordHint]) {
        static constexpr char secret[] = "secret";
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, atoms_[kUtf8String], 8,
                            sizeof secret - 1, secret);
        served = true;
      } else if (req.target == atoms_[kTimestamp]) {
        const uint32_t time = XCB_CURRENT_TIME;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_INTEGER, 32, 1, &time);
        served = true;
      } else if (is_text_target(req.target)) {
        const xcb_atom_t type = req.target == atoms_[kString] ? atoms_[kString] : atoms_[kUtf8String];
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                            static_cast<uint32_t>(owned_text_.size()), owned_text_.data());
        served = true;
      }
    }
    lock.unlock();
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = req.time;
    notify.requestor = req.requestor;
    notify.selection = req.selection;
    notify.target = req.target;
    notify.property = served ? property : XCB_NONE;
    xcb_send_event(conn_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(conn_);
  }

  void event_loop() {
    while (!stopping_) {
      xcb_generic_event_t* ev = xcb_wait_for_event(conn_);
      if (ev == nullptr) break;  // the connection broke
      switch (ev->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
          break;
        case XCB_SELECTION_CLEAR: {
          std::lock_guard lock(mutex_);
          owning_ = false;
          wipe_string(owned_text_);
          break;
        }
        case XCB_SELECTION_NOTIFY: {
          const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
          std::lock_guard lock(mutex_);
          notify_property_ = n->property;
          notify_ready_ = true;
          cv_.notify_all();
          break;
        }
        default:
          break;
      }
      std::free(ev);
    }
    std::lock_guard lock(mutex_);
    notify_property_ = XCB_NONE;
    notify_ready_ = true;
    cv_.notify_all();
  }

  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::string owned_text_;
  bool owning_ = false;
  bool notify_ready_ = false;
  xcb_atom_t notify_property_ = XCB_NONE;
};

// ---------------------------------------------------------------------------------------------
// Wayland: the wl-clipboard tools, started with fixed argument vectors; the text goes through a
// pipe, never on a command line.

struct ChildResult {
  bool ok = false;
  std::string output;
};

ChildResult run_tool(const std::vector<const char*>& argv, std::optional<std::string_view> input,
                     std::chrono::milliseconds limit) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ChildResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return {};
  }
  if (input) {
    std::string_view rest = *input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(in_pipe[1]);
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.output.size() < (1u << 20)) result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ok = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

class WaylandClipboard final : public ClipboardBackend {
 public:
  bool set_text(std::string_view text) override {
    // wl-copy forks a server that keeps offering the text and exits in the foreground at once.
    return run_tool({"wl-copy", "--type", "text/plain;charset=utf-8"}, text, std::chrono::seconds(2)).ok;
  }
  std::optional<std::string> get_text() override {
    ChildResult r = run_tool({"wl-paste", "--no-newline", "--type", "text"}, std::nullopt, std::chrono::seconds(2));
    if (!r.ok) return std::nullopt;
    return std::move(r.output);
  }
  bool clear() override { return run_tool({"wl-copy", "--clear"}, std::nullopt, std::chrono::seconds(2)).ok; }
};

std::mutex opener_mutex;
std::function<std::unique_ptr<ClipboardBackend>()> opener;
std::atomic<long long> clear_delay_ms{30'000};

}  // namespace

std::unique_ptr<ClipboardBackend> open_x11_clipboard() { return X11Clipboard::open(); }

std::unique_ptr<ClipboardBackend> open_wayland_clipboard() {
  // wl-paste --version answers only when the tools are installed.
  if (!run_tool({"wl-paste", "--version"}, std::nullopt, std::chrono::seconds(2)).ok) return nullptr;
  return std::make_unique<WaylandClipboard>();
}

std::unique_ptr<ClipboardBackend> open_system_clipboard() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    if (auto c = open_wayland_clipboard()) return c;
  }
  return open_x11_clipboard();
}

ClipboardBackend* SharedClipboard::ensure_open() {
  if (!handle) {
    std::function<std::unique_ptr<ClipboardBackend>()> open;
    {
      std::lock_guard lock(opener_mutex);
      open = opener;
    }
    handle = open ? open() : open_system_clipboard();
  }
  return handle.get();
}

SharedClipboard& shared_clipboard() {
  static SharedClipboard* clipboard = new SharedClipboard();  // lives until the process ends
  return *clipboard;
}

void set_clipboard_opener(std::function<std::unique_ptr<ClipboardBackend>()> new_opener) {
  SharedClipboard& c = shared_clipboard();
  std::lock_guard lock(c.mutex);
  {
    std::lock_guard o(opener_mutex);
    opener = std::move(new_opener);
  }
  c.handle.reset();
}

std::chrono::milliseconds clipboard_clear_delay() { return std::chrono::milliseconds(clear_delay_ms.load()); }

void set_clipboard_clear_delay(std::chrono::milliseconds delay) { clear_delay_ms = delay.count(); }

bool copy_text_to_clipboard(std::string_view text) {
  SharedClipboard& c = shared_clipboard();
  std::lock_guard lock(c.mutex);
  ClipboardBackend* handle = c.ensure_open();
  return handle != nullptr && handle->set_text(text);
}

void clear_clipboard_if_unchanged(PendingCopySlot& slot, const std::string& text) {
  std::lock_guard slot_lock(slot.mutex);
  if (!slot.text || *slot.text != text) return;
  {
    SharedClipboard& c = shared_clipboard();
    std::lock_guard clip_lock(c.mutex);
    if (ClipboardBackend* handle = c.ensure_open()) {
      std::optional<std::string> current = handle->get_text();
      if (current && *current == text) (void)handle->clear();
      if (current) wipe_string(*current);
    }
  }
  wipe_string(*slot.text);
  slot.text.reset();
}

void clear_clipboard_later(std::shared_ptr<PendingCopySlot> slot, std::string text) {
  // sleep_until on the steady clock resumes after signals by itself.
  std::this_thread::sleep_until(Clock::now() + clipboard_clear_delay());
  clear_clipboard_if_unchanged(*slot, text);
  wipe_string(text);
}

}  // namespace brenlow
