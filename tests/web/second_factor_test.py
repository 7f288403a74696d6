#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The second factor end to end, with the parts of browser_test.py (nginx over
TLS, the gateway, the daemon, PAM with the module around pam_matrix, headless
Chromium): enrolment on the devices page with codes computed here by pyotp, a
new browser asked for a code after the password, and the owner's trusted
device never asked, also while the account is locked."""

import json
import os
import sys
import time
import urllib.parse

import pyotp
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

S = {}  # what the cases hand on: the secret, the last step used, the codes


def shot(d, name):
    """The page state pictured at a laptop's and a phone's size, no sideways
    scroll on the phone, and no axe-core violation (browser_test's check)."""
    bt.check_page(d, f"second-factor-{name}")


def password_step(d, user, password=None):
    """The sign-in form from /app/, remembering this device where the page
    offers the choice."""
    bt.go(d, "/app/")
    bt.expect(urllib.parse.urlparse(d.current_url).path == "/_varnex/sign-in",
              f"/app/ went to {d.current_url}")
    for box in d.find_elements(By.NAME, "remember"):
        if not box.is_selected():
            box.click()
    return bt.fill_and_send(d, user, bt.PASSWORDS[user] if password is None else password)


def path(d):
    return urllib.parse.urlparse(d.current_url).path


def next_code():
    """A code of a step after the last one used (a code is good once), no
    further ahead than the daemon's one step of skew."""
    totp = pyotp.TOTP(S["secret"])
    now_step = int(time.time()) // 30
    step = max(now_step, S.get("step", 0) + 1)
    while step > int(time.time()) // 30 + 1:
        time.sleep(0.5)
    S["step"] = step
    return totp.at(step * 30)


def send_code(d, code):
    field = d.find_element(By.NAME, "code")
    field.clear()
    return bt.submitted(d, lambda: field.send_keys(code + Keys.ENTER))


def failures(user):
    return json.loads(bt.varnexctl("status", "--user", user, "--json"))["lock"]["failures"]


def case_owner_enrols_on_the_devices_page():
    d = bt.browser("owner")
    password_step(d, "alice")
    bt.expect(bt.at_app(d, "alice"), f"not enrolled yet: no code asked: {d.current_url}")
    bt.go(d, "/_varnex/devices")
    bt.expect("Not set up" in d.find_element(By.ID, "factor-state").text, "the section says not set up")
    bt.click(d, d.find_element(By.ID, "factor-begin"))
    uri = d.find_element(By.ID, "otpauth").get_attribute("href")
    bt.expect(uri.startswith("otpauth://totp/"), f"the link: {uri!r}")
    bt.expect(d.find_elements(By.CSS_SELECTOR, "#qr svg path"), "a QR code as inline SVG")
    S["secret"] = urllib.parse.parse_qs(urllib.parse.urlparse(uri).query)["secret"][0]
    shot(d, "enrol")
    # A wrong code keeps the same secret on the page.
    send_code(d, "000000" if pyotp.TOTP(S["secret"]).now() != "000000" else "111111")
    bt.expect(d.find_element(By.ID, "otpauth").get_attribute("href") == uri, "the same secret again")
    send_code(d, next_code())
    codes = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#recovery-codes code")]
    bt.expect(len(codes) == 10, f"ten recovery codes: {codes}")
    S["recovery"] = codes
    shot(d, "recovery-codes")
    bt.go(d, "/_varnex/devices")
    bt.expect("Recovery codes left: 10" in d.find_element(By.ID, "factor-state").text,
              "the section says set up")
    bt.expect('"totp": true' in bt.varnexctl("factors", "--user", "alice", "--json"),
              "varnexctl sees it enrolled")


def case_new_browser_is_asked_and_refused_without_the_code():
    d = bt.browser("stranger")
    before = failures("alice")
    password_step(d, "alice")
    bt.expect(path(d) == "/_varnex/sign-in" and d.find_elements(By.NAME, "code"),
              f"the code is asked: {d.current_url}")
    shot(d, "code")
    bt.expect(bt.cookie(d, bt.SESSION) is None, "no session before the code")
    # Without the code: the application is not reached.
    bt.go(d, "/app/")
    bt.expect(path(d) == "/_varnex/sign-in", f"without a code /app/ went to {d.current_url}")
    # A wrong code: refused, and counted as a failure of the account.
    password_step(d, "alice")
    send_code(d, "999999" if pyotp.TOTP(S["secret"]).now() != "999999" else "888888")
    bt.expect("not right" in bt.messages(d), f"a wrong code: {bt.messages(d)!r}")
    bt.expect(d.find_element(By.NAME, "code").get_attribute("aria-invalid") == "true",
              "the field is marked")
    shot(d, "code-wrong")
    bt.expect(bt.cookie(d, bt.SESSION) is None, "no session after a wrong code")
    bt.expect(failures("alice") == before + 1, f"failures {before} -> {failures('alice')}")
    # The right one admits, and this device is trusted from now on.
    send_code(d, next_code())
    bt.expect(bt.at_app(d, "alice"), f"the right code: {d.current_url} {bt.messages(d)!r}")
    bt.expect(bt.token_id(bt.cookie(d, "varnex_device")) in bt.trusted_ids("alice"),
              "the device is trusted after the code")


def case_recovery_code_admits_once():
    d = bt.browser("kiosk")
    password_step(d, "alice")
    send_code(d, S["recovery"][0])
    bt.expect(bt.at_app(d, "alice"), f"a recovery code: {bt.messages(d)!r}")
    e = bt.browser("kiosk2")
    password_step(e, "alice")
    send_code(e, S["recovery"][0])
    bt.expect("not right" in bt.messages(e), "the same recovery code again")


def case_trusted_device_is_not_asked_even_while_locked():
    # The owner's browser trusted since before the enrolment.
    d = bt.browser("owner")
    bt.sign_out(d)
    password_step(d, "alice")
    bt.expect(bt.at_app(d, "alice"), f"the trusted device: {d.current_url}")
    for _ in range(5):
        bt.varnexctl("fail", "--user", "alice", "--ip", "192.0.2.66")
    bt.expect("alice" in bt.locked_accounts(), "alice is locked")
    bt.sign_out(d)
    password_step(d, "alice")
    bt.expect(bt.at_app(d, "alice"), f"the trusted device while locked: {bt.messages(d)!r}")
    # The test's own application, not a page of the gateway's: pictured only.
    d.save_screenshot(os.path.join(bt.ARGS.screenshots, "second-factor-trusted-while-locked.png"))
    # A new browser is not even asked for a code while the account is locked.
    n = bt.browser("locked-out")
    password_step(n, "alice")
    bt.expect(not n.find_elements(By.NAME, "code") and bt.cookie(n, bt.SESSION) is None,
              "a locked account on a new device")
    bt.varnexctl("unlock", "--user", "alice")


def case_removed_factor_asks_nothing():
    bt.varnexctl("factors", "remove", "--user", "alice", "totp")
    d = bt.browser("after-removal")
    password_step(d, "alice")
    bt.expect(bt.at_app(d, "alice"), f"nothing enrolled: {d.current_url}")


if __name__ == "__main__":
    bt.CASES = [
        case_owner_enrols_on_the_devices_page,
        case_new_browser_is_asked_and_refused_without_the_code,
        case_recovery_code_admits_once,
        case_trusted_device_is_not_asked_even_while_locked,
        case_removed_factor_asks_nothing,
    ]
    sys.exit(bt.main())
