// The X11 clipboard: this program owns the CLIPBOARD selection for the codes it copies and answers
// other clients itself, on a thread that lives as long as the handle; it reads other owners' text and
// PNG images through ConvertSelection, large ones by the INCR protocol.
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/secret.hpp"
#include "platform/linux/clipboard.hpp"

namespace brenlow {

namespace {

// Replies of the X library, freed with free().
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;

// How long one step of a transfer may take: the owner's first answer, or each INCR chunk. The whole
// transfer also ends at the read's deadline.
constexpr auto step_time = std::chrono::seconds(2);

// The most one request for a property's value asks for: the reply is held whole while it is copied.
constexpr std::size_t property_request_bytes = 4u << 20;

// What reading one selection target gave.
enum class ReadError { Refused, Timeout, TooLarge };

ClipboardError clipboard_error(ReadError error) {
  switch (error) {
    case ReadError::Refused:
      return ClipboardError::Absent;
    case ReadError::Timeout:
      return ClipboardError::TimedOut;
    case ReadError::TooLarge:
      return ClipboardError::TooLarge;
  }
  return ClipboardError::Unreadable;
}

// The end of the next step: `step_time` from now, or the deadline when it comes first.
ClipboardDeadline step_end(ClipboardDeadline deadline) {
  return std::min(std::chrono::steady_clock::now() + step_time, deadline);
}

// What another program offers may be a secret (a pasted link, an image of a QR code): every buffer that
// held it, the chunks of a transfer and the room a growing transfer leaves behind, is wiped when it goes.
struct ReadBytes {
  xcb_atom_t type = XCB_NONE;
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes;
};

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
    if (auto property = self->fresh_property()) {
      self->read_property_ = *property;
    } else {
      return nullptr;
    }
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

  Result<std::string, ClipboardError> get_text(std::size_t max_bytes, ClipboardDeadline deadline) override {
    if (owner_is_us()) {
      std::lock_guard lock(mutex_);
      if (owning_) {
        if (owned_text_.size() > max_bytes) return fail(ClipboardError::TooLarge);
        return owned_text_;
      }
    }
    auto read = read_target(atoms_[kUtf8String], max_bytes, deadline);
    if (!read) return fail(clipboard_error(read.error()));
    return std::string(read->bytes.begin(), read->bytes.end());
  }

  Result<std::vector<std::uint8_t>, ClipboardError> get_image(std::size_t max_bytes, ClipboardDeadline deadline) override {
    // This program only ever offers text.
    if (owner_is_us()) return fail(ClipboardError::Absent);
    auto targets = read_target(atoms_[kTargets], 64 * 1024, deadline);
    if (!targets) return fail(clipboard_error(targets.error()));
    if (!offers(*targets, atoms_[kImagePng])) return fail(ClipboardError::Absent);
    auto image = read_target(atoms_[kImagePng], max_bytes, deadline);
    if (!image) {
      // Offered in the list of targets, then refused: the owner could not deliver it.
      return fail(image.error() == ReadError::Refused ? ClipboardError::Unreadable : clipboard_error(image.error()));
    }
    return std::vector<std::uint8_t>(image->bytes.begin(), image->bytes.end());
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
    XReply<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
    return error == nullptr;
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
    kImagePng,
    kProperty,
    kAtomCount
  };

  explicit X11Clipboard(xcb_connection_t* c) : conn_(c) {}

  std::optional<xcb_atom_t> intern(const char* name) {
    XReply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    if (!r) return std::nullopt;
    return r->atom;
  }

  bool intern_atoms() {
    static constexpr std::array<const char*, kAtomCount> names = {
        "CLIPBOARD", "TARGETS",   "UTF8_STRING", "STRING",    "TEXT",           "text/plain", "text/plain;charset=utf-8",
        "x-kde-passwordManagerHint", "TIMESTAMP", "INCR", "image/png", "BRENLOW_CLIPBOARD"};
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
      cookies[i] = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    bool ok = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, cookies[i], nullptr));
      if (!r) {
        ok = false;
        continue;
      }
      atoms_[i] = r->atom;
    }
    return ok;
  }

  bool owner_is_us() {
    XReply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atoms_[kClipboard]), nullptr));
    return r && r->owner == window_;
  }

  static bool offers(const ReadBytes& targets, xcb_atom_t wanted) {
    if (targets.bytes.size() % sizeof(xcb_atom_t) != 0) return false;
    for (std::size_t i = 0; i < targets.bytes.size(); i += sizeof(xcb_atom_t)) {
      xcb_atom_t atom;
      std::memcpy(&atom, targets.bytes.data() + i, sizeof atom);
      if (atom == wanted) return true;
    }
    return false;
  }

  // The value of our read property, deleted once read. Refused when a reply fails; TooLarge when it
  // holds more than `max_bytes`: any client may append to the property, so no more than max_bytes + 1
  // bytes (rounded up to whole 32-bit units) are ever asked for.
  Result<ReadBytes, ReadError> take_property(xcb_atom_t property, std::size_t max_bytes) {
    ReadBytes out;
    uint32_t offset = 0;  // in 32-bit units
    for (;;) {
      // Delete only with the last part: the server keeps a property that was not read to its end.
      const std::size_t wanted = std::min(max_bytes - out.bytes.size(), property_request_bytes) + 1;
      XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
          conn_,
          xcb_get_property(conn_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, offset,
                           static_cast<uint32_t>((wanted + 3) / 4)),
          nullptr));
      if (!reply) return fail(ReadError::Refused);
      out.type = reply->type;
      auto* data = static_cast<std::uint8_t*>(xcb_get_property_value(reply.get()));
      const auto length = static_cast<std::size_t>(std::max(xcb_get_property_value_length(reply.get()), 0));
      if (length > max_bytes - out.bytes.size()) {
        xcb_delete_property(conn_, window_, property);
        xcb_flush(conn_);
        return fail(ReadError::TooLarge);
      }
      out.bytes.insert(out.bytes.end(), data, data + length);
      secure_wipe(data, length);  // the reply's copy goes back to the heap
      if (reply->bytes_after == 0) break;
      offset += static_cast<uint32_t>(length / 4);
    }
    xcb_delete_property(conn_, window_, property);
    xcb_flush(conn_);
    return out;
  }

  // The value size an INCR property announces (a lower bound of the whole transfer).
  static std::size_t incr_size(const ReadBytes& value) {
    if (value.bytes.size() < 4) return 0;
    uint32_t size;
    std::memcpy(&size, value.bytes.data(), 4);
    return size;
  }

  // A property for the answers to our reads, new to the process. An owner may go on feeding a transfer
  // that a read gave up on, and the X server gives a later connection's window the id of a closed one:
  // a property of an earlier read, on this connection or on one that is gone, would take its stray chunks.
  std::optional<xcb_atom_t> fresh_property() {
    static std::atomic<unsigned> reads{0};
    return intern(("BRENLOW_CLIPBOARD_" + std::to_string(::getpid()) + "_" + std::to_string(++reads)).c_str());
  }

  // A stray chunk of a transfer we gave up on could still land on the property: later reads use a
  // fresh one.
  void abandon_property() {
    if (auto fresh = fresh_property()) read_property_ = *fresh;
  }

  // Asks the selection's owner for `target` and reads the answer, in chunks when the owner sends it by
  // INCR. Refused: no owner, or the owner has no such target; TooLarge: more than `max_bytes`; Timeout:
  // a step took longer than step_time, or the whole transfer did not end by `deadline`.
  Result<ReadBytes, ReadError> read_target(xcb_atom_t target, std::size_t max_bytes, ClipboardDeadline deadline) {
    const xcb_atom_t property = read_property_;
    {
      std::lock_guard lock(mutex_);
      notify_ready_ = false;
      watched_property_ = property;
    }
    xcb_delete_property(conn_, window_, property);
    xcb_convert_selection(conn_, window_, atoms_[kClipboard], target, property, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    {
      std::unique_lock lock(mutex_);
      // A late answer to an earlier, abandoned request names another target or property.
      const auto answered = [&] {
        return broken_ || (notify_ready_ && notify_target_ == target &&
                           (notify_property_ == property || notify_property_ == XCB_NONE));
      };
      if (!cv_.wait_until(lock, step_end(deadline), answered)) {
        lock.unlock();
        abandon_property();
        return fail(ReadError::Timeout);
      }
      if (broken_ || notify_property_ == XCB_NONE) return fail(ReadError::Refused);
      // Chunks are counted from here on: the owner writes the first only after the INCR property below
      // is deleted.
      new_values_ = 0;
    }
    Result<ReadBytes, ReadError> value = take_property(property, max_bytes);
    if (!value) return fail(value.error());
    if (value->type != atoms_[kIncr]) return value;
    if (incr_size(*value) > max_bytes) {
      abandon_property();
      return fail(ReadError::TooLarge);
    }
    ReadBytes whole;
    std::uint64_t consumed = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, step_end(deadline), [&] { return new_values_ > consumed || broken_; }) ||
            broken_) {
          lock.unlock();
          abandon_property();
          return fail(ReadError::Timeout);
        }
        ++consumed;
      }
      Result<ReadBytes, ReadError> chunk = take_property(property, max_bytes - whole.bytes.size());
      if (!chunk && chunk.error() == ReadError::TooLarge) abandon_property();
      if (!chunk) return fail(chunk.error());
      if (chunk->bytes.empty()) break;  // a chunk of length 0 ends the transfer
      whole.type = chunk->type;
      whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
    return whole;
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
      XReply<xcb_generic_event_t> ev(xcb_wait_for_event(conn_));
      if (ev == nullptr) break;  // the connection broke
      switch (ev->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev.get()));
          break;
        case XCB_SELECTION_CLEAR: {
          std::lock_guard lock(mutex_);
          owning_ = false;
          wipe_string(owned_text_);
          break;
        }
        case XCB_SELECTION_NOTIFY: {
          const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
          std::lock_guard lock(mutex_);
          notify_property_ = n->property;
          notify_target_ = n->target;
          notify_ready_ = true;
          cv_.notify_all();
          break;
        }
        case XCB_PROPERTY_NOTIFY: {
          const auto* n = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
          std::lock_guard lock(mutex_);
          if (n->window == window_ && n->atom == watched_property_ && n->state == XCB_PROPERTY_NEW_VALUE) {
            ++new_values_;
            cv_.notify_all();
          }
          break;
        }
        default:
          break;
      }
    }
    std::lock_guard lock(mutex_);
    notify_property_ = XCB_NONE;
    notify_ready_ = true;
    broken_ = true;
    cv_.notify_all();
  }

  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Used by the reading thread only (reads are serialised by the shared clipboard's mutex).
  xcb_atom_t read_property_ = XCB_NONE;

  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::string owned_text_;
  bool owning_ = false;
  bool notify_ready_ = false;
  bool broken_ = false;
  xcb_atom_t notify_property_ = XCB_NONE;
  xcb_atom_t notify_target_ = XCB_NONE;
  xcb_atom_t watched_property_ = XCB_NONE;
  std::uint64_t new_values_ = 0;
};

}  // namespace

std::unique_ptr<ClipboardBackend> open_x11_clipboard() { return X11Clipboard::open(); }

}  // namespace brenlow
