import json
import unittest

from .support import BackendTest, pkce_pair

OTP_PATH = "/auth/v1/otp?redirect_to=brenlow%3A%2F%2Fauth-callback"


class Auth(BackendTest):
    def request_email(self, email, challenge):
        status, _ = self.backend.json("POST", OTP_PATH, {"code_challenge": challenge, "code_challenge_method": "s256",
                                                         "create_user": True, "email": email})
        self.assertEqual(status, 200)
        return self.backend.control("GET", "/mailbox?email=" + email)["messages"][-1]

    def test_email_carries_six_digit_code_and_callback_link(self):
        _, challenge = pkce_pair()
        mail = self.request_email("a@example.com", challenge)
        self.assertRegex(mail["code"], r"^[0-9]{6}$")
        self.assertEqual(mail["link"], "brenlow://auth-callback?code=" + mail["auth_code"])

    def test_code_works_once_and_wrong_code_is_403(self):
        _, challenge = pkce_pair()
        mail = self.request_email("a@example.com", challenge)
        wrong = "000000" if mail["code"] != "000000" else "111111"
        body = {"type": "email", "email": "a@example.com"}
        status, value = self.backend.json("POST", "/auth/v1/verify", dict(body, token=wrong))
        self.assertEqual((status, value["error_code"]), (403, "otp_expired"))
        status, value = self.backend.json("POST", "/auth/v1/verify", dict(body, token=mail["code"]))
        self.assertEqual(status, 200)
        self.assertEqual(value["user"]["email"], "a@example.com")
        self.assertTrue(value["access_token"] and value["refresh_token"])
        status, _ = self.backend.json("POST", "/auth/v1/verify", dict(body, token=mail["code"]))
        self.assertEqual(status, 403)

    def test_too_many_wrong_codes_is_429_even_for_the_right_one(self):
        self.backend.control("POST", "/settings", {"otp_max_attempts": 2})
        _, challenge = pkce_pair()
        mail = self.request_email("a@example.com", challenge)
        wrong = "000000" if mail["code"] != "000000" else "111111"
        body = {"type": "email", "email": "a@example.com"}
        for _ in range(2):
            self.assertEqual(self.backend.json("POST", "/auth/v1/verify", dict(body, token=wrong))[0], 403)
        self.assertEqual(self.backend.json("POST", "/auth/v1/verify", dict(body, token=mail["code"]))[0], 429)

    def test_expired_code_is_403(self):
        _, challenge = pkce_pair()
        mail = self.request_email("a@example.com", challenge)
        self.backend.control("POST", "/settings", {"clock_offset": 3601})
        status, _ = self.backend.json("POST", "/auth/v1/verify", {"type": "email", "email": "a@example.com", "token": mail["code"]})
        self.assertEqual(status, 403)

    def test_pkce_exchange_checks_the_verifier_and_works_once(self):
        verifier, challenge = pkce_pair("v" * 43)
        mail = self.request_email("a@example.com", challenge)
        path = "/auth/v1/token?grant_type=pkce"
        status, value = self.backend.json("POST", path, {"auth_code": mail["auth_code"], "code_verifier": "w" * 43})
        self.assertEqual((status, value["error_code"]), (403, "bad_code_verifier"))
        status, value = self.backend.json("POST", path, {"auth_code": mail["auth_code"], "code_verifier": verifier})
        self.assertEqual(status, 200)
        self.assertEqual(value["user"]["email"], "a@example.com")
        status, _ = self.backend.json("POST", path, {"auth_code": mail["auth_code"], "code_verifier": verifier})
        self.assertEqual(status, 404)

    def test_new_email_supersedes_the_previous_link(self):
        self.backend.control("POST", "/settings", {"email_min_interval": 0})
        verifier, challenge = pkce_pair("v" * 43)
        first = self.request_email("a@example.com", challenge)
        second = self.request_email("a@example.com", challenge)
        path = "/auth/v1/token?grant_type=pkce"
        self.assertEqual(self.backend.json("POST", path, {"auth_code": first["auth_code"], "code_verifier": verifier})[0], 404)
        self.assertEqual(self.backend.json("POST", path, {"auth_code": second["auth_code"], "code_verifier": verifier})[0], 200)

    def test_email_rate_limit_answers_429(self):
        self.backend.control("POST", "/settings", {"email_rate_limit": 1, "email_min_interval": 0})
        _, challenge = pkce_pair()
        self.request_email("a@example.com", challenge)
        status, value = self.backend.json("POST", OTP_PATH, {"code_challenge": challenge, "code_challenge_method": "s256",
                                                             "create_user": True, "email": "a@example.com"})
        self.assertEqual(status, 429)

    def test_one_email_per_address_per_minute_by_default(self):
        _, challenge = pkce_pair()
        body = {"code_challenge": challenge, "code_challenge_method": "s256", "create_user": True}
        self.request_email("a@example.com", challenge)
        status, value = self.backend.json("POST", OTP_PATH, dict(body, email="a@example.com"))
        self.assertEqual((status, value["error_code"]), (429, "over_email_send_rate_limit"))
        # Another address is not held back, and the first one may ask again a minute later.
        self.assertEqual(self.backend.json("POST", OTP_PATH, dict(body, email="b@example.com"))[0], 200)
        self.backend.control("POST", "/settings", {"clock_offset": 61})
        self.assertEqual(self.backend.json("POST", OTP_PATH, dict(body, email="a@example.com"))[0], 200)
        self.assertEqual(len(self.backend.control("GET", "/mailbox?email=a@example.com")["messages"]), 2)

    def test_the_link_lives_five_minutes_and_the_code_longer(self):
        verifier, challenge = pkce_pair("v" * 43)
        mail = self.request_email("a@example.com", challenge)
        self.backend.control("POST", "/settings", {"clock_offset": 301})
        status, value = self.backend.json("POST", "/auth/v1/token?grant_type=pkce",
                                          {"auth_code": mail["auth_code"], "code_verifier": verifier})
        self.assertEqual((status, value["error_code"]), (403, "flow_state_expired"))
        status, _ = self.backend.json("POST", "/auth/v1/verify",
                                      {"type": "email", "email": "a@example.com", "token": mail["code"]})
        self.assertEqual(status, 200)

    def test_refresh_rotates_the_token(self):
        _, session = self.backend.sign_in("a@example.com")
        path = "/auth/v1/token?grant_type=refresh_token"
        status, fresh = self.backend.json("POST", path, {"refresh_token": session["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertNotEqual(fresh["refresh_token"], session["refresh_token"])
        status, newer = self.backend.json("POST", path, {"refresh_token": fresh["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertNotIn(newer["refresh_token"], (session["refresh_token"], fresh["refresh_token"]))

    def test_the_active_tokens_parent_gets_the_current_tokens_at_any_time(self):
        # A client whose refresh reply was lost presents the old token again.
        _, session = self.backend.sign_in("a@example.com")
        path = "/auth/v1/token?grant_type=refresh_token"
        _, fresh = self.backend.json("POST", path, {"refresh_token": session["refresh_token"]})
        self.backend.control("POST", "/settings", {"clock_offset": 1000})
        status, again = self.backend.json("POST", path, {"refresh_token": session["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertEqual(again["refresh_token"], fresh["refresh_token"])
        self.assertEqual(self.backend.json("GET", "/rest/v1/vault_keys", token=again["access_token"])[0], 200)

    def test_older_tokens_get_the_current_tokens_only_within_the_reuse_interval(self):
        _, session = self.backend.sign_in("a@example.com")
        path = "/auth/v1/token?grant_type=refresh_token"
        _, second = self.backend.json("POST", path, {"refresh_token": session["refresh_token"]})
        _, third = self.backend.json("POST", path, {"refresh_token": second["refresh_token"]})
        status, reused = self.backend.json("POST", path, {"refresh_token": session["refresh_token"]})
        self.assertEqual((status, reused["refresh_token"]), (200, third["refresh_token"]))
        self.backend.control("POST", "/settings", {"clock_offset": 11})
        status, value = self.backend.json("POST", path, {"refresh_token": session["refresh_token"]})
        self.assertEqual((status, value["error_code"]), (400, "refresh_token_already_used"))
        # The refusal does not end the session: its current token still refreshes.
        status, fourth = self.backend.json("POST", path, {"refresh_token": third["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertEqual(self.backend.json("GET", "/rest/v1/vault_keys", token=fourth["access_token"])[0], 200)

    def test_the_reuse_interval_is_a_setting(self):
        self.backend.control("POST", "/settings", {"refresh_token_reuse_interval": 0})
        _, session = self.backend.sign_in("a@example.com")
        path = "/auth/v1/token?grant_type=refresh_token"
        _, second = self.backend.json("POST", path, {"refresh_token": session["refresh_token"]})
        self.backend.json("POST", path, {"refresh_token": second["refresh_token"]})
        self.backend.control("POST", "/settings", {"clock_offset": 1})
        self.assertEqual(self.backend.json("POST", path, {"refresh_token": session["refresh_token"]})[0], 400)

    def test_expired_and_forged_tokens_are_refused_with_pgrst_codes(self):
        _, session = self.backend.sign_in("a@example.com")
        token = session["access_token"]
        forged = token[:-2] + ("AA" if not token.endswith("AA") else "BB")
        status, value = self.backend.json("GET", "/rest/v1/vault_keys", token=forged)
        self.assertEqual((status, value["code"]), (401, "PGRST301"))
        self.backend.control("POST", "/settings", {"clock_offset": 3600})
        status, value = self.backend.json("GET", "/rest/v1/vault_keys", token=token)
        self.assertEqual((status, value["code"]), (401, "PGRST303"))

    def test_logout_ends_the_session(self):
        _, session = self.backend.sign_in("a@example.com")
        status, _, body = self.backend.request("POST", "/auth/v1/logout?scope=local", token=session["access_token"])
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(self.backend.json("GET", "/rest/v1/vault_keys", token=session["access_token"])[0], 401)
        status, _ = self.backend.json("POST", "/auth/v1/token?grant_type=refresh_token", {"refresh_token": session["refresh_token"]})
        self.assertEqual(status, 400)

    def test_requests_without_the_right_apikey_are_refused(self):
        status, value = self.backend.json("POST", "/auth/v1/otp", {"email": "a@example.com"}, apikey=False)
        self.assertEqual((status, value["message"]), (401, "No API key found in request"))
        status, value = self.backend.json("POST", "/auth/v1/otp", {"email": "a@example.com"}, apikey=False,
                                          headers={"apikey": "wrong"})
        self.assertEqual((status, value["message"]), (401, "Invalid API key"))


if __name__ == "__main__":
    unittest.main()
