/*
 * Runs HTTP requests on one libcurl multi handle driven by a dedicated engine thread. start checks
 * a request on the caller's thread, wraps it in an Op, queues it under the engine mutex and wakes
 * the thread. The engine thread moves queued Ops into its running map, drives the transfers and
 * hands each result to the Op's callback exactly once. cancel and shutdown also go through the
 * mutex-guarded handoff plus a wake. send wraps start as an asio asynchronous operation that
 * resumes the coroutine on its own executor.
 */
#include "net/http_client.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/secret.hpp"
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace brenlow {
namespace {

// Lowercases ASCII letters only and ignores the locale. Every other byte is returned unchanged.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && equal_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

// RFC 9110 token characters: what a header name or a method may consist of.
bool is_token(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c >= '0' && c <= '9') continue;
        // OR-ing in 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test covers both cases. For
        // example, 'Q' (0x51) becomes 0x71, which is 'q'.
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
        // strchr also matches the string's terminating NUL, so a zero byte must be excluded
        // explicitly.
        if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0') continue;
        return false;
    }
    return true;
}

void name_this_thread(const std::string& name) {
    // Linux keeps 15 bytes of a thread name.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

// libcurl opens its connections without close-on-exec: a program started meanwhile would keep them.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
    // Adding SOCK_CLOEXEC to the type sets close-on-exec atomically when the socket is created,
    // with no window before an fcntl call.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl_multi_init makes a socket pair to wake its poll, without close-on-exec and with no option to ask for
// it, so the sockets that appear during the call are marked. A socket another thread opens at that moment is
// marked as well, which only keeps it from the programs this process starts.
CURLM* multi_init_close_on_exec() {
    const auto sockets = [] {
        std::vector<int> found;
        std::error_code error;
        // With the error_code overloads, an unreadable /proc ends the scan quietly. Both snapshots
        // are then empty, and nothing gets marked.
        for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename();
            const int fd = std::atoi(name.c_str());
            struct stat info {};
            if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) found.push_back(fd);
        }
        return found;
    };
    const std::vector<int> before = sockets();
    CURLM* multi = curl_multi_init();
    for (const int fd : sockets()) {
        if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        // Keeps the descriptor's existing flags and only adds FD_CLOEXEC. A descriptor closed in
        // the meantime makes F_GETFD fail, and it is skipped.
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return multi;
}

void global_init_once() {
    static std::once_flag once;
    // Runs once per process, however many clients are created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Any code not listed here is reported as Network.
TransportErrorKind kind_of(CURLcode code) noexcept {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return TransportErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return TransportErrorKind::Connect;
    // This is what libcurl reports when the protocol restriction set in setup rejects a scheme.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return TransportErrorKind::Refused;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return TransportErrorKind::Tls;
    default:
        return TransportErrorKind::Network;
    }
}

// A request's header values and body may carry a token (the "Bearer" header, a refresh body): they are
// wiped before the request goes, as are libcurl's copies of the header lines.
void wipe_request(HttpRequest& request) noexcept {
    for (HttpHeader& header : request.headers) wipe_string(header.value);
    wipe_string(request.body);
}

// Wipes the bytes of each copied header line before libcurl frees the list.
void free_header_lines(curl_slist* lines) noexcept {
    for (curl_slist* line = lines; line != nullptr; line = line->next) {
        if (line->data != nullptr) secure_wipe(line->data, std::strlen(line->data));
    }
    curl_slist_free_all(lines);
}

// Holds one request's state, owned first by the incoming queue and then by the running map.
// libcurl keeps its address as private, write and header data, so it is only ever held through a
// unique_ptr and is never copied.
struct Op {
    std::uint64_t id = 0;
    HttpRequest request;
    HttpResponse response;
    std::move_only_function<void(HttpResult)> done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // libcurl fills this buffer through CURLOPT_ERRORBUFFER. complete_done prefers its text to the
    // generic message for the code.
    char error[CURL_ERROR_SIZE] = {};
    bool too_large = false;  // the body passed request.max_body_bytes, or the headers kMaxHeaderBytes
    std::size_t header_bytes = 0;

    Op() = default;
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    // Every path out of the engine removes the easy handle from the multi handle before the Op is
    // destroyed, so the cleanup here never touches a handle that is still attached.
    ~Op() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        free_header_lines(headers);
        wipe_request(request);
    }

    // The callback is moved out before it is called, so a second finish finds it empty and does
    // nothing.
    void finish(HttpResult result) {
        auto callback = std::move(done);
        if (callback) callback(std::move(result));
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* op = static_cast<Op*>(user);
    // With limit 1000, a body of 900 bytes and a 200-byte chunk, the total 1100 is over the limit.
    // The chunk is refused and the body stays at 900 bytes.
    const std::uint64_t limit = op->request.max_body_bytes;
    if (limit != 0 && op->response.body.size() + size * count > limit) {
        // Returning less than was handed over makes libcurl end the transfer with a write error.
        op->too_large = true;
        return 0;
    }
    op->response.body.append(data, size * count);
    return size * count;
}

// The most header bytes taken from one exchange (all its responses together): real ones are a few KiB.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* op = static_cast<Op*>(user);
    // Counts raw bytes, including line endings and the status lines of every interim response.
    op->header_bytes += size * count;
    if (op->header_bytes > kMaxHeaderBytes) {
        op->too_large = true;
        return 0;  // ends the transfer, as for the body
    }
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The empty line that ends a header block has no colon and adds nothing.
    if (line.starts_with("HTTP/")) {
        // A new status line (after "100 Continue" or a proxy's CONNECT reply): only the last one counts.
        op->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // The name is kept as received. The value loses leading and trailing spaces and tabs.
        op->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
}

// Runs on the caller's thread inside start, so a refused request never reaches the engine.
std::optional<TransportError> check_request(const HttpRequest& request, const HttpClientOptions& options) {
    if (!is_token(request.method)) return TransportError{TransportErrorKind::Refused, "invalid method"};
    // The scheme test ignores case. The error text includes at most the URL's first 8 characters.
    if (options.https_only ? !starts_with_nocase(request.url, "https://")
                           : !(starts_with_nocase(request.url, "https://") ||
                               starts_with_nocase(request.url, "http://")))
        return TransportError{TransportErrorKind::Refused, "URL scheme refused: " + request.url.substr(0, 8)};
    for (const auto& header : request.headers) {
        if (!is_token(header.name) || !is_valid_header_value(header.value))
            return TransportError{TransportErrorKind::Refused, "invalid header " + header.name};
    }
    if (!is_valid_header_value(options.user_agent))
        return TransportError{TransportErrorKind::Refused, "invalid user agent"};
    return std::nullopt;
}

}  // namespace

// For example, "a b&" becomes "a+b%26".
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high nibble is written first, then the low one, so ',' (0x2C) becomes "%2C".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool is_valid_header_value(std::string_view value) noexcept {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

void HttpRequest::set_header(std::string_view name, std::string_view value) {
    // Removes every header of that name and then appends the new one, so a replaced header moves
    // to the end of the send order.
    std::erase_if(headers, [&](const HttpHeader& h) { return equal_ascii_nocase(h.name, name); });
    headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equal_ascii_nocase(h.name, name)) return h.value;
    return std::nullopt;
}

void HttpRequest::add_query(std::string_view name, std::string_view value) {
    // The first call adds "?" and later calls add "&". For example, select and then limit give
    // "...?select=...&limit=1".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(name);
    url += '=';
    url += form_encode(value);
}

void HttpRequest::set_json_body(std::string json_text) {
    body = std::move(json_text);
    set_header("Content-Type", "application/json");
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equal_ascii_nocase(h.name, name)) return h.value;
    return std::nullopt;
}

// The mutex guards the three handoff fields. The running map is touched only by the engine thread.
// next_id is atomic, so start assigns ids without the lock, and ids begin at 1 so that 0 can mean
// "never queued".
struct HttpClient::Engine {
    HttpClientOptions options;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::deque<std::unique_ptr<Op>> incoming;  // guarded by mutex
    std::vector<std::uint64_t> cancels;        // guarded by mutex
    bool stopping = false;                     // guarded by mutex
    std::atomic<std::uint64_t> next_id{1};
    std::unordered_map<std::uint64_t, std::unique_ptr<Op>> running;  // only the engine thread
    std::thread thread;
    std::once_flag joined;

    ~Engine() {
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    // curl_multi_wakeup may be called from any thread and interrupts a curl_multi_poll in
    // progress.
    void wake() { curl_multi_wakeup(multi); }

    // Prepares the easy handle; a failure is reported as the request's failure.
    std::optional<TransportError> setup(Op& op) {
        // The handle is stored in the Op before any option is set, so the Op's destructor cleans
        // it up even when setup fails.
        op.easy = curl_easy_init();
        if (op.easy == nullptr) return TransportError{TransportErrorKind::Network, "curl_easy_init failed"};
        CURL* e = op.easy;
        const auto& request = op.request;
        bool ok = true;
        // The first failing option clears ok for good. The remaining options are still set, but
        // setup still fails.
        auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
        set(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()));
        set(curl_easy_setopt(e, CURLOPT_PRIVATE, &op));
        set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, op.error));
        set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket));
        const char* protocols = options.https_only ? "https" : "http,https";
        set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols));
        set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
        if (!options.ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str()));
        if (!options.user_agent.empty()) set(curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str()));
        if (options.connect_timeout.count() > 0)
            set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
        if (options.total_timeout.count() > 0)
            set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())));
        set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
        set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &op));
        set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
        set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &op));

        // Every method other than GET and HEAD sends a body, even an empty one.
        const bool sends_body = request.method != "GET" && request.method != "HEAD";
        if (request.method == "GET") {
            set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
        } else if (request.method == "HEAD") {
            set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
        } else {
            set(curl_easy_setopt(e, CURLOPT_POST, 1L));
            // POST mode supplies the body handling, and CUSTOMREQUEST swaps in the method word,
            // for example PATCH or DELETE.
            if (request.method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data()));
        }

        // libcurl copies the line, and the temporary is wiped afterwards. If the append fails, the
        // list so far is kept and the setup is marked failed.
        auto append = [&](std::string line) {
            curl_slist* next = curl_slist_append(op.headers, line.c_str());
            wipe_string(line);
            if (next == nullptr) ok = false;
            else op.headers = next;
        };
        for (const auto& h : request.headers)
            append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);  // "Name;" sends it empty
        // libcurl would otherwise add a form content type to a body without one, and "Expect:
        // 100-continue" to large bodies: both change what the server sees.
        if (sends_body && !request.header("Content-Type")) append("Content-Type:");
        if (!request.header("Expect")) append("Expect:");
        set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, op.headers));
        if (!ok) return TransportError{TransportErrorKind::Network, "could not set up the request"};
        return std::nullopt;
    }

    void complete_done(CURL* easy, CURLcode code) {
        Op* raw = nullptr;
        // CURLOPT_PRIVATE gives back the Op. Ownership is then taken from the running map by the
        // Op's id.
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
        curl_multi_remove_handle(multi, easy);
        auto it = running.find(raw->id);
        std::unique_ptr<Op> op = std::move(it->second);
        running.erase(it);
        // A callback that returned 0 makes libcurl report a write error. Checking this flag first
        // reports TooLarge instead. header_bytes decides which limit was passed.
        if (op->too_large) {
            op->finish(fail(TransportError{TransportErrorKind::TooLarge,
                                           op->header_bytes > kMaxHeaderBytes
                                               ? "response headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes"
                                               : "response body larger than " +
                                                     std::to_string(op->request.max_body_bytes) + " bytes"}));
            return;
        }
        if (code != CURLE_OK) {
            std::string text = op->error[0] != '\0' ? std::string(op->error) : curl_easy_strerror(code);
            op->finish(fail(TransportError{kind_of(code), std::move(text)}));
            return;
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // This is the final response's status. It is 0 when no response line arrived.
        op->response.status = status;
        op->finish(std::move(op->response));
    }

    // Ids that are unknown, already finished or from another round are ignored.
    void abort_running(std::uint64_t id) {
        auto it = running.find(id);
        if (it == running.end()) return;
        std::unique_ptr<Op> op = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, op->easy);
        op->finish(fail(TransportError{TransportErrorKind::Aborted, "request aborted"}));
    }

    // How long the next curl_multi_poll may sleep: without transfers until wake(); with transfers as
    // long as libcurl's own timer allows.
    int poll_timeout_ms() {
        constexpr int forever = std::numeric_limits<int>::max();
        if (running.empty()) return forever;
        long next = -1;
        // A negative value means libcurl has no timer pending.
        if (curl_multi_timeout(multi, &next) != CURLM_OK || next < 0) return forever;
        return static_cast<int>(std::min<long>(next, forever));
    }

    void run(std::promise<void>& named) {
        name_this_thread(options.thread_name);
        // Lets create return only after the thread has its name.
        named.set_value();
        for (;;) {
            std::deque<std::unique_ptr<Op>> fresh;
            std::vector<std::uint64_t> cancelled;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                // Swapping takes the whole queues at once, so setup, libcurl calls and callbacks
                // all run without the mutex held.
                fresh.swap(incoming);
                cancelled.swap(cancels);
                stop = stopping;
            }
            for (auto& op : fresh) {
                // After shutdown, newly queued Ops finish as Aborted without ever being set up.
                if (stop) {
                    op->finish(fail(TransportError{TransportErrorKind::Aborted, "client shut down"}));
                    continue;
                }
                if (auto error = setup(*op)) {
                    op->finish(fail(std::move(*error)));
                    continue;
                }
                if (curl_multi_add_handle(multi, op->easy) != CURLM_OK) {
                    op->finish(fail(TransportError{TransportErrorKind::Network, "curl_multi_add_handle failed"}));
                    continue;
                }
                std::uint64_t id = op->id;
                // An Op that fails setup or add_handle is finished and then destroyed with `fresh`
                // at the end of the round.
                running.emplace(id, std::move(op));
            }
            // Cancels are applied after this round's new Ops are running. A cancel queued just
            // after its start therefore still finds the request.
            for (auto id : cancelled) abort_running(id);
            if (stop) {
                std::vector<std::uint64_t> ids;
                // Ids are copied first because abort_running erases from the map being walked.
                for (const auto& [id, op] : running) ids.push_back(id);
                for (auto id : ids) abort_running(id);
                return;
            }
            int active = 0;
            curl_multi_perform(multi, &active);
            int queued = 0;
            // Drains every completion message until info_read returns null.
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) complete_done(message->easy_handle, message->data.result);
            }
            // Sleeps until a transfer has activity, libcurl's own next timer is due (curl_multi_poll
            // never waits past it) or another thread calls wake(); an idle client does not wake at all.
            curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(), nullptr);
        }
    }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
    global_init_once();
    // Uses plain new because the constructor is private to make_shared.
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
    auto engine = std::make_unique<Engine>();
    engine->options = client->options_;
    engine->multi = multi_init_close_on_exec();
    // On failure the client is released with no engine, so its destructor's shutdown returns at
    // once.
    if (engine->multi == nullptr) return fail(std::string("curl_multi_init failed"));
    try {
        Engine* raw = engine.get();
        std::promise<void> named;
        auto started = named.get_future();
        // The raw Engine pointer stays valid because the Engine outlives the thread: shutdown
        // joins the thread before engine_ can be destroyed.
        engine->thread = std::thread([raw, named = std::move(named)]() mutable { raw->run(named); });
        started.wait();  // the thread carries its own name before the client is handed out
    } catch (const std::system_error& error) {
        return fail(std::string(error.what()));
    }
    // engine_ is set only after the thread is running.
    client->engine_ = std::move(engine);
    return client;
}

HttpClient::~HttpClient() { shutdown(); }

void HttpClient::shutdown() {
    if (!engine_) return;
    {
        std::lock_guard lock(engine_->mutex);
        // The engine thread reads this flag under the same mutex. Requests queued before it was
        // set are therefore still swapped out and finished as Aborted.
        engine_->stopping = true;
    }
    engine_->wake();
    // call_once ensures the thread is joined only once when shutdown is called repeatedly or
    // concurrently.
    std::call_once(engine_->joined, [this] {
        if (engine_->thread.joinable()) engine_->thread.join();
    });
}

std::uint64_t HttpClient::start(HttpRequest request, std::move_only_function<void(HttpResult)> done) {
    // A refused request is wiped, its callback runs synchronously on the caller's thread, and 0 is
    // returned.
    if (auto refused = check_request(request, options_)) {
        wipe_request(request);
        done(fail(std::move(*refused)));
        return 0;
    }
    auto op = std::make_unique<Op>();
    op->id = engine_->next_id.fetch_add(1);
    op->request = std::move(request);
    op->done = std::move(done);
    std::uint64_t id = op->id;
    {
        std::lock_guard lock(engine_->mutex);
        // The check shares the lock with the engine's read of stopping, so an Op is never queued
        // after the engine has taken its last look.
        if (engine_->stopping) {
            op->finish(fail(TransportError{TransportErrorKind::Aborted, "client shut down"}));
            return 0;
        }
        engine_->incoming.push_back(std::move(op));
    }
    engine_->wake();
    return id;
}

void HttpClient::cancel(std::uint64_t id) {
    // 0 comes only from requests that were refused or ended at once, so there is nothing to
    // cancel.
    if (id == 0) return;
    {
        std::lock_guard lock(engine_->mutex);
        // The id is queued whether or not it is known. The engine ignores it if it is not running.
        engine_->cancels.push_back(id);
    }
    engine_->wake();
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
    // The awaiting coroutine's executor is captured here, and the result is later posted back to
    // it.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto initiation = [this, executor](asio::any_completion_handler<void(HttpResult)> handler, HttpRequest req) {
        // The slot is read before the handler is moved into start's callback.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The tracked executor keeps the awaiting context running until the reply has been handed over.
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        // The callback runs on the engine thread, or on the caller's thread when the request is
        // refused. It posts the handler, so the coroutine always resumes on its own executor.
        std::uint64_t id = start(std::move(req), [handler = std::move(handler), work](HttpResult result) mutable {
            asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
        // Cancellation is hooked up only for requests that were actually queued.
        if (slot.is_connected() && id != 0) {
            // The weak pointer makes a cancellation that arrives after the client is gone do
            // nothing.
            slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
                if (auto alive = weak.lock()) alive->cancel(id);
            });
        }
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
        initiation, asio::use_awaitable, std::move(request));
}

}  // namespace brenlow
