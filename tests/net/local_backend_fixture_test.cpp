/*
 * Exercises the local backend fixture that the network tests run against, both as a private
 * instance owned by one test and as the process-wide shared instance that tests reset and reuse.
 * The first test follows an owned instance through its whole life: a request made with a new
 * user's token, then a reset that forgets users and the request log, then a stop that is confirmed
 * by the operating system. The second test checks that a one-time-code sign-in request leaves an
 * entry in the mailbox and also prints a matching line on the server's output.
 */
#include "support/local_backend.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace brenlow::test {
namespace {

TEST(LocalBackendFixture, StartsAnswersResetsAndStopsByPid) {
    LocalBackend backend;
    ASSERT_TRUE(backend.running());
    EXPECT_GT(backend.port(), 0);
    EXPECT_EQ(backend.base_url(), "http://127.0.0.1:" + std::to_string(backend.port()));

    // The fixture stores the address in lower case, so the stored email differs from the argument
    // that was passed.
    const BackendAccount account = backend.create_user("Fixture@Example.com");
    EXPECT_EQ(account.email, "fixture@example.com");
    const HttpReply reply = backend.request("GET", "/rest/v1/vault_keys?select=password_kdf&limit=1", {},
                                            {{"apikey", backend.apikey()}, {"Authorization", "Bearer " + account.access_token}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");
    // create_user is not counted in this log, so the single request above is the only entry.
    EXPECT_EQ(backend.requests().size(), 1u);

    backend.reset();
    EXPECT_TRUE(backend.control("GET", "/users").at("users").empty());
    EXPECT_TRUE(backend.requests().empty());
    const HttpReply after = backend.request("GET", "/rest/v1/vault_keys", {},
                                            {{"apikey", backend.apikey()}, {"Authorization", "Bearer " + account.access_token}});
    // The token issued before the reset no longer authenticates, because the reset dropped its
    // user.
    EXPECT_EQ(after.status, 401);

    const pid_t pid = backend.pid();
    backend.stop();
    EXPECT_FALSE(backend.running());
    // kill with signal 0 only checks whether the process exists. ESRCH means it is gone and
    // reaped, not merely signalled.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(LocalBackendFixture, SignInEmailIsPrintedAndInTheMailbox) {
    // The shared instance keeps state between tests, so reset first clears the users and mail that
    // earlier tests left behind.
    LocalBackend& backend = LocalBackend::shared();
    backend.reset();
    const HttpReply reply = backend.request(
        "POST", "/auth/v1/otp?redirect_to=brenlow%3A%2F%2Fauth-callback",
        R"({"code_challenge":"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGjSstw-cM","code_challenge_method":"s256","create_user":true,"email":"a@example.com"})",
        {{"apikey", backend.apikey()}, {"Content-Type", "application/json"}});
    ASSERT_EQ(reply.status, 200);
    const nlohmann::json mail = backend.mailbox("a@example.com");
    ASSERT_EQ(mail.size(), 1u);
    const std::string code = mail[0].at("code").get<std::string>();
    EXPECT_EQ(code.size(), 6u);
    const std::string link = "brenlow://auth-callback?code=" + mail[0].at("auth_code").get<std::string>();
    EXPECT_EQ(mail[0].at("link").get<std::string>(), link);

    // The same e-mail on the server's output, for a person signing in by hand.
    const std::string expected = "EMAIL a@example.com code " + code + " link " + link;
    bool printed = false;
    // The line can reach the output after the reply has returned. The loop polls up to 200 times
    // at 10 ms intervals, about two seconds, before giving up.
    for (int i = 0; i < 200 && !printed; ++i) {
        for (const auto& line : backend.output_lines()) printed = printed || line == expected;
        if (!printed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(printed);
}

}  // namespace
}  // namespace brenlow::test
