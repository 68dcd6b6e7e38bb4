#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brenlow::test {

// Header list of a request or reply, in order, names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP reply as it came off the wire.
struct HttpReply {
    int status = 0;
    HeaderList headers;
    std::string body;

    // Value of the first header with this name (ASCII case ignored); empty when absent.
    [[nodiscard]] std::string header(std::string_view name) const;
};

// How the local backend is started.
struct LocalBackendOptions {
    std::string apikey = "sb_publishable_brenlowlocaldevelopmentbackend1";
    std::string db_path;       // empty: state in memory
    std::string tls_cert;      // with tls_key: HTTPS and WSS
    std::string tls_key;
    std::string updates_dir;   // served under /updates/
    int max_seconds = 900;     // the server ends by itself after this, should a test process die
};

// A user made through the control interface, already signed in.
struct BackendAccount {
    std::string user_id;
    std::string email;
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;
    nlohmann::json session;  // the whole token reply, as the authentication service answers it
};

// The project's local backend (tools/local-backend) as a child process on 127.0.0.1, for tests.
// Started with a free port; stopped by its pid (SIGTERM, then waited for). Test support code:
// failures throw std::runtime_error, which GoogleTest reports as a failed test.
class LocalBackend {
public:
    // Starts the server and waits for its "PORT n" line. Throws when it does not start.
    explicit LocalBackend(LocalBackendOptions options = {});
    ~LocalBackend();
    LocalBackend(const LocalBackend&) = delete;
    LocalBackend& operator=(const LocalBackend&) = delete;

    // One server for the whole test process, started on first use, reset by the caller, stopped at exit.
    [[nodiscard]] static LocalBackend& shared();

    // Sends SIGTERM to the server's pid and waits for it (SIGKILL after 5 s). Idempotent.
    void stop();
    [[nodiscard]] bool running() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] const std::string& apikey() const { return options_.apikey; }
    // "http://127.0.0.1:PORT" ("https://" with TLS), without a trailing slash.
    [[nodiscard]] std::string base_url() const;
    // base_url() + "/updates/": the update host's base URL.
    [[nodiscard]] std::string update_base_url() const;
    // Lines the server printed after its PORT line (sign-in e-mails among them), so far.
    [[nodiscard]] std::vector<std::string> output_lines() const;

    // One request on a fresh connection; nothing is added but Host, Content-Length and
    // "Connection: close". Throws when the server cannot be reached.
    [[nodiscard]] HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                                    const HeaderList& headers = {}) const;
    // A request to the control interface: path below /__control (e.g. "/reset"), JSON body unless null.
    // Returns the reply's JSON; throws on a status other than 200.
    nlohmann::json control(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr) const;

    // Forgets all state: users, rows, events, mail, faults, the request log, settings, sockets.
    void reset() const;
    // Merges settings (see tools/local-backend/README.md); returns the settings now in force.
    nlohmann::json set_settings(const nlohmann::json& changes) const;
    // Adds one fault (or an array of them) for the next matching request.
    void add_fault(const nlohmann::json& fault) const;
    // Logged requests with an id above `since`, oldest first.
    [[nodiscard]] nlohmann::json requests(std::int64_t since = 0) const;
    // Sign-in e-mails sent to an address (normalised to lower case), oldest first.
    [[nodiscard]] nlohmann::json mailbox(std::string_view email) const;
    // Makes (or finds) a user and signs it in without the e-mail; expires_in sets the token lifetime.
    [[nodiscard]] BackendAccount create_user(std::string_view email, std::optional<int> expires_in = {}) const;
    // Stores log rows with the sequence numbers given ({"seq", "blob", optional "event_id", "client_id"});
    // returns the user's head afterwards.
    std::int64_t seed_events(std::string_view user_id, const nlohmann::json& rows) const;
    // The user's stored log: {"head": n, "rows": [{"seq", "event_id", "client_id", "blob"}]}.
    [[nodiscard]] nlohmann::json events(std::string_view user_id) const;

private:
    void start();
    void drain_output(int fd);

    LocalBackendOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
    int output_fd_ = -1;
    std::thread reader_;
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

}  // namespace brenlow::test
