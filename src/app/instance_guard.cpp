/*
 * Keeps one running instance per data directory. A start first tries a non-blocking flock on
 * `primary.lock`. While another process holds that lock, the start reads the port and token from
 * `instance.lock` and sends one request line over loopback TCP, retrying until its patience runs
 * out. The primary binds a loopback listener, publishes the port and token, and runs an
 * InstanceServer thread: a poll loop that checks each line's token, passes the request to a
 * handler (often an InstanceRequestRelay that holds requests until a handler is attached) and
 * replies "ok\n". PrimaryInstance serialises stopping, restarting and releasing the server and the
 * lock under one mutex.
 */
#include "app/instance_guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include "app/command.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace brenlow {

namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor that closes itself.
class Fd {
 public:
  // -1 marks an empty holder; reset() closes only non-negative descriptors, so an empty or
  // released Fd is never closed twice.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The descriptor already held is closed before the other's is taken; self-assignment is skipped
  // so it does not close its own descriptor.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  // Gives up ownership without closing: the caller must close the returned descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The text without Unicode white space at its end; white space at its start stays.
std::string_view trim_white_space_end(std::string_view s) {
  // This relies on the trimmed view pointing into `s`. For "  ab \n", `both` is "ab" at offset 2
  // with size 2, so the result is "  ab".
  const std::string_view both = trim_white_space(s);
  if (both.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(both.data() + both.size() - s.data()));
}

// A past deadline clamps to 0, so poll returns at once instead of blocking forever on a negative
// timeout. Truncation to whole milliseconds turns 1.9 ms left into 1.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  // Each retry after EINTR recomputes the time left from the same deadline. A positive result also
  // covers POLLERR or POLLHUP, which the caller's send or recv then reports.
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. A partial send
    // advances `data`, and the loop polls again for the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to and including the first "\n", within the deadline and at most `cap` bytes. Nothing on
// time-out, error, a longer line or a peer that closes before the line end.
std::optional<std::string> read_line(int fd, std::size_t cap, Clock::time_point deadline) {
  std::string line;
  char buf[1024];
  for (;;) {
    // One deadline bounds the whole line, not each recv.
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    // Bytes after the first "\n" in a chunk are ignored.
    switch (assemble_line(line, std::string_view(buf, static_cast<std::size_t>(n)), cap)) {
      case LineAssembly::NeedMore: break;
      case LineAssembly::Whole: return line;
      case LineAssembly::TooLong: return std::nullopt;
    }
  }
}

Fd connect_local(std::uint16_t port, Clock::time_point deadline) {
  // Non-blocking, so connect cannot wait past `deadline`.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fd();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // EINPROGRESS (or EINTR) means the connect goes on asynchronously. Once the socket is writable,
  // SO_ERROR tells whether it succeeded.
  if (errno != EINPROGRESS && errno != EINTR) return Fd();
  if (!wait_ready(fd.get(), POLLOUT, deadline)) return Fd();
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Fd();
  return fd;
}

bool set_nonblocking(int fd) {
  // Adds O_NONBLOCK and keeps the other status flags.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::optional<InstanceLockInfo> parse_instance_lock(std::string_view text) {
  // The port is the text before the first space and the token is everything after it. Because the
  // text is trimmed, the token cannot be empty: "8080 " trims to "8080" and is rejected.
  text = trim_white_space(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view port = text.substr(0, space);
  // One leading "+" is stripped by hand. The digit loop then rejects '-' and any other character.
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint16_t value = 0;
  // Parsing into uint16_t makes "70000" fail with result_out_of_range, so the port stays within 0
  // to 65535.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return InstanceLockInfo{value, std::string(text.substr(space + 1))};
}

std::string format_instance_lock(const InstanceLockInfo& info) {
  return std::to_string(info.port) + " " + info.token;
}

// The link goes in unescaped. Callers check link_fits_request first, so it holds no "\n" that
// would end the line early.
std::string encode_request_line(std::string_view token, const std::optional<std::string>& deep_link) {
  std::string line(token);
  if (deep_link) {
    line += " url ";
    line += *deep_link;
  } else {
    line += " show";
  }
  line += '\n';
  return line;
}

std::optional<InstanceRequest> decode_request_line(std::string_view line, std::string_view token) {
  // Only trailing white space goes, "\n" included. A line with leading space has an empty token
  // part and fails authentication.
  line = trim_white_space_end(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view given = line.substr(0, space);
  // The length is compared first because sodium_memcmp only compares equal lengths in constant
  // time. An empty expected token rejects every line.
  if (given.size() != token.size() || token.empty() || sodium_memcmp(given.data(), token.data(), token.size()) != 0)
    return std::nullopt;
  const std::string_view rest = line.substr(space + 1);
  const auto space2 = rest.find(' ');
  const std::string_view command = rest.substr(0, space2);
  // Words after "show" are ignored.
  if (command == "show") return InstanceRequest{InstanceRequest::Kind::Show, {}};
  // "url" needs a following space. "tok url " yields an empty link, which is accepted.
  if (command == "url" && space2 != std::string_view::npos) {
    const std::string_view arg = rest.substr(space2 + 1);
    if (arg.size() > max_forwarded_link_bytes) return std::nullopt;
    return InstanceRequest{InstanceRequest::Kind::Url, std::string(arg)};
  }
  return std::nullopt;
}

LineAssembly assemble_line(std::string& line, std::string_view chunk, std::size_t cap) {
  const auto nl = chunk.find('\n');
  const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
  // The test is written so `cap - take` is only computed once take <= cap and cannot wrap. With
  // cap 10, a 7-byte line and chunk "abcd\nxyz": take is 5, 7 > 5, so the result is TooLong and
  // `line` is left unchanged.
  if (take > cap || line.size() > cap - take) return LineAssembly::TooLong;
  line.append(chunk.substr(0, take));
  return nl == std::string_view::npos ? LineAssembly::NeedMore : LineAssembly::Whole;
}

bool link_fits_request(const std::optional<std::string>& deep_link) {
  // A "\n" inside the link would end the request line early, so such a link is never forwarded.
  return !deep_link || (deep_link->size() <= max_forwarded_link_bytes && deep_link->find('\n') == std::string::npos);
}

std::optional<std::string> make_instance_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop collects all 16, retrying on EINTR.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  // High nibble first: byte 0xa3 becomes "a3", giving 32 characters in all.
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 0x0f];
  }
  return token;
}

bool forward_to_running_instance(const std::filesystem::path& dir, const std::optional<std::string>& deep_link,
                                 const InstanceTimeouts& timeouts) {
  // A link that cannot be encoded fails before any file or socket work.
  if (!link_fits_request(deep_link)) return false;
  const auto text = read_file(dir / "instance.lock");
  if (!text) return false;
  const auto info = parse_instance_lock(*text);
  if (!info) return false;
  Fd fd = connect_local(info->port, Clock::now() + timeouts.connect);
  if (fd.get() < 0) return false;
  // The exchange deadline starts only after the connect, so the connect time does not eat into it.
  const auto deadline = Clock::now() + timeouts.exchange;
  if (!write_all(fd.get(), encode_request_line(info->token, deep_link), deadline)) return false;
  const auto reply = read_line(fd.get(), max_reply_line_bytes, deadline);
  // Surrounding white space, such as the "\n", is trimmed before comparing with "ok".
  return reply && trim_white_space(*reply) == "ok";
}

// --- PrimaryLock ---

Result<PrimaryLock, PrimaryLockError> PrimaryLock::try_acquire(const std::filesystem::path& dir) {
  // Only the flock on the open descriptor matters; the file's content is never read or written
  // here.
  const std::filesystem::path path = dir / "primary.lock";
  // O_CLOEXEC: a program this process starts (a URL opener, a fresh AppImage) must not inherit the lock.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(PrimaryLockError{PrimaryLockError::Kind::Unusable, errno, path});
  for (;;) {
    // On success the descriptor moves into the PrimaryLock. On every failure path `fd` closes it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return PrimaryLock(fd.release());
    if (errno == EINTR) continue;
    // Held carries os_error 0; only Unusable records errno.
    if (errno == EWOULDBLOCK) return fail(PrimaryLockError{PrimaryLockError::Kind::Held, 0, path});
    return fail(PrimaryLockError{PrimaryLockError::Kind::Unusable, errno, path});
  }
}

// The moved-from lock holds -1 and closes nothing. Closing the descriptor is what releases the
// flock.
PrimaryLock::PrimaryLock(PrimaryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PrimaryLock& PrimaryLock::operator=(PrimaryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrimaryLock::~PrimaryLock() {
  if (fd_ >= 0) ::close(fd_);
}

// --- InstanceListener ---

InstanceListener::InstanceListener(InstanceListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), token_(std::move(other.token_)) {}

// The old socket is closed before the other's is taken; the moved-from listener keeps fd -1.
InstanceListener& InstanceListener::operator=(InstanceListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    token_ = std::move(other.token_);
  }
  return *this;
}

InstanceListener::~InstanceListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<InstanceListener> become_primary_instance(const std::filesystem::path& dir, std::string token) {
  // This socket is blocking. InstanceServer::start and restart make it non-blocking before
  // serving.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; getsockname below reads which one.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::nullopt;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return std::nullopt;
  const std::uint16_t port = ntohs(bound.sin_port);
  // Written after listen(): a client that reads the file can connect at once, and the backlog
  // holds it until the server thread accepts.
  const std::string content = format_instance_lock({port, token});
  (void)atomic_write(dir / "instance.lock", std::string_view(content));
  return InstanceListener(fd.release(), port, std::move(token));
}

InstanceClaim claim_instance(const std::filesystem::path& dir, const std::optional<std::string>& deep_link,
                             std::chrono::milliseconds patience, const InstanceTimeouts& timeouts) {
  // Checked once: an unforwardable link only waits for the lock.
  const bool can_forward = link_fits_request(deep_link);
  const auto give_up = Clock::now() + patience;
  for (;;) {
    // The lock is tried again on every round, so a holder that quits lets this start become the
    // primary.
    auto lock = PrimaryLock::try_acquire(dir);
    if (lock) return {InstanceClaim::Outcome::Primary, std::move(*lock), {}};
    // Unusable ends the hand-over at once with no retry. The problem text combines the path and
    // the system's error text.
    if (lock.error().kind == PrimaryLockError::Kind::Unusable) {
      return {InstanceClaim::Outcome::Unusable, std::nullopt,
              "não foi possível usar " + lock.error().path.string() + ": " + os_error_text(lock.error().os_error)};
    }
    // Another process is the primary: only now is `instance.lock` trusted with the request.
    if (can_forward && forward_to_running_instance(dir, deep_link, timeouts))
      return {InstanceClaim::Outcome::Forwarded, std::nullopt, {}};
    // The deadline is checked after an attempt, so a zero patience still tries the lock and the
    // forward once.
    if (Clock::now() >= give_up) return {InstanceClaim::Outcome::Blocked, std::nullopt, {}};
    // The holder is starting (its server is not up yet) or quitting (it releases the lock soon).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// --- PrimaryInstance ---

PrimaryInstance::PrimaryInstance(std::filesystem::path dir, PrimaryLock lock, std::string token,
                                 std::shared_ptr<InstanceServer> server)
    : dir_(std::move(dir)), lock_(std::move(lock)), token_(std::move(token)), server_(std::move(server)) {}

// The lock stays held, so the successor's claim keeps failing to forward and keeps waiting for the
// lock.
void PrimaryInstance::pause_for_successor() {
  std::lock_guard guard(mutex_);
  if (server_) server_->stop();
}

void PrimaryInstance::resume() {
  std::lock_guard guard(mutex_);
  // After release(), or without a server, there is nothing to resume. A failed bind or restart
  // leaves the instance unreachable without a report.
  if (!lock_ || !server_) return;
  if (auto listener = become_primary_instance(dir_, token_)) (void)server_->restart(std::move(*listener));
}

void PrimaryInstance::release() {
  std::lock_guard guard(mutex_);
  if (server_) server_->stop();
  // Destroying the PrimaryLock closes its descriptor and frees the flock.
  lock_.reset();
}

// --- InstanceRequestRelay ---

void InstanceRequestRelay::deliver(InstanceRequest request) {
  // The handler runs while mutex_ is held, so deliver and attach never interleave. A handler must
  // not call back into this relay, because std::mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (handler_) {
    handler_(std::move(request));
  } else if (request.kind == InstanceRequest::Kind::Show) {
    show_pending_ = true;
  } else {
    // When the queue is full, the oldest link is dropped so the newest are kept.
    if (links_pending_.size() >= max_queued_links) links_pending_.pop_front();
    links_pending_.push_back(std::move(request.url));
  }
}

void InstanceRequestRelay::attach(InstanceRequestHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  // A held "show" is handed over before the links, and the links keep their arrival order.
  if (std::exchange(show_pending_, false)) handler_(InstanceRequest{InstanceRequest::Kind::Show, {}});
  for (std::string& link : links_pending_) handler_(InstanceRequest{InstanceRequest::Kind::Url, std::move(link)});
  links_pending_.clear();
}

// --- InstanceServer ---

namespace {

// One accepted connection of the instance server.
struct Connection {
  Fd fd;
  Clock::time_point deadline;  // the whole request and reply must be done by then
  std::string received;        // bytes of the request line read so far
  std::string reply;           // bytes of "ok\n" not yet written; only once a whole valid line arrived
  bool answered = false;       // a whole valid line arrived
  bool done = false;           // to be closed
};

}  // namespace

// State shared by the server thread and stop/restart. `listener` is replaced only while the thread
// is joined, under `control`.
struct InstanceServer::Impl {
  InstanceListener listener;
  InstanceRequestHandler handler;
  InstanceTimeouts timeouts;
  Fd stop_event;
  std::thread thread;
  std::mutex control;  // serialises stop and restart
  // True from stop() until a successful restart().
  bool stopped = false;

  Impl(InstanceListener l, InstanceRequestHandler h, InstanceTimeouts t)
      : listener(std::move(l)), handler(std::move(h)), timeouts(t) {}

  // On EAGAIN the unsent rest stays in `reply` for the next POLLOUT. `done` is set when everything
  // is sent or on a hard error.
  void write_reply(Connection& c) {
    while (!c.reply.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;  // a failed reply is dropped
        return;
      }
      c.reply.erase(0, static_cast<std::size_t>(n));
    }
    c.done = true;
  }

  // Reads what has arrived; a whole line is answered at once, anything unusable closes the connection.
  void read_request(Connection& c) {
    char buf[1024];
    for (;;) {
      // The accepted socket is non-blocking, so reading until EAGAIN drains what has arrived
      // without waiting.
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
        return;
      }
      if (n == 0) {
        c.done = true;  // closed before the line end
        return;
      }
      const auto step =
          assemble_line(c.received, std::string_view(buf, static_cast<std::size_t>(n)), max_request_line_bytes);
      if (step == LineAssembly::NeedMore) continue;
      if (step == LineAssembly::TooLong) {
        c.done = true;
        return;
      }
      // `received` is complete and ends with "\n", which decode_request_line trims off.
      auto request = decode_request_line(c.received, listener.token());
      if (!request) {
        c.done = true;
        return;
      }
      // The handler runs on the server thread, so a slow handler delays every other connection.
      handler(std::move(*request));
      c.answered = true;
      c.reply = "ok\n";
      write_reply(c);
      return;
    }
  }

  // Makes room for one more connection: the oldest one that has not sent a whole line goes, so idle
  // connections can never keep a real request out. False when every open connection is being answered.
  static bool drop_oldest_idle(std::vector<Connection>& open) {
    // `open` is kept in accept order, so the first unanswered entry is the oldest.
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (!it->answered) {
        open.erase(it);
        return true;
      }
    }
    return false;
  }

  // Each round prunes closed or expired connections and builds the poll set: index 0 is the stop
  // event, index 1 the listener (fd -1 while paused, which poll ignores), and connection i sits at
  // index i + 2.
  void run() {
    std::vector<Connection> open;
    std::vector<pollfd> fds;
    Clock::time_point accept_paused_until{};
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(open, [now](const Connection& c) { return c.done || c.deadline <= now; });
      fds.clear();
      const bool accepting = now >= accept_paused_until;
      fds.push_back({stop_event.get(), POLLIN, 0});
      fds.push_back({accepting ? listener.fd() : -1, POLLIN, 0});
      int timeout = accepting ? -1 : remaining_ms(accept_paused_until) + 1;
      for (const Connection& c : open) {
        fds.push_back({c.fd.get(), static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
        // The +1 makes poll wake after the deadline rather than just before it. With 1.6 ms left,
        // remaining_ms gives 1 and the timeout is 2, so the next prune sees the deadline passed.
        const int left = remaining_ms(c.deadline) + 1;
        if (timeout < 0 || left < timeout) timeout = left;
      }
      const int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the stop event ends the thread; the open connections close when `open` is
      // destroyed.
      if (fds[0].revents != 0) return;
      // Connections accepted below are added only after this loop, so the indices here still match
      // `fds`.
      for (std::size_t i = 0; i < open.size(); ++i) {
        const short ev = fds[i + 2].revents;
        if (ev == 0) continue;
        if (open[i].answered) {
          write_reply(open[i]);
        } else {
          read_request(open[i]);
        }
      }
      if (accepting && fds[1].revents != 0) {
        // An error on the listener ends the thread.
        if (fds[1].revents & (POLLERR | POLLNVAL)) return;
        accept_all(open, accept_paused_until);
      }
    }
  }

  void accept_all(std::vector<Connection>& open, Clock::time_point& accept_paused_until) {
    for (;;) {
      Fd conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (conn.get() < 0) {
        // ECONNABORTED concerns only that one connection, so the next one in the backlog is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Out of descriptors or memory: free one and let the backlog wait a moment instead of spinning.
        (void)drop_oldest_idle(open);
        accept_paused_until = Clock::now() + std::chrono::milliseconds(50);
        return;
      }
      // Closed connections are removed first, so they do not count against
      // max_instance_connections.
      std::erase_if(open, [](const Connection& c) { return c.done; });
      if (open.size() >= max_instance_connections && !drop_oldest_idle(open)) continue;  // `conn` closes
      Connection& added = open.emplace_back();
      added.fd = std::move(conn);
      // Each connection's deadline counts from its accept.
      added.deadline = Clock::now() + timeouts.exchange;
      // A client writes its line right after connecting: it is usually here already.
      read_request(open.back());
    }
  }

  bool launch() {
    try {
      // The lambda captures `this`; stop() joins the thread before the Impl can go away.
      thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "brenlow-instanc");  // 15 characters: the system's limit
        run();
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
};

std::unique_ptr<InstanceServer> InstanceServer::start(InstanceListener listener, InstanceRequestHandler handler,
                                                      const InstanceTimeouts& timeouts) {
  auto impl = std::make_unique<Impl>(std::move(listener), std::move(handler), timeouts);
  // The stop event is created before the thread starts, because run() polls it from the first
  // round.
  impl->stop_event = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl->stop_event.get() < 0) return nullptr;
  // accept_all loops until EAGAIN, which only ends it on a non-blocking listener.
  if (!set_nonblocking(impl->listener.fd())) return nullptr;
  if (!impl->launch()) return nullptr;
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void InstanceServer::stop() {
  std::lock_guard lock(impl_->control);
  if (impl_->stopped) return;
  impl_->stopped = true;
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop_event.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  // Closing the old listener makes later connects to its port fail.
  impl_->listener = InstanceListener(-1, 0, {});
  std::uint64_t drained = 0;
  (void)!::read(impl_->stop_event.get(), &drained, sizeof drained);
}

bool InstanceServer::restart(InstanceListener listener) {
  std::lock_guard lock(impl_->control);
  // The new listener is made non-blocking before the thread can accept on it.
  if (!impl_->stopped || !set_nonblocking(listener.fd())) return false;
  impl_->listener = std::move(listener);
  if (!impl_->launch()) {
    // If the thread cannot start, the new listener is closed and the server stays stopped.
    impl_->listener = InstanceListener(-1, 0, {});
    return false;
  }
  impl_->stopped = false;
  return true;
}

// stop() does nothing here if the server was already stopped.
InstanceServer::~InstanceServer() { stop(); }

}  // namespace brenlow
