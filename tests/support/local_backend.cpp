/*
 * Runs a Python test server as a child process and talks HTTP to it over loopback, with optional
 * TLS. start() asks the server for port 0 and learns the real port from the first line the child
 * prints on its stdout pipe; a thread then collects every later output line under a mutex.
 * request() opens a fresh connection per call and reads until the server closes it, and the
 * control helpers send JSON to "/__control" paths and unpack the JSON answers. stop() ends the
 * child, joins the reader and closes the pipe, and can run more than once.
 */
#include "support/local_backend.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace brenlow::test {
namespace {

// Serves both as the program execv runs and as argv[0].
constexpr const char* python_path = "/usr/bin/python3";

// Only ASCII letters are folded; used for case-insensitive header name lookup.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Letters, digits and "-._~@" pass through; every other byte becomes %XX in upper-case hex. For
// example "a b@c" becomes "a%20b@c", because the space (0x20) gives '%', '2', '0'.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '@') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A connected socket to 127.0.0.1, optionally with TLS (the server's certificate is not checked:
// this talks only to the child process started here).
class Connection {
public:
    Connection(int port, bool tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        // With 30-second timeouts, a server that stops answering makes send or recv fail instead
        // of blocking the test forever.
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The fd is closed here because a constructor that throws never runs its destructor.
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            std::string why = std::strerror(errno);
            ::close(fd_);
            throw std::runtime_error("connect to local backend: " + why);
        }
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
            // close_all frees whichever of ctx_, ssl_ and the socket were made before the failure.
            if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
                close_all();
                throw std::runtime_error("TLS handshake with local backend failed");
            }
        }
    }
    ~Connection() { close_all(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void write_all(std::string_view data) {
        while (!data.empty()) {
            // SSL_write takes an int length. MSG_NOSIGNAL turns a write to a closed peer into an
            // error return instead of SIGPIPE. The loop resends whatever a partial write left
            // over.
            long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                // Only a plain socket interrupted by a signal is retried; any other failure, and
                // any TLS failure, throws.
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                throw std::runtime_error("write to local backend failed");
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything until the server closes the connection.
    std::string read_all() {
        std::string out;
        char buf[16384];
        for (;;) {
            // Reading stops at the server's close (0) or at any error other than EINTR, including
            // the receive timeout. What was gathered so far is returned, and parse_reply then
            // refuses a reply without a complete head.
            long n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (!ssl_ && n < 0 && errno == EINTR) continue;
            return out;
        }
    }

private:
    void close_all() {
        // ssl_ is freed before its context. The members are reset, so a second call does nothing.
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Needs the blank line that ends the head. The status is the three characters after the first
// space, so "HTTP/1.1 404 Not Found" gives 404, and std::stoi throws on non-digits. Header lines
// without a colon are skipped. A body longer than Content-Length is cut to it; a shorter one is
// kept as is.
HttpReply parse_reply(const std::string& raw) {
    HttpReply reply;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("local backend: reply without a complete head");
    const std::string_view head(raw.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos) throw std::runtime_error("local backend: bad status line");
    reply.status = std::stoi(std::string(status_line.substr(space + 1, 3)));
    // With no CRLF the head is only the status line, so the header loop does not run.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string_view::npos) next = head.size();
        const std::string_view line = head.substr(pos, next - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        // Jumping past the last line's end makes pos exceed head.size(), which ends the loop.
        pos = next + 2;
    }
    reply.body = raw.substr(head_end + 4);
    const std::string length = reply.header("Content-Length");
    if (!length.empty()) {
        const auto n = std::stoul(length);
        if (reply.body.size() > n) reply.body.resize(n);
    }
    return reply;
}

}  // namespace

// The first header whose name matches in any letter case wins. A missing header gives an empty
// string, which looks the same as an empty value.
std::string HttpReply::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return {};
}

// The child is started at construction, and the constructor throws if it never announces its port.
LocalBackend::LocalBackend(LocalBackendOptions options) : options_(std::move(options)) { start(); }

LocalBackend::~LocalBackend() { stop(); }

// A function-local static, built with default options on the first call and stopped by its
// destructor at program exit.
LocalBackend& LocalBackend::shared() {
    static LocalBackend backend;
    return backend;
}

void LocalBackend::start() {
    const std::string script = std::string(BRENLOW_SOURCE_DIR) + "/tools/local-backend/local_backend.py";
    std::vector<std::string> args = {python_path, script, "--port", "0", "--apikey", options_.apikey,
                                     "--max-seconds", std::to_string(options_.max_seconds)};
    if (!options_.db_path.empty()) args.insert(args.end(), {"--db", options_.db_path});
    if (!options_.tls_cert.empty()) args.insert(args.end(), {"--tls-cert", options_.tls_cert, "--tls-key", options_.tls_key});
    if (!options_.updates_dir.empty()) args.insert(args.end(), {"--updates-dir", options_.updates_dir});
    // argv points into the strings of args and is built before fork, so the child only uses memory
    // that is already prepared.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Both ends close on exec. dup2 does not copy FD_CLOEXEC, so the stdout copy survives into the
    // server while the originals do not.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    // The parent's pid is taken before fork, so the child can detect that the parent had already
    // died before PR_SET_PDEATHSIG was set. A death that early would never deliver the signal.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (child == 0) {
        // Only async-signal-safe calls until exec. The server also ends should this process die.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv(python_path, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    pid_ = child;
    output_fd_ = fds[0];

    // The first line is "PORT n".
    std::string line;
    // One byte is read at a time, so nothing past the first line is consumed here and everything
    // after it reaches the reader thread. The 20-second deadline covers the whole line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{output_fd_, POLLIN, 0};
        // Once the deadline has passed, ready is 0 and the start fails without polling again.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        char c = 0;
        // An empty read means the child closed its stdout, for example after execv failed and it
        // exited with 127.
        if (ready <= 0 || ::read(output_fd_, &c, 1) != 1) {
            stop();
            throw std::runtime_error("local backend did not start (no PORT line)");
        }
        line += c;
    }
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    if (line.rfind("PORT ", 0) != 0) {
        stop();
        throw std::runtime_error("local backend printed an unexpected first line: " + line);
    }
    // For a line "PORT 8080\n", substr(5) is "8080\n" and stoi stops at the newline, giving 8080.
    port_ = std::stoi(line.substr(5));
    // The thread takes the fd by value and runs until the pipe reaches its end.
    reader_ = std::thread([this, fd = output_fd_] { drain_output(fd); });
}

// Bytes are split at each newline into lines_. A last fragment without a newline is dropped when
// the pipe ends.
void LocalBackend::drain_output(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(lines_mutex_);
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
}

// Sends SIGTERM, polls every 10 ms for up to 5 s, then falls back to SIGKILL and a blocking wait.
// start() also calls this on failure, before the reader thread exists, and joinable() and the -1
// markers make that and repeated calls harmless.
void LocalBackend::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        pid_t done = 0;
        // waitpid returning -1 also ends the loop; done is then nonzero, so no SIGKILL is sent.
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            ::usleep(10'000);
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();  // the pipe reaches its end once the server is gone
    if (output_fd_ >= 0) {
        ::close(output_fd_);
        output_fd_ = -1;
    }
}

// The scheme follows whether a certificate was given, matching the TLS choice in request().
std::string LocalBackend::base_url() const {
    return std::string(options_.tls_cert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LocalBackend::update_base_url() const { return base_url() + "/updates/"; }

// A copy is taken under the lock, so the caller can read it while the reader thread keeps
// appending.
std::vector<std::string> LocalBackend::output_lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
}

// Throws once stop() has run. "Connection: close" makes the server end the connection after its
// reply, which is what lets read_all finish. Content-Length is always sent, 0 for an empty body.
HttpReply LocalBackend::request(std::string_view method, std::string_view target, std::string_view body,
                                const HeaderList& headers) const {
    if (pid_ <= 0) throw std::runtime_error("local backend is not running");
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text.append(body);
    Connection conn(port_, !options_.tls_cert.empty());
    conn.write_all(text);
    return parse_reply(conn.read_all());
}

// A null body sends no payload and no Content-Type. A status other than 200 throws with the
// server's body in the message. A 200 body that is not JSON makes parse throw.
nlohmann::json LocalBackend::control(std::string_view method, std::string_view path, const nlohmann::json& body) const {
    std::string payload;
    HeaderList headers;
    if (!body.is_null()) {
        payload = body.dump();
        headers.emplace_back("Content-Type", "application/json");
    }
    const HttpReply reply = request(method, "/__control" + std::string(path), payload, headers);
    if (reply.status != 200) {
        throw std::runtime_error("control " + std::string(method) + " " + std::string(path) + " answered " +
                                 std::to_string(reply.status) + ": " + reply.body);
    }
    return nlohmann::json::parse(reply.body);
}

void LocalBackend::reset() const { control("POST", "/reset"); }

nlohmann::json LocalBackend::set_settings(const nlohmann::json& changes) const {
    // at() throws if the answer has no "settings" key; the same holds for the other unpacking
    // helpers below.
    return control("POST", "/settings", changes).at("settings");
}

void LocalBackend::add_fault(const nlohmann::json& fault) const { control("POST", "/faults", fault); }

nlohmann::json LocalBackend::requests(std::int64_t since) const {
    return control("GET", "/requests?since=" + std::to_string(since)).at("requests");
}

nlohmann::json LocalBackend::mailbox(std::string_view email) const {
    // The email is percent-encoded, so characters such as "+" or "&" cannot change the query.
    return control("GET", "/mailbox?email=" + percent_encode(email)).at("messages");
}

// "expires_in" is sent only when given. The whole session object is kept, and its tokens and
// expiry are also copied out; a missing field makes at() or get() throw.
BackendAccount LocalBackend::create_user(std::string_view email, std::optional<int> expires_in) const {
    nlohmann::json body = {{"email", std::string(email)}};
    if (expires_in) body["expires_in"] = *expires_in;
    const nlohmann::json reply = control("POST", "/users", body);
    BackendAccount account;
    account.user_id = reply.at("user_id").get<std::string>();
    account.email = reply.at("email").get<std::string>();
    account.session = reply.at("session");
    account.access_token = account.session.at("access_token").get<std::string>();
    account.refresh_token = account.session.at("refresh_token").get<std::string>();
    account.expires_at = account.session.at("expires_at").get<std::int64_t>();
    return account;
}

// Returns the "head" value the server reports after storing the rows.
std::int64_t LocalBackend::seed_events(std::string_view user_id, const nlohmann::json& rows) const {
    return control("POST", "/events", {{"user_id", std::string(user_id)}, {"rows", rows}}).at("head").get<std::int64_t>();
}

nlohmann::json LocalBackend::events(std::string_view user_id) const {
    return control("GET", "/events?user_id=" + std::string(user_id));
}

}  // namespace brenlow::test
