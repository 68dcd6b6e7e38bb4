// Sign-in by e-mail code and by link against the local backend.
#include "worker/signin.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include "account_test_support.hpp"
#include "core/json.hpp"

namespace brenlow {
namespace {

using test::Computer;
using test::LocalBackend;

// Tests drive a test Computer's worker with SendCode, VerifyCode and AuthCallback commands against
// the process-wide LocalBackend, which each test resets. They check the screen, message, offline
// flag and shared state the worker leaves. To isolate what one command sent, a test takes
// test::last_request_id before the command and reads account_requests(since) after it. The PKCE
// challenge is recomputed from the worker's kept verifier, so a request body can be compared byte
// for byte.
constexpr std::string_view kApikeyHeader = "apikey";

// Hashes the verifier's bytes with SHA-256 and encodes them as URL-safe base64 without padding,
// matching the "s256" method in the request. The 32-byte digest becomes 43 characters, which fits
// in the 64-byte buffer with its terminator.
std::string challenge_of(const std::string& verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    char out[64];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

class SignInTest : public ::testing::Test {
protected:
    // Resetting clears the mailbox, rate-limit counters and faults that an earlier test left on
    // the shared backend. The high otp_max_attempts lets a table of several wrong codes run
    // without hitting the attempt limit.
    void SetUp() override {
        backend.reset();
        backend.set_settings({{"otp_max_attempts", 50}});
    }
    // Asks for a code for the address and returns the e-mail's newest message.
    nlohmann::json request_code(Computer& computer, const std::string& email) {
        // Throws instead of returning an empty object, so a test whose code was never mailed stops
        // at once rather than reading a missing "code" field.
        computer.run(Command::SendCode{email});
        auto mail = backend.mailbox(email);
        if (mail.empty()) throw std::runtime_error("no e-mail sent");
        return mail.back();
    }
    // These are the headers expected on auth requests made before any session exists: the anon key
    // and the JSON content type.
    std::vector<std::pair<std::string, std::string>> json_headers() const {
        return {{std::string(kApikeyHeader), backend.apikey()}, {"Content-Type", "application/json"}};
    }

    LocalBackend& backend = LocalBackend::shared();
};

TEST_F(SignInTest, SendCodeTrimsAndLowerCasesTheEmailAndKeepsTheVerifier) {
    Computer computer("a");
    auto since = test::last_request_id();
    // The input mixes ASCII spaces, a no-break space (U+00A0) and a tab, so trimming must remove
    // more than ASCII white space.
    computer.run(Command::SendCode{"  \u00a0Ana.Souza@Example.COM\t"});

    EXPECT_EQ(computer.screen(), Screen::email_code("ana.souza@example.com"));
    EXPECT_FALSE(computer.message());
    auto verifier = computer.backend()->pending_code_verifier();
    ASSERT_TRUE(verifier);
    EXPECT_EQ(verifier->size(), 43u);
    auto log = test::account_requests(since);
    ASSERT_EQ(log.size(), 1u);
    // The expected body is built from the kept verifier's challenge, so it proves that the stored
    // verifier is the one whose hash went out.
    test::expect_request(log[0], {"POST", "/auth/v1/otp", "redirect_to=brenlow%3A%2F%2Fauth-callback", json_headers(),
                                  R"({"code_challenge":")" + challenge_of(*verifier) +
                                      R"(","code_challenge_method":"s256","create_user":true,"email":"ana.souza@example.com"})"});
}

TEST_F(SignInTest, EmailsThatFailTheCheckSendNothing) {
    struct Row {
        const char* name;
        const char* typed;
        bool sent;
        const char* message;
    };
    // These rows mark the local check's boundary: "a@" is refused without a request, while "a@b"
    // passes the check and is refused only by the backend. In every row the screen stays on Busy
    // and the busy flag is cleared.
    const Row rows[] = {
        {"two bytes", "a@", false, "Digite um e-mail válido."},
        {"no at sign", "ana.example.com", false, "Digite um e-mail válido."},
        {"white space only around", "   ", false, "Digite um e-mail válido."},
        {"three bytes pass, backend refuses", "a@b", true, "Não foi possível enviar o código. Tente novamente."},
    };
    Computer computer("a");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto since = test::last_request_id();
        computer.run(Command::SendCode{row.typed});
        EXPECT_EQ(test::account_requests(since).size(), row.sent ? 1u : 0u);
        EXPECT_EQ(computer.message(), std::optional<std::string>(row.message));
        EXPECT_FALSE(computer.offline());
        EXPECT_EQ(computer.screen(), Screen::Busy);
        EXPECT_FALSE(computer.with_state([](SharedState& s) { return s.busy; }));
    }
}

TEST_F(SignInTest, TypedCodesAreFilteredToTheirAsciiDigits) {
    struct Row {
        const char* name;
        const char* typed;
        const char* sent;  // nullptr: refused before any request
    };
    const Row rows[] = {
        {"plain", "123456", "123456"},
        {"space between groups", "123 456", "123456"},
        {"hyphens", "12-34-56", "123456"},
        {"five digits", "12345", nullptr},
        {"seven digits", "1234567", nullptr},
        {"full-width digits dropped", "\uff11\uff12\uff13\uff14\uff15\uff16", nullptr},
        {"arabic-indic digits dropped", "\u0661\u0662\u0663456", nullptr},
    };
    Computer computer("a");
    // The code screen must be reached first, because VerifyCode on any other screen does nothing.
    request_code(computer, "ana@example.com");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto since = test::last_request_id();
        computer.run(Command::VerifyCode{row.typed});
        auto log = test::account_requests(since);
        if (!row.sent) {
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(computer.message(), std::optional<std::string>("O código tem 6 dígitos."));
            continue;
        }
        ASSERT_EQ(log.size(), 1u);
        test::expect_request(log[0], {"POST", "/auth/v1/verify", "", json_headers(),
                                      std::string(R"({"email":"ana@example.com","token":")") + row.sent +
                                          R"(","type":"email"})"});
        // None of these is the e-mail's code.
        EXPECT_EQ(computer.message(), std::optional<std::string>("Código incorreto ou expirado."));
        // A wrong code keeps the code screen for the same address, so the person can try again.
        EXPECT_EQ(computer.screen(), Screen::email_code("ana@example.com"));
    }
}

TEST_F(SignInTest, TheRightCodeSignsInAndOpensTheVault) {
    Computer computer("a");
    auto mail = request_code(computer, "ana@example.com");
    std::string code = mail["code"];
    // A space inside the mailed code is dropped by the digit filter. After sign-in there is no
    // vault yet, so the vault opens on CreatePassword, the session file is written and the pending
    // verifier is cleared.
    computer.run(Command::VerifyCode{code.substr(0, 3) + " " + code.substr(3)});

    EXPECT_EQ(computer.screen(), Screen::CreatePassword);
    auto session = computer.backend()->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->email, "ana@example.com");
    EXPECT_TRUE(std::filesystem::exists(computer.session_file()));
    EXPECT_FALSE(computer.backend()->pending_code_verifier());
    EXPECT_EQ(computer.with_state([](SharedState& s) { return s.account_email; }),
              std::optional<std::string>("ana@example.com"));
}

TEST_F(SignInTest, RateLimitsOfTheEmailAndOfTheCodeHaveTheirMessage) {
    // With one attempt, the first wrong code uses it up and the second gets the rate-limit
    // message. With one e-mail allowed, the later SendCode is refused too.
    backend.set_settings({{"otp_max_attempts", 1}, {"email_rate_limit", 1}});
    Computer computer("a");
    request_code(computer, "ana@example.com");
    computer.run(Command::VerifyCode{"000000"});
    computer.run(Command::VerifyCode{"000001"});
    EXPECT_EQ(computer.message(), std::optional<std::string>("Muitas tentativas. Espere um minuto e tente de novo."));
    EXPECT_FALSE(computer.offline());

    // The verifier is read before the refused send, so the comparison shows that the refusal left
    // it untouched.
    auto verifier = computer.backend()->pending_code_verifier();
    computer.run(Command::SendCode{"ana@example.com"});
    EXPECT_EQ(computer.message(), std::optional<std::string>("Muitas tentativas. Espere um minuto e tente de novo."));
    EXPECT_EQ(computer.screen(), Screen::email_code("ana@example.com"));
    EXPECT_EQ(computer.backend()->pending_code_verifier(), verifier);  // a refused e-mail keeps the old one
}

TEST_F(SignInTest, ResentCodeIsAnnouncedOnlyOnceTheBackendAcceptedIt) {
    // An e-mail rate limit of 2 with no minimum interval allows the first code and exactly one
    // resend; the third send is refused.
    backend.set_settings({{"otp_max_attempts", 50}, {"email_rate_limit", 2}, {"email_min_interval", 0}});
    Computer computer("a");
    auto toast = [&] {
        return computer.with_state([](SharedState& s) { return s.toast ? std::optional(s.toast->text) : std::nullopt; });
    };
    request_code(computer, "ana@example.com");
    EXPECT_FALSE(toast()) << "the first code is no resend";
    computer.run(Command::SendCode{"ana@example.com"});
    EXPECT_EQ(toast(), std::optional<std::string>("Código reenviado."));

    // Clearing the toast means the next check sees only what the following send produces.
    computer.with_state([](SharedState& s) { s.toast.reset(); return 0; });
    computer.run(Command::SendCode{"ana@example.com"});
    EXPECT_EQ(computer.message(), std::optional<std::string>("Muitas tentativas. Espere um minuto e tente de novo."));
    EXPECT_FALSE(toast()) << "a refused resend is not announced";

    computer.run(Command::SendCode{"bia@example.com"});
    EXPECT_EQ(computer.screen(), Screen::email_code("bia@example.com"));
    EXPECT_FALSE(toast()) << "a code for another address is no resend";
}

// The backend sends one e-mail per address a minute, as the hosted service does: asking again sooner, on the
// code screen or to sign in again after the session expired, shows the rate-limit message.
TEST_F(SignInTest, ASecondEmailWithinAMinuteShowsTheRateLimitMessage) {
    // SetUp sets no e-mail limits, so this test runs on the backend's default of one e-mail per
    // address a minute.
    Computer computer("a");
    auto mail = request_code(computer, "ana@example.com");
    const auto verifier = computer.backend()->pending_code_verifier();
    computer.run(Command::SendCode{"ana@example.com"});
    EXPECT_EQ(computer.message(), std::optional<std::string>("Muitas tentativas. Espere um minuto e tente de novo."));
    EXPECT_FALSE(computer.offline());
    EXPECT_EQ(computer.screen(), Screen::email_code("ana@example.com"));
    EXPECT_EQ(computer.backend()->pending_code_verifier(), verifier);

    computer.run(Command::VerifyCode{mail["code"].get<std::string>()});
    ASSERT_EQ(computer.screen(), Screen::CreatePassword);
    // ResendCode on CreatePassword asks for a new code to the signed-in address and is refused
    // within the minute, so the mailbox still holds one message.
    computer.run(Command::ResendCode{});
    EXPECT_EQ(computer.message(), std::optional<std::string>("Muitas tentativas. Espere um minuto e tente de novo."));
    EXPECT_EQ(backend.mailbox("ana@example.com").size(), 1u);

    // Moving the backend's clock 61 s ahead puts the next request past the minute, so the resend
    // is accepted and the worker returns to the code screen.
    backend.set_settings({{"clock_offset", 61}});
    computer.run(Command::ResendCode{});
    EXPECT_FALSE(computer.message());
    EXPECT_EQ(computer.screen(), Screen::email_code("ana@example.com"));
    EXPECT_EQ(backend.mailbox("ana@example.com").size(), 2u);
}

TEST_F(SignInTest, WithoutAConnectionTheOfflineFlagIsSet) {
    Computer computer("a");
    // Five dropped connections outlast the transport's retries, so the command ends with the
    // offline message; the screen stays on Busy.
    backend.add_fault({{"path", "/auth/v1/otp"}, {"action", "drop"}, {"times", 5}});
    computer.run(Command::SendCode{"ana@example.com"});
    EXPECT_EQ(computer.message(), std::optional<std::string>("Sem conexão. Verifique sua internet."));
    EXPECT_TRUE(computer.offline());
    EXPECT_EQ(computer.screen(), Screen::Busy);
    // Faults are cleared so that the following request_code reaches the backend.
    backend.control("DELETE", "/faults");

    request_code(computer, "ana@example.com");
    // The transport tries a connection that closes unanswered again a few times.
    backend.add_fault({{"path", "/auth/v1/verify"}, {"action", "drop"}, {"times", 5}});
    computer.run(Command::VerifyCode{"123456"});
    EXPECT_EQ(computer.message(), std::optional<std::string>("Sem conexão. Verifique sua internet."));
    EXPECT_TRUE(computer.offline());
    EXPECT_EQ(computer.screen(), Screen::email_code("ana@example.com"));
}

TEST_F(SignInTest, VerifyCodeOnAnotherScreenDoesNothing) {
    Computer computer("a");
    // "12" would fail the six-digit check, yet no message appears, which shows that the screen
    // check comes before the code check.
    computer.with_state([](SharedState& s) { s.screen = Screen::Unlock; });
    auto since = test::last_request_id();
    computer.run(Command::VerifyCode{"12"});
    EXPECT_TRUE(test::account_requests(since).empty());
    EXPECT_FALSE(computer.message());
    EXPECT_EQ(computer.screen(), Screen::Unlock);
}

TEST_F(SignInTest, TheLinkSignsInWithTheCodeInItsQueryOrFragment) {
    struct Row {
        const char* name;
        std::function<std::string(const std::string& auth_code)> link;
    };
    // The rows show three cases: the code may come from the fragment, where an empty pair from
    // "&&" is skipped; the scheme and host match without regard to case; and of repeated code
    // parameters the first is used.
    const Row rows[] = {
        {"query", [](const std::string& c) { return "brenlow://auth-callback?code=" + c; }},
        {"fragment", [](const std::string& c) { return "brenlow://auth-callback#type=x&&code=" + c; }},
        {"capital prefix", [](const std::string& c) { return "BRENLOW://AUTH-CALLBACK?code=" + c + "&code=other"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row asks for a new code, which the one-e-mail-a-minute limit would refuse without a
        // reset.
        backend.reset();
        Computer computer("a");
        auto mail = request_code(computer, "ana@example.com");
        std::string auth_code = mail["auth_code"];
        auto verifier = *computer.backend()->pending_code_verifier();
        auto since = test::last_request_id();
        computer.run(Command::AuthCallback{row.link(auth_code)});

        EXPECT_EQ(computer.screen(), Screen::CreatePassword);
        EXPECT_TRUE(computer.with_state([](SharedState& s) { return s.show_window_requested; }));
        auto log = test::account_requests(since);
        // The code exchange must be the first request; others may follow it.
        ASSERT_GE(log.size(), 1u);
        test::expect_request(log[0], {"POST", "/auth/v1/token", "grant_type=pkce", json_headers(),
                                      R"({"auth_code":")" + auth_code + R"(","code_verifier":")" + verifier + R"("})"});
        EXPECT_FALSE(computer.backend()->pending_code_verifier());
    }
}

TEST_F(SignInTest, BadLinksFailWithoutAnyRequest) {
    struct Row {
        const char* name;
        std::string link;
        bool verifier;
    };
    // Each row fails before any request: an error parameter in the query or fragment, no code, a
    // port beyond 65535, or a valid link with no pending verifier because no code was requested.
    // The window is still asked to show.
    const Row rows[] = {
        {"error beside a code", "brenlow://auth-callback?code=abc&error=access_denied", true},
        {"error in the fragment", "brenlow://auth-callback?code=abc#error", true},
        {"no parameters", "brenlow://auth-callback", true},
        {"no code", "brenlow://auth-callback?state=1", true},
        {"bad port", "brenlow://auth-callback:99999?code=abc", true},
        {"no pending verifier", "brenlow://auth-callback?code=abc", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend.reset();
        Computer computer("a");
        if (row.verifier) request_code(computer, "ana@example.com");
        auto since = test::last_request_id();
        computer.run(Command::AuthCallback{row.link});
        EXPECT_TRUE(test::account_requests(since).empty());
        EXPECT_EQ(computer.message(),
                  std::optional<std::string>("Este link expirou ou já foi usado. Digite o código do e-mail."));
        EXPECT_FALSE(computer.offline());
        EXPECT_TRUE(computer.with_state([](SharedState& s) { return s.show_window_requested; }));
    }
}

// "auth-callbac" is not the callback path, so the link is ignored entirely: no window request, no
// busy flag, no message.
TEST_F(SignInTest, ALinkOfAnotherPathIsIgnored) {
    Computer computer("a");
    computer.run(Command::AuthCallback{"brenlow://auth-callbac?code=1"});
    EXPECT_FALSE(computer.with_state([](SharedState& s) { return s.show_window_requested || s.busy; }));
    EXPECT_FALSE(computer.message());
}

TEST_F(SignInTest, AfterSigningInByCodeTheLinkNoLongerWorks) {
    Computer computer("a");
    auto mail = request_code(computer, "ana@example.com");
    // Signing in by code clears the pending verifier, so the mail's link then has nothing to
    // exchange and fails without a request.
    computer.run(Command::VerifyCode{mail["code"].get<std::string>()});
    ASSERT_EQ(computer.screen(), Screen::CreatePassword);
    auto since = test::last_request_id();
    computer.run(Command::AuthCallback{mail["link"].get<std::string>()});
    EXPECT_TRUE(test::account_requests(since).empty());
    EXPECT_EQ(computer.message(),
              std::optional<std::string>("Este link expirou ou já foi usado. Digite o código do e-mail."));
}

TEST(SignInParts, LinkParametersAreFormDecoded) {
    // The expected pairs show the decoding rules. "+" becomes a space and "%41" becomes "A", while
    // the invalid "%zz" stays as written. A key without "=" gets an empty value, and an empty key
    // is kept. Fragment pairs follow the query pairs. "%C3%A9" decodes to é, and the lone "%FF"
    // becomes U+FFFD.
    auto pairs = callback_link_parameters("brenlow://auth-callback?a+b=%41%zz&flag&=v#c=%C3%A9%FF");
    ASSERT_TRUE(pairs);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a b", "A%zz"}, {"flag", ""}, {"", "v"}, {"c", "\u00e9\ufffd"}};
    EXPECT_EQ(*pairs, expected);
}

}  // namespace
}  // namespace brenlow
