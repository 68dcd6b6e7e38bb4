#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <vector>

#include "core/result.hpp"

// One running instance per data directory. The primary instance holds an advisory lock on
// `primary.lock` for its whole life and serves a one-line protocol on 127.0.0.1 whose port and token
// it publishes in `instance.lock`; a second start hands its request over and exits.
namespace brenlow {

// The longest deep link a request may carry.
inline constexpr std::size_t max_forwarded_link_bytes = 4095;
// Cap of one request line: the longest valid line (token, " url ", link, "\n") plus a margin.
inline constexpr std::size_t max_request_line_bytes = 32 + 5 + max_forwarded_link_bytes + 1 + 256;
// Cap of the reply line the client reads.
inline constexpr std::size_t max_reply_line_bytes = 8192;
// Connections the instance server keeps open at once; beyond it the oldest one that has not sent a
// whole line is dropped.
inline constexpr std::size_t max_instance_connections = 64;

// What a second start asks of the primary instance.
struct InstanceRequest {
  enum class Kind { Show, Url };
  Kind kind = Kind::Show;
  std::string url;  // the deep link of Kind::Url (may be empty)
};

// Content of `instance.lock`.
struct InstanceLockInfo {
  std::uint16_t port = 0;
  std::string token;
};

// Time limits of the protocol; tests shorten them.
struct InstanceTimeouts {
  std::chrono::milliseconds connect{400};
  std::chrono::milliseconds exchange{2000};  // one total deadline for a whole request or reply
};

// Reads `instance.lock` text: trimmed, "port token" split at the first space; the port is decimal
// with an optional "+", at most 65535. Nothing when the text is unusable.
[[nodiscard]] std::optional<InstanceLockInfo> parse_instance_lock(std::string_view text);

// The text written to `instance.lock`: port, one space, token, no line end.
[[nodiscard]] std::string format_instance_lock(const InstanceLockInfo& info);

// The client's request line, "\n" included: "<token> show" or "<token> url <link>".
[[nodiscard]] std::string encode_request_line(std::string_view token, const std::optional<std::string>& deep_link);

// Decodes one request line (with or without its line end) against the instance's token, compared in
// constant time. Nothing for a malformed, unauthenticated or unknown request, or a link over 4095 bytes.
[[nodiscard]] std::optional<InstanceRequest> decode_request_line(std::string_view line, std::string_view token);

// What the bytes received so far make of one line.
enum class LineAssembly {
  NeedMore,  // no line end yet, and still within the cap
  Whole,     // the line, "\n" included, is complete
  TooLong,   // the line (with its "\n", or the bytes so far without one) passes the cap
};

// Adds `chunk`, the next bytes read from a peer, to `line`, the bytes of the line received so far:
// up to and including the first "\n". Bytes after the line end are not taken. Whole once `line` ends
// with its "\n"; TooLong (and `line` unchanged) when the line would exceed `cap` bytes. The outcome
// and the line do not depend on how the bytes were split into chunks. Not called again after Whole
// or TooLong. Used by the instance server (cap max_request_line_bytes) and its client (cap
// max_reply_line_bytes).
[[nodiscard]] LineAssembly assemble_line(std::string& line, std::string_view chunk, std::size_t cap);

// A deep link that can be handed to a running instance.
[[nodiscard]] bool link_fits_request(const std::optional<std::string>& deep_link);

// 16 random bytes from the system's random source as 32 lower-case hex digits; nothing when the
// source fails.
[[nodiscard]] std::optional<std::string> make_instance_token();

// Client side: reads `instance.lock` in `dir`, connects to 127.0.0.1 and sends the request. True only
// when the instance answered "ok". Never fails otherwise; every step has its deadline.
[[nodiscard]] bool forward_to_running_instance(const std::filesystem::path& dir,
                                               const std::optional<std::string>& deep_link,
                                               const InstanceTimeouts& timeouts = {});

// Why the primary lock was not taken.
struct PrimaryLockError {
  enum class Kind {
    Held,      // another process holds it
    Unusable,  // `primary.lock` could not be opened or locked: `os_error` tells why
  };
  Kind kind = Kind::Held;
  int os_error = 0;
  std::filesystem::path path;  // the lock file
};

// The advisory lock on `primary.lock` that makes a process the primary instance of a data directory.
// Released when the object is destroyed or the process ends (also by SIGKILL).
class PrimaryLock {
 public:
  // Tries once, without waiting: Held while another process holds it, Unusable when the file cannot
  // be opened (an unwritable data directory) or locked.
  [[nodiscard]] static Result<PrimaryLock, PrimaryLockError> try_acquire(const std::filesystem::path& dir);
  PrimaryLock(PrimaryLock&& other) noexcept;
  PrimaryLock& operator=(PrimaryLock&& other) noexcept;
  PrimaryLock(const PrimaryLock&) = delete;
  PrimaryLock& operator=(const PrimaryLock&) = delete;
  ~PrimaryLock();

 private:
  explicit PrimaryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The primary instance's listening socket on 127.0.0.1 and its token.
class InstanceListener {
 public:
  InstanceListener(int fd, std::uint16_t port, std::string token) : fd_(fd), port_(port), token_(std::move(token)) {}
  InstanceListener(InstanceListener&& other) noexcept;
  InstanceListener& operator=(InstanceListener&& other) noexcept;
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;
  ~InstanceListener();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Binds the listener on 127.0.0.1 with a system-chosen port and writes `instance.lock` in `dir`
// (a failed write leaves the instance unreachable; nothing is reported). Nothing when no listener can
// be bound. `token` is the instance's token (make_instance_token).
[[nodiscard]] std::optional<InstanceListener> become_primary_instance(const std::filesystem::path& dir,
                                                                      std::string token);

// The outcome of start-up's hand-over.
struct InstanceClaim {
  enum class Outcome {
    Forwarded,  // a running instance accepted the request: exit with success
    Primary,    // this process is the primary instance
    Blocked,    // another primary holds the lock and did not accept the request
    Unusable,   // the lock file cannot be used: `problem` says why
  };
  Outcome outcome = Outcome::Blocked;
  std::optional<PrimaryLock> lock;  // held while Primary
  std::string problem;              // Unusable: one line naming the file and the system's reason
};

// Runs the hand-over. The primary lock comes first: when it is free this process becomes the primary
// without talking to anybody (a stale `instance.lock` may name a port that another program took
// since). Only while another process holds the lock is the request sent to the port in
// `instance.lock`; both are retried until `patience` has passed. A deep link too long to forward is
// never sent, so such a start either becomes the primary or is Blocked.
[[nodiscard]] InstanceClaim claim_instance(const std::filesystem::path& dir, const std::optional<std::string>& deep_link,
                                           std::chrono::milliseconds patience = std::chrono::seconds(8),
                                           const InstanceTimeouts& timeouts = {});

class InstanceServer;

// What the primary instance holds on its data directory for its whole life: the primary lock, the
// instance server and what it takes to serve again. Shared by start-up, which ends the process, and
// the updater, which hands the directory to a new process; every operation may run on any thread.
class PrimaryInstance {
 public:
  PrimaryInstance(std::filesystem::path dir, PrimaryLock lock, std::string token,
                  std::shared_ptr<InstanceServer> server);

  // Before a successor process starts: stops the server but keeps the lock, so the successor's
  // start finds nobody answering and waits for the lock instead of handing its start over.
  void pause_for_successor();
  // The successor could not be started: serves again on a new listener and rewrites
  // `instance.lock`, so this process stays the one guarded primary.
  void resume();
  // Stops the server (when still running), then lets go of the lock; afterwards resume() does
  // nothing. Once a successor runs (it becomes the primary), and as the last step before the process
  // ends.
  void release();

 private:
  std::mutex mutex_;
  std::filesystem::path dir_;
  std::optional<PrimaryLock> lock_;
  std::string token_;
  std::shared_ptr<InstanceServer> server_;
};

// Called on the server thread for every accepted request, before "ok" is written.
using InstanceRequestHandler = std::function<void(InstanceRequest)>;

// Holds requests that arrive before the application can act on them (the server answers from the
// moment the listener exists, while the window is still opening) and hands them over once a handler
// is attached; afterwards every request goes straight to the handler. What it holds is bounded however
// many requests come: "show" requests merge into one, and of the links only the newest
// max_queued_links are kept.
class InstanceRequestRelay {
 public:
  // Called on the server thread.
  void deliver(InstanceRequest request);
  // Attaches the handler and hands it what was held: one "show" when any came, then the links kept, in
  // their order.
  void attach(InstanceRequestHandler handler);

 private:
  std::mutex mutex_;
  InstanceRequestHandler handler_;
  bool show_pending_ = false;
  std::deque<std::string> links_pending_;
};

// The thread `brenlow-instance`: one poll loop that serves up to max_instance_connections at once,
// each within its own total deadline; at the bound the oldest connection without a whole line is
// dropped to make room.
class InstanceServer {
 public:
  // Starts the thread. Nothing when it cannot be started.
  [[nodiscard]] static std::unique_ptr<InstanceServer> start(InstanceListener listener, InstanceRequestHandler handler,
                                                             const InstanceTimeouts& timeouts = {});
  ~InstanceServer();  // stops and joins
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Stops accepting and closes the listener; later starts no longer reach this instance. Idempotent.
  void stop();
  // Serves again, after stop(), on a new listener with the same handler. False when the server was
  // not stopped or its thread cannot start.
  [[nodiscard]] bool restart(InstanceListener listener);

 private:
  struct Impl;
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow
