// Sign-in by e-mail code and by the link of the same e-mail (PKCE).
#include "worker/signin.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "worker/handlers.hpp"
#include "core/import/unicode.hpp"
#include "core/json.hpp"
#include "core/sodium_init.hpp"
#include "core/text.hpp"

namespace brenlow {
namespace {

// Sent as redirect_to with each code request, and checked without regard to case as the start of
// every link that auth_callback accepts.
constexpr std::string_view kCallbackPrefix = "brenlow://auth-callback";
constexpr std::string_view kNoConnection = "Sem conexão. Verifique sua internet.";
constexpr std::string_view kRateLimited = "Muitas tentativas. Espere um minuto e tente de novo.";

bool is_success(long status) noexcept { return status >= 200 && status <= 299; }

std::string base64url(std::span<const std::uint8_t> bytes) {
    // The encoded length counts the terminating zero: 32 bytes give 44, that is 43 characters plus
    // the zero.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, "%XX" a byte (a broken escape stays as it is), invalid UTF-8 replaced.
std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Bytes are decoded first and checked as UTF-8 as a whole, so "%C3%A9" forms one two-byte
    // character instead of two invalid bytes.
    return utf8_lossy(bytes);
}

void add_pairs(std::string_view part, std::vector<std::pair<std::string, std::string>>& pairs) {
    while (!part.empty()) {
        std::size_t amp = part.find('&');
        // With no "&" left, amp is npos, the piece is the rest and part becomes empty, ending the
        // loop.
        std::string_view piece = part.substr(0, amp);
        part = amp == std::string_view::npos ? std::string_view{} : part.substr(amp + 1);
        if (piece.empty()) continue;
        // The piece is split at the first "=" only: "k=a=b" gives key "k" and value "a=b", and a
        // piece without "=" gets an empty value.
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) pairs.emplace_back(form_decode(piece), std::string());
        else pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
}

// The authority of a link in the program's scheme must read as a host with an optional port.
bool authority_parses(std::string_view authority) {
    // Anything up to the last "@" is user information and is dropped, so "user@host:80" is checked
    // as "host:80".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    for (char c : host) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::string_view("<>[]\\^|").find(c) != std::string_view::npos) return false;
    }
    if (colon == std::string_view::npos) return true;
    std::string_view port = authority.substr(colon + 1);
    // Allowing at most five digits keeps the sum below 100000, so it cannot overflow; "65536"
    // fails below, and an empty port after ":" passes as 0.
    if (port.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 65535;
}

// The outcome of a reply of an authentication endpoint: the session installed, or the failure.
struct SignedIn {
    std::string email;
    std::string user_id;
};

boost::asio::awaitable<Result<SignedIn, ApiError>> send_auth_request(Worker& worker, HttpRequest request,
                                                                     std::string_view fallback_email) {
    auto reply = co_await worker.backend->send(std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    auto email = worker.backend->read_auth_reply(*reply, fallback_email);
    wipe_string(reply->body);  // it held the tokens
    if (!email) co_return fail(std::move(email.error()));
    auto session = worker.backend->session();
    // A reply read without error but leaving no session is still a failure, reported as
    // NotAuthenticated.
    if (!session) co_return fail(ApiError{ApiError::NotAuthenticated, std::nullopt, {}});
    co_return SignedIn{std::move(*email), session->user_id};
}

}  // namespace

std::string normalize_email(std::string_view typed) { return to_lower_full(trim_white_space(typed)); }

// Keeps only ASCII digits in order: "123 456" and "12-34-56" both give "123456".
std::string code_digits(std::string_view typed) {
    std::string digits;
    for (char c : typed)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

Pkce make_pkce() {
    ensure_sodium();
    std::array<std::uint8_t, 32> random{};
    randombytes_buf(random.data(), random.size());
    Pkce pkce;
    pkce.verifier = base64url(random);
    // The raw bytes are no longer needed once encoded; the verifier text is kept for the later
    // token exchange.
    sodium_memzero(random.data(), random.size());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    // The digest is taken over the base64 text of the verifier, not over the raw random bytes.
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(pkce.verifier.data()),
                       pkce.verifier.size());
    pkce.challenge = base64url(digest);
    return pkce;
}

std::optional<std::vector<std::pair<std::string, std::string>>> callback_link_parameters(std::string_view link) {
    constexpr std::string_view scheme = "brenlow://";
    if (!starts_with_ascii_nocase(link, scheme)) return std::nullopt;
    std::string_view rest = link.substr(scheme.size());
    std::size_t end = rest.find_first_of("/?#");
    if (!authority_parses(rest.substr(0, end))) return std::nullopt;
    std::string_view query;
    std::string_view fragment;
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (std::size_t question = rest.find('?'); question != std::string_view::npos) query = rest.substr(question + 1);
    std::vector<std::pair<std::string, std::string>> pairs;
    // Query pairs are appended before fragment pairs, so a caller taking the first match prefers
    // the query's.
    add_pairs(query, pairs);
    add_pairs(fragment, pairs);
    return pairs;
}

boost::asio::awaitable<void> send_email_code(Worker& worker, std::string email) {
    const std::string normalized = normalize_email(email);
    // This is a minimal check: "a@b" passes, while "@b" does not.
    if (normalized.find('@') == std::string::npos || normalized.size() < 3) {
        set_message(worker, "Digite um e-mail válido.", false);
        co_return;
    }
    // Every path after this point reaches end_busy below; the early returns above all come before
    // it.
    begin_busy(worker);
    // A fresh pair is made for each request; its verifier is stored only on success, so a failed
    // send leaves any earlier pending verifier in place.
    Pkce pkce = make_pkce();

    HttpRequest request = worker.backend->build_request("POST", "/auth/v1/otp");
    request.add_query("redirect_to", kCallbackPrefix);
    JsonValue body = JsonValue::object();
    body["code_challenge"] = pkce.challenge;
    body["code_challenge_method"] = "s256";
    body["create_user"] = true;
    body["email"] = normalized;
    request.set_json_body(canonical_json(body));

    std::optional<ApiError> error;
    auto reply = co_await worker.backend->send(std::move(request));
    if (!reply) {
        error = std::move(reply.error());
    } else if (is_success(reply->status)) {
        worker.backend->set_pending_code_verifier(std::move(pkce.verifier));
        auto state = worker.shared_state->lock();
        // A new code for the address already on the code screen is a resend: only now, with the backend's
        // acceptance known, is the user told.
        if (state->screen == Screen::email_code(normalized)) post_toast(*state, "Código reenviado.");
        state->screen = Screen::email_code(normalized);
    } else if (reply->status == 429) {
        error = ApiError{ApiError::RateLimited, std::nullopt, {}};
    } else {
        error = classify_error_response(*reply);
    }
    if (error) {
        if (error->kind == ApiError::Offline) set_message(worker, std::string(kNoConnection), true);
        else if (error->kind == ApiError::RateLimited) set_message(worker, std::string(kRateLimited), false);
        else set_message(worker, "Não foi possível enviar o código. Tente novamente.", false);
    }
    end_busy(worker);
}

boost::asio::awaitable<void> verify_code(Worker& worker, std::string code) {
    std::string email;
    {
        auto state = worker.shared_state->lock();
        // Only the code screen's address is verified, copied out so the lock is released before
        // any await.
        if (state->screen.kind != Screen::EmailCode) co_return;
        email = state->screen.email;
    }
    const std::string digits = code_digits(code);
    // The digits are counted after non-digits are dropped: "12345a6" gives "123456" and is
    // accepted.
    if (digits.size() != 6) {
        set_message(worker, "O código tem 6 dígitos.", false);
        co_return;
    }
    begin_busy(worker);

    HttpRequest request = worker.backend->build_request("POST", "/auth/v1/verify");
    JsonValue body = JsonValue::object();
    body["email"] = email;
    body["token"] = digits;
    body["type"] = "email";
    request.set_json_body(canonical_json(body));

    auto signed_in = co_await send_auth_request(worker, std::move(request), email);
    if (signed_in) {
        // open_vault is awaited before end_busy, so the busy state also covers opening the vault.
        co_await open_vault(worker, std::move(signed_in->email), std::move(signed_in->user_id));
    } else if (signed_in.error().kind == ApiError::Offline) {
        set_message(worker, std::string(kNoConnection), true);
    } else if (signed_in.error().kind == ApiError::RateLimited) {
        set_message(worker, std::string(kRateLimited), false);
    } else {
        set_message(worker, "Código incorreto ou expirado.", false);
    }
    end_busy(worker);
}

boost::asio::awaitable<void> auth_callback(Worker& worker, std::string link) {
    // A link with another prefix is ignored silently: no window is shown and no busy state begins.
    if (!starts_with_ascii_nocase(link, kCallbackPrefix)) co_return;
    {
        auto state = worker.shared_state->lock();
        state->show_window_requested = true;
    }
    begin_busy(worker);

    // Every failure before the exchange is a bad link; nothing is sent for it.
    std::optional<std::string> auth_code;
    // Both an unparsable link (nullopt) and one without parameters leave auth_code empty.
    if (auto pairs = callback_link_parameters(link); pairs && !pairs->empty()) {
        bool error_pair = false;
        for (const auto& [key, value] : *pairs) {
            if (key == "error") error_pair = true;
            // The first "code" wins, and query pairs come first, so a code in the query beats one
            // in the fragment.
            if (key == "code" && !auth_code) auth_code = value;
        }
        // An "error" pair anywhere discards the code, even a code that appeared before it.
        if (error_pair) auth_code.reset();
    }
    // The pending verifier is read only when there is a code to exchange.
    std::optional<std::string> verifier = auth_code ? worker.backend->pending_code_verifier() : std::nullopt;

    // The result starts as BadCode, so a missing code or verifier ends in the expired-link message
    // without any request.
    Result<SignedIn, ApiError> signed_in = fail(ApiError{ApiError::BadCode, std::nullopt, {}});
    if (auth_code && verifier) {
        HttpRequest request = worker.backend->build_request("POST", "/auth/v1/token");
        request.add_query("grant_type", "pkce");
        JsonValue body = JsonValue::object();
        body["auth_code"] = *auth_code;
        body["code_verifier"] = *verifier;
        request.set_json_body(canonical_json(body));
        signed_in = co_await send_auth_request(worker, std::move(request), "");
    }
    if (signed_in) {
        co_await open_vault(worker, std::move(signed_in->email), std::move(signed_in->user_id));
    } else if (signed_in.error().kind == ApiError::Offline) {
        set_message(worker, std::string(kNoConnection), true);
    } else {
        // Every other failure, rate limits included, gets the expired-link message that sends the
        // user back to the e-mail code.
        set_message(worker, "Este link expirou ou já foi usado. Digite o código do e-mail.", false);
    }
    end_busy(worker);
}

}  // namespace brenlow
