/*
 * Tests the single-instance hand-over. First come pure functions: the instance.lock text of "port
 * token", the request line "<token> show" or "<token> url <link>" with its decoder, line assembly
 * under a byte cap, and random tokens. Then, in a fresh temporary data directory per test, a
 * primary takes PrimaryLock, publishes instance.lock and runs an InstanceServer that records
 * requests. Later starts call forward_to_running_instance or claim_instance, whose outcomes
 * (Primary, Forwarded, Blocked, Unusable) the tests check against stale files, foreign listeners,
 * silent clients, a paused or released PrimaryInstance and a stopped server. InstanceRequestRelay
 * is tested for holding requests until the app attaches.
 */
#include "app/instance_guard.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/command.hpp"
#include "app/loopback_client.hpp"
#include "core/files.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 32 lower-case hex digits, the same shape that make_instance_token produces; the tables use it as
// a fixed token.
const std::string token = "0123456789abcdef0123456789abcdef";

TEST(InstanceLock, ParseTable) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::uint16_t> port;
    std::string token;
  };
  // Per these rows, a port is an optional single plus sign followed by decimal digits up to 65535.
  // White space must follow it, and the token is the rest with outer white space trimmed and inner
  // spaces kept. Leading white space is allowed.
  const Row rows[] = {
      {"plain", "4567 " + token, 4567, token},
      {"plus sign and line end", "+123 abc\n", 123, "abc"},
      {"white space around", "  \t80 tok  \n", 80, "tok"},
      {"token keeps inner spaces", "9 a b", 9, "a b"},
      {"largest port", "65535 t", 65535, "t"},
      {"minus one", "-1 abc", std::nullopt, ""},
      {"overflow", "99999 abc", std::nullopt, ""},
      {"no space", "123", std::nullopt, ""},
      {"lone plus", "+ abc", std::nullopt, ""},
      {"double sign", "++1 abc", std::nullopt, ""},
      {"letters", "12a abc", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto info = parse_instance_lock(row.text);
    // An ASSERT ends the whole test on a mismatch. That keeps *row.port from being read on a row
    // that has no port.
    ASSERT_EQ(info.has_value(), row.port.has_value());
    if (info) {
      EXPECT_EQ(info->port, *row.port);
      EXPECT_EQ(info->token, row.token);
    }
  }
  // Formatting writes the port, one space and the token, which parses back to the same pair.
  EXPECT_EQ(format_instance_lock({4567, token}), "4567 " + token);
}

TEST(InstanceRequestLine, EncodeAndDecodeTable) {
  EXPECT_EQ(encode_request_line(token, std::nullopt), token + " show\n");
  EXPECT_EQ(encode_request_line(token, std::string("brenlow://x")), token + " url brenlow://x\n");

  using K = InstanceRequest::Kind;
  struct Row {
    const char* name;
    std::string line;
    std::optional<K> kind;
    std::string url;
  };
  // A link of exactly max_forwarded_link_bytes is accepted; one byte more rejects the whole line.
  const std::string longest(max_forwarded_link_bytes, 'a');
  // Per these rows, a line must start with the exact token followed by a space. show ignores
  // further words, and url takes the rest of the line as the link with inner spaces kept. A
  // trailing carriage return, and even a trailing ideographic space, do not spoil the command.
  const Row rows[] = {
      {"show", token + " show\n", K::Show, ""},
      {"show with further words", token + " show me now\n", K::Show, ""},
      {"link", token + " url brenlow://auth-callback?code=1\n", K::Url, "brenlow://auth-callback?code=1"},
      {"link keeps its inner spaces", token + " url a b\n", K::Url, "a b"},
      {"longest link", token + " url " + longest + "\n", K::Url, longest},
      {"link one byte too long", token + " url " + longest + "a\n", std::nullopt, ""},
      {"url without argument", token + " url\n", std::nullopt, ""},
      // Trailing white space goes before the split, so a lone space leaves no argument.
      {"url with one space", token + " url \n", std::nullopt, ""},
      {"unknown command", token + " open\n", std::nullopt, ""},
      {"no space", token + "\n", std::nullopt, ""},
      {"leading space", " " + token + " show\n", std::nullopt, ""},
      {"wrong token", std::string(32, 'f') + " show\n", std::nullopt, ""},
      {"token prefix", token.substr(0, 31) + " show\n", std::nullopt, ""},
      {"carriage return", token + " show\r\n", K::Show, ""},
      {"Unicode space at the end", token + " show\u3000\n", K::Show, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto req = decode_request_line(row.line, token);
    ASSERT_EQ(req.has_value(), row.kind.has_value());
    if (req) {
      EXPECT_EQ(req->kind, *row.kind);
      EXPECT_EQ(req->url, row.url);
    }
  }
  // Without this, " show" would match an empty token followed by a space.
  EXPECT_FALSE(decode_request_line(" show\n", "")) << "an empty token never matches";
}

TEST(InstanceRequestLine, AssemblyTable) {
  using A = LineAssembly;
  struct Row {
    const char* name;
    std::vector<std::string> chunks;  // fed in order until the outcome is no longer NeedMore
    std::size_t cap;
    A outcome;
    std::string line;
  };
  // The encoded request carrying the longest allowed link. It is split at byte 1024 to cross
  // chunks, and it must still fit max_request_line_bytes.
  const std::string longest = encode_request_line(token, std::string(max_forwarded_link_bytes, 'a'));
  // The cap counts bytes including the line end. On TooLong the line keeps only what earlier
  // chunks added: with a cap of 10, "abcde" then "fghijk" ends as "abcde". Ten bytes with no line
  // end are still NeedMore, and the "\n" after them is TooLong.
  const Row rows[] = {
      {"one chunk", {"abc\n"}, 10, A::Whole, "abc\n"},
      {"split anywhere", {"a", "bc", "\n"}, 10, A::Whole, "abc\n"},
      {"bytes after the line end are not taken", {"ab\nc\n", "never read"}, 10, A::Whole, "ab\n"},
      {"no line end yet", {"ab", "", "cd"}, 10, A::NeedMore, "abcd"},
      {"a lone line end", {"\n"}, 10, A::Whole, "\n"},
      {"exactly the cap, line end included", {"abcde", "fghi\n"}, 10, A::Whole, "abcdefghi\n"},
      {"the line end one past the cap", {"abcdefghij", "\n"}, 10, A::TooLong, "abcdefghij"},
      {"past the cap before any line end", {"abcde", "fghijk"}, 10, A::TooLong, "abcde"},
      {"one chunk past the cap", {"abcdefghijk\n"}, 10, A::TooLong, ""},
      {"a zero cap takes nothing", {"\n"}, 0, A::TooLong, ""},
      {"the longest request fits the server's cap", {longest.substr(0, 1024), longest.substr(1024)},
       max_request_line_bytes, A::Whole, longest},
      {"a request past the server's cap", {std::string(max_request_line_bytes, 'a'), "\n"}, max_request_line_bytes,
       A::TooLong, std::string(max_request_line_bytes, 'a')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string line;
    A outcome = A::NeedMore;
    for (const std::string& chunk : row.chunks) {
      outcome = assemble_line(line, chunk, row.cap);
      // Feeding stops at the first final outcome, so chunks after it, such as "never read", are
      // never passed in.
      if (outcome != A::NeedMore) break;
    }
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(line, row.line);
  }
}

TEST(InstanceToken, Is32LowerCaseHexDigits) {
  const auto a = make_instance_token();
  const auto b = make_instance_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls must give different tokens.
  EXPECT_NE(*a, *b);
}

class InstanceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name carries the process id and the test name, so tests and parallel runs never share an
    // instance.lock. The directory is emptied before each test and removed after it.
    dir_ = fs::temp_directory_path() / ("brenlow-instance-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Meaningful only once a primary has written instance.lock into dir_.
  std::uint16_t published_port() const { return parse_instance_lock(*read_file(dir_ / "instance.lock"))->port; }

  // Connection and exchange limits. The exchange limit is cut to 300 ms, against the program's 2 s
  // noted further down, so stuck connections expire quickly.
  InstanceTimeouts fast_{std::chrono::milliseconds(400), std::chrono::milliseconds(300)};
  fs::path dir_;
};

// A primary with its server; records what it was asked.
struct Primary {
  // Empty when PrimaryLock::try_acquire failed; tests assert on it.
  std::optional<PrimaryLock> lock;
  std::unique_ptr<InstanceServer> server;
  // Tests lock mutex before reading requests, which the server's callback fills.
  std::mutex mutex;
  std::vector<InstanceRequest> requests;

  Primary(const fs::path& dir, const InstanceTimeouts& t) {
    if (auto taken = PrimaryLock::try_acquire(dir)) lock = std::move(*taken);
    // Publishes instance.lock with this listener's port and a fresh token; the tests read both
    // back from the file.
    auto listener = become_primary_instance(dir, *make_instance_token());
    server = InstanceServer::start(std::move(*listener), [this](InstanceRequest r) {
      std::lock_guard l(mutex);
      requests.push_back(std::move(r));
    }, t);
  }
};

TEST_F(InstanceDir, SecondStartHandsShowOrTheLinkToThePrimary) {
  Primary primary(dir_, fast_);
  ASSERT_TRUE(primary.lock);
  const auto content = read_file(dir_ / "instance.lock");
  ASSERT_TRUE(content);
  const auto info = parse_instance_lock(*content);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->token.size(), 32u);

  EXPECT_TRUE(forward_to_running_instance(dir_, std::nullopt, fast_));
  EXPECT_TRUE(forward_to_running_instance(dir_, std::string("BRENLOW://auth-callback#x"), fast_));
  // A second process (the lock is taken per open file, so this process counts as another one).
  const InstanceClaim claim = claim_instance(dir_, std::nullopt, 1s, fast_);
  // The primary itself received all three hand-overs, in order.
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Forwarded);
  std::lock_guard l(primary.mutex);
  ASSERT_EQ(primary.requests.size(), 3u);
  EXPECT_EQ(primary.requests[0].kind, InstanceRequest::Kind::Show);
  EXPECT_EQ(primary.requests[1].kind, InstanceRequest::Kind::Url);
  EXPECT_EQ(primary.requests[1].url, "BRENLOW://auth-callback#x");
}

TEST_F(InstanceDir, WrongTokenGetsNoAnswer) {
  Primary primary(dir_, fast_);
  const auto info = parse_instance_lock(*read_file(dir_ / "instance.lock"));
  // Rewriting the token makes the client present one the server does not hold. It then gets no
  // answer, and nothing is recorded.
  ASSERT_TRUE(atomic_write(dir_ / "instance.lock", format_instance_lock({info->port, std::string(32, '0')})));
  EXPECT_FALSE(forward_to_running_instance(dir_, std::nullopt, fast_));
  std::lock_guard l(primary.mutex);
  EXPECT_TRUE(primary.requests.empty());
}

TEST_F(InstanceDir, ASilentClientDoesNotBlockTheNext) {
  Primary primary(dir_, fast_);
  // Connect and say nothing, and a second one that sends an endless line.
  const int silent = test::connect_loopback(published_port());
  const int flood = test::connect_loopback(published_port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(flood, 0);
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    const std::string junk(4096, 'x');
    // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
    // SIGPIPE, so the loop ends when the server drops the flood.
    while (!stop && ::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  const auto start = std::chrono::steady_clock::now();
  // The client's exchange limit is raised to 2 s, so the 1.5 s bound depends on the server's own
  // 300 ms deadlines.
  EXPECT_TRUE(forward_to_running_instance(dir_, std::nullopt, {400ms, 2000ms}));
  // Each stuck connection costs the server at most its deadline (300 ms here).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  stop = true;
  ::shutdown(flood, SHUT_RDWR);
  flooder.join();
  ::close(silent);
  ::close(flood);
}

TEST_F(InstanceDir, IdleConnectionsBeyondTheBoundNeverKeepAHandOverOut) {
  const InstanceTimeouts program{};  // the program's own limits: 400 ms to connect, 2 s for the exchange
  Primary primary(dir_, program);
  // Ensures that the 500 idle connections exceed the server's bound.
  static_assert(max_instance_connections < 500);
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = test::connect_loopback(published_port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  EXPECT_TRUE(forward_to_running_instance(dir_, std::nullopt, program));
  EXPECT_TRUE(forward_to_running_instance(dir_, std::string("brenlow://auth-callback#x"), program));
  // The server made room by closing the oldest idle connections.
  int closed = 0;
  for (int fd : idle) {
    char c;
    // With MSG_DONTWAIT, recv returns 0 only on end of stream, meaning the server closed this
    // connection; an open idle one would report no data instead.
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
    ::close(fd);
  }
  // At least the connections beyond the bound must have been closed.
  EXPECT_GE(closed, 500 - static_cast<int>(max_instance_connections));
  std::lock_guard l(primary.mutex);
  ASSERT_EQ(primary.requests.size(), 2u);
  EXPECT_EQ(primary.requests[0].kind, InstanceRequest::Kind::Show);
  EXPECT_EQ(primary.requests[1].url, "brenlow://auth-callback#x");
}

// Another program on the port that a stale instance.lock names: it answers "ok" to anything and
// keeps what it was sent.
class ForeignListener {
 public:
  ForeignListener() {
    // Reuses become_primary_instance in a scratch directory only to get a listening loopback
    // socket and its port.
    auto listener = become_primary_instance(scratch_, "unused");
    port_ = listener->port();
    fd_ = listener->fd();
    // listener_ keeps the socket open for as long as the thread accepts on fd_.
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short poll lets the loop see stop_ within 50 ms.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        ++connections_;
        char buf[8192];
        pollfd q{conn, POLLIN, 0};
        // Waits at most 300 ms for data and keeps one recv's worth. It answers "ok" even when
        // nothing arrived.
        if (::poll(&q, 1, 300) > 0) {
          const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          std::lock_guard l(mutex_);
          if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
        }
        (void)!::send(conn, "ok\n", 3, MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  ~ForeignListener() {
    // The thread sees stop_ within one poll period, so join returns promptly.
    stop_ = true;
    thread_.join();
    fs::remove_all(scratch_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_; }
  [[nodiscard]] std::string received() {
    std::lock_guard l(mutex_);
    return received_;
  }

 private:
  // Built during member initialization, so the directory exists before the constructor body uses
  // it.
  fs::path scratch_ = [] {
    fs::path p = fs::temp_directory_path() / ("brenlow-foreign-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  std::optional<InstanceListener> listener_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

TEST_F(InstanceDir, AFreeLockIsTakenWithoutTalkingToTheStalePort) {
  ForeignListener foreign;
  // A stale instance.lock names the foreign port and a valid-looking token.
  ASSERT_TRUE(atomic_write(dir_ / "instance.lock", format_instance_lock({foreign.port(), token})));
  for (const std::optional<std::string>& link :
       {std::optional<std::string>(), std::optional<std::string>("brenlow://auth-callback?code=123456")}) {
    SCOPED_TRACE(link.value_or("show"));
    InstanceClaim claim = claim_instance(dir_, link, 1s, fast_);
    EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Primary);
    EXPECT_TRUE(claim.lock.has_value());
  }  // each claim's lock is released again here
  // The lock was free, so claim_instance must become primary without connecting to the published
  // port at all.
  EXPECT_EQ(foreign.connections(), 0);
  EXPECT_EQ(foreign.received(), "") << "neither the token nor a deep link left this process";
}

TEST_F(InstanceDir, ALockFileThatCannotBeOpenedIsReportedAtOnce) {
  struct Row {
    const char* name;
    std::function<fs::path()> prepare;  // the data directory to use
    int error;
  };
  const Row rows[] = {
      // Running as root, permissions do not stop the open: something in the way does.
      {"a directory named primary.lock",
       [&] {
         fs::create_directories(dir_ / "a" / "primary.lock" / "inside");
         return dir_ / "a";
       },
       EISDIR},
      {"a file where the data directory should be",
       [&] {
         std::ofstream(dir_ / "b") << "x";
         return dir_ / "b";
       },
       ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = row.prepare();
    const auto start = std::chrono::steady_clock::now();
    // 8 s of patience, against the 4 s bound below: an open error must end the claim at once
    // rather than be retried.
    const InstanceClaim claim = claim_instance(dir, std::nullopt, 8s, fast_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "not after the 8 s of patience";
    EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Unusable);
    EXPECT_FALSE(claim.lock.has_value());
    // The problem text is the fixed prefix, the path of primary.lock, and os_error_text for the
    // row's error number.
    EXPECT_EQ(claim.problem, "não foi possível usar " + (dir / "primary.lock").string() + ": " + os_error_text(row.error));
  }
}

// The primary as start-up builds it: the lock, a server that records what it is asked, and the
// hold that the updater and the exit use.
struct GuardedPrimary {
  // Shared, because PrimaryInstance holds the server too.
  std::shared_ptr<InstanceServer> server;
  std::mutex mutex;
  std::vector<InstanceRequest> requests;
  std::unique_ptr<PrimaryInstance> primary;

  GuardedPrimary(const fs::path& dir, const InstanceTimeouts& t) {
    InstanceClaim claim = claim_instance(dir, std::nullopt, 1s, t);
    // When the claim fails, primary stays null; the tests assert on it.
    if (claim.outcome != InstanceClaim::Outcome::Primary) return;
    const std::string token = *make_instance_token();
    server = InstanceServer::start(*become_primary_instance(dir, token), [this](InstanceRequest r) {
      std::lock_guard l(mutex);
      requests.push_back(std::move(r));
    }, t);
    // PrimaryInstance takes the claimed lock, the published token and the server, and it offers
    // pause_for_successor, resume and release.
    primary = std::make_unique<PrimaryInstance>(dir, std::move(*claim.lock), token, server);
  }
  std::size_t request_count() {
    std::lock_guard l(mutex);
    return requests.size();
  }
};

TEST_F(InstanceDir, WhileASuccessorStartsNobodyElseBecomesPrimaryAndAFailedStartServesAgain) {
  GuardedPrimary old(dir_, fast_);
  ASSERT_TRUE(old.primary);
  old.primary->pause_for_successor();
  // Paused: a start finds nobody answering and the lock held.
  EXPECT_EQ(claim_instance(dir_, std::nullopt, 300ms, fast_).outcome, InstanceClaim::Outcome::Blocked);
  // The successor did not start: the old process serves again and publishes its new port.
  ASSERT_TRUE(atomic_write(dir_ / "instance.lock", std::string_view("1 stale")));
  old.primary->resume();
  ASSERT_TRUE(parse_instance_lock(*read_file(dir_ / "instance.lock")));
  EXPECT_NE(parse_instance_lock(*read_file(dir_ / "instance.lock"))->port, 1);
  EXPECT_EQ(claim_instance(dir_, std::nullopt, 1s, fast_).outcome, InstanceClaim::Outcome::Forwarded);
  // Exactly the one forwarded claim reached the old primary.
  EXPECT_EQ(old.request_count(), 1u);
}

TEST_F(InstanceDir, ASuccessorThatStartedGetsTheLockOnceItIsReleased) {
  GuardedPrimary old(dir_, fast_);
  ASSERT_TRUE(old.primary);
  old.primary->pause_for_successor();
  std::optional<InstanceClaim> successor;
  // 3 s of patience, well beyond the 300 ms before release.
  std::thread start([&] { successor = claim_instance(dir_, std::nullopt, 3s, fast_); });
  std::this_thread::sleep_for(300ms);  // the successor keeps retrying meanwhile
  old.primary->release();
  start.join();
  EXPECT_EQ(successor->outcome, InstanceClaim::Outcome::Primary);
  EXPECT_EQ(old.request_count(), 0u) << "the start was never handed to the quitting process";
  const std::string published = *read_file(dir_ / "instance.lock");
  old.primary->resume();
  // resume after release leaves instance.lock unchanged, because the file now belongs to the
  // successor.
  EXPECT_EQ(*read_file(dir_ / "instance.lock"), published) << "a released primary never serves again";
}

TEST_F(InstanceDir, AStaleLockFileBlocksNobody) {
  {
    Primary dead(dir_, fast_);  // gone at the end of this scope, leaving instance.lock behind
  }
  ASSERT_TRUE(fs::exists(dir_ / "instance.lock"));
  // The dead primary's instance.lock is still there, but its lock was freed, so the claim ends
  // Primary.
  const InstanceClaim claim = claim_instance(dir_, std::nullopt, 1s, fast_);
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Primary);
}

TEST_F(InstanceDir, AListenerThatNeverAnswersDoesNotBlockAFreeLock) {
  // Another program on the port of a stale instance.lock that accepts and says nothing.
  auto listener = become_primary_instance(dir_, "abc");
  ASSERT_TRUE(listener);
  const auto start = std::chrono::steady_clock::now();
  const InstanceClaim claim = claim_instance(dir_, std::nullopt, 1s, fast_);
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Primary);
  // The free lock is taken within the 1.5 s bound, without waiting on the listener.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(InstanceDir, APrimaryThatDoesNotAnswerLeavesTheSecondStartBlocked) {
  // The lock is held with no server and no published port, so nobody can answer.
  auto lock = PrimaryLock::try_acquire(dir_);
  ASSERT_TRUE(lock);
  const InstanceClaim claim = claim_instance(dir_, std::nullopt, 300ms, fast_);
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Blocked);
}

TEST_F(InstanceDir, AQuittingPrimaryHandsOverItsLock) {
  auto primary = std::make_unique<Primary>(dir_, fast_);
  // The stopped server no longer answers, yet the lock stays held until primary is destroyed 200
  // ms later. The claim must wait through that and then take the lock.
  primary->server->stop();  // as before installing an update
  std::thread quit([&] {
    std::this_thread::sleep_for(200ms);
    primary.reset();
  });
  const InstanceClaim claim = claim_instance(dir_, std::nullopt, 3s, fast_);
  quit.join();
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Primary);
}

TEST_F(InstanceDir, ATooLongLinkIsNeverForwarded) {
  Primary primary(dir_, fast_);
  const std::string link = "brenlow://" + std::string(max_forwarded_link_bytes, 'a');
  EXPECT_FALSE(forward_to_running_instance(dir_, link, fast_));
  // The link cannot be forwarded and the lock is held, so the claim ends Blocked after 200 ms.
  const InstanceClaim claim = claim_instance(dir_, link, 200ms, fast_);
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Blocked);
  std::lock_guard l(primary.mutex);
  EXPECT_TRUE(primary.requests.empty());
}

TEST_F(InstanceDir, AStoppedServerNoLongerAnswers) {
  Primary primary(dir_, fast_);
  primary.server->stop();
  // A second stop must be harmless.
  primary.server->stop();
  EXPECT_FALSE(forward_to_running_instance(dir_, std::nullopt, fast_));
}

}  // namespace
}  // namespace brenlow

namespace brenlow {
namespace {

// Requests delivered before attach are held and replayed in order when attach is called; later
// ones go straight to the callback.
TEST(InstanceRelay, HoldsEarlyRequestsUntilTheAppAttaches) {
  InstanceRequestRelay relay;
  relay.deliver({InstanceRequest::Kind::Show, ""});
  relay.deliver({InstanceRequest::Kind::Url, "brenlow://a"});
  std::vector<InstanceRequest> seen;
  relay.attach([&](InstanceRequest r) { seen.push_back(std::move(r)); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, InstanceRequest::Kind::Show);
  EXPECT_EQ(seen[1].url, "brenlow://a");
  relay.deliver({InstanceRequest::Kind::Url, "brenlow://b"});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].url, "brenlow://b");
}

// However many arrive early, the relay replays one show and then the newest max_queued_links
// links, oldest first.
TEST(InstanceRelay, HoldsOneShowAndTheNewestLinksHoweverManyCameEarly) {
  InstanceRequestRelay relay;
  for (int i = 0; i < 10000; ++i) {
    relay.deliver({InstanceRequest::Kind::Show, ""});
    relay.deliver({InstanceRequest::Kind::Url, "brenlow://" + std::to_string(i)});
  }
  std::vector<InstanceRequest> seen;
  relay.attach([&](InstanceRequest r) { seen.push_back(std::move(r)); });
  ASSERT_EQ(seen.size(), 1 + max_queued_links);
  EXPECT_EQ(seen[0].kind, InstanceRequest::Kind::Show);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, InstanceRequest::Kind::Url);
    // seen[i] holds link number 10000 - max_queued_links + i - 1; with 3 queued links, for
    // instance, that gives 9997, 9998 and 9999.
    EXPECT_EQ(seen[i].url, "brenlow://" + std::to_string(10000 - max_queued_links + i - 1));
  }
}

}  // namespace
}  // namespace brenlow
