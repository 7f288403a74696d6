#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Passkeys end to end, with the parts of browser_test.py (nginx over TLS, the
gateway, the daemon, PAM with the module around pam_matrix, headless Chromium)
and Chromium's virtual authenticator in place of a phone or a security key:
registration on the devices page, a new browser asked for the passkey and
refused without it, admitted with it, a foreign key counted as a failure, the
choice between passkey and code, the owner's trusted device never asked, and a
device bound to the passkey that passes the account's lock only with it (a
copy of its cookie does not).
Every page state is pictured and checked by axe-core."""

import base64
import json
import os
import sys
import time
import urllib.parse

import pyotp
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.common.virtual_authenticator import (Credential,
                                                             VirtualAuthenticatorOptions)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

S = {}  # what the cases hand on


def authenticated_browser(name):
    """A browser with a platform authenticator that verifies its user."""
    fresh = name not in bt.BROWSERS
    d = bt.browser(name)
    if fresh:
        o = VirtualAuthenticatorOptions()
        o.protocol = VirtualAuthenticatorOptions.Protocol.CTAP2
        o.transport = VirtualAuthenticatorOptions.Transport.INTERNAL
        o.has_resident_key = True
        o.has_user_verification = True
        o.is_user_verified = True
        o.is_user_consenting = True
        bt.go(d, "/_varnex/sign-in")   # the authenticator belongs to the page's target
        d.add_virtual_authenticator(o)
    return d


def path(d):
    return urllib.parse.urlparse(d.current_url).path


def password_step(d, user):
    bt.go(d, "/app/")
    bt.expect(path(d) == "/_varnex/sign-in", f"/app/ went to {d.current_url}")
    return bt.fill_and_send(d, user, bt.PASSWORDS[user])


def use_passkey(d):
    return bt.submitted(d, d.find_element(By.ID, "passkey-use").click)


def failures(user):
    return json.loads(bt.varnexctl("status", "--user", user, "--json"))["lock"]["failures"]


def factors(user):
    return json.loads(bt.varnexctl("factors", "--user", user, "--json"))


def ec_private_key():
    """A P-256 key as PKCS #8 DER, which the virtual authenticator takes."""
    key = ec.generate_private_key(ec.SECP256R1())
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def raw(text):
    """Selenium hands a credential's id and key out as base64url text."""
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def case_owner_adds_a_passkey():
    d = authenticated_browser("owner")
    password_step(d, "alice")
    bt.expect(bt.at_app(d, "alice"), f"nothing enrolled: no factor asked: {d.current_url}")
    bt.go(d, "/_varnex/devices")
    bt.expect("None yet" in d.find_element(By.ID, "passkey-state").text, "no passkey yet")
    bt.check_page(d, "passkeys-none")
    bt.click(d, d.find_element(By.ID, "passkey-add"))
    bt.expect(d.find_elements(By.ID, "passkey-use"), "the page that creates one")
    bt.check_page(d, "passkey-add")
    name = d.find_element(By.ID, "passkey-name")
    name.clear()
    name.send_keys("Work laptop")
    use_passkey(d)
    notice = d.find_element(By.ID, "notice").text
    bt.expect(notice == "The passkey is added.", f"registration: {notice!r}")
    bt.check_page(d, "passkey-added")
    bt.go(d, "/_varnex/devices")
    rows = d.find_elements(By.CSS_SELECTOR, "#passkey-list tbody tr")
    bt.expect(len(rows) == 1 and "Work laptop" in rows[0].text, "the list names it")
    bt.check_page(d, "passkeys-listed")
    keys = factors("alice")["passkeys"]
    bt.expect(len(keys) == 1 and keys[0]["name"] == "Work laptop", f"varnexctl: {keys}")
    creds = d.get_credentials()
    bt.expect(len(creds) == 1, "the authenticator holds one credential")
    S["cred"] = creds[0]
    S["id"] = keys[0]["id"]
    bt.expect(bt.token_id(bt.cookie(d, "varnex_device")) in bt.trusted_ids("alice"),
              "the owner's browser is trusted")


def case_new_browser_is_asked_and_refused_without_the_passkey():
    d = authenticated_browser("stranger")
    password_step(d, "alice")
    bt.expect(path(d) == "/_varnex/sign-in" and d.find_elements(By.ID, "passkey-use"),
              f"the passkey is asked: {d.current_url}")
    bt.expect(not d.find_elements(By.NAME, "code"), "no code without an app enrolled")
    bt.expect(bt.cookie(d, bt.SESSION) is None, "no session before the passkey")
    bt.check_page(d, "passkey-prompt")
    bt.go(d, "/app/")
    bt.expect(path(d) == "/_varnex/sign-in", f"without the passkey /app/ went to {d.current_url}")


def case_foreign_key_is_refused_and_counted():
    # Alice's credential id, but a key that is not hers.
    d = authenticated_browser("forger")
    d.add_credential(Credential.create_non_resident_credential(
        raw(S["cred"].id), "localhost", ec_private_key(), 100))
    before = failures("alice")
    password_step(d, "alice")
    use_passkey(d)
    bt.expect("not accepted" in bt.messages(d), f"a foreign key: {bt.messages(d)!r}")
    bt.expect(bt.cookie(d, bt.SESSION) is None, "no session after a foreign key")
    bt.expect(failures("alice") == before + 1, f"failures {before} -> {failures('alice')}")
    bt.check_page(d, "passkey-refused")
    # A second try on the same page needs a new challenge, and gets one.
    use_passkey(d)
    bt.expect(failures("alice") == before + 2, "the second try counted too")


def case_passkey_admits_a_new_browser():
    # The same passkey on another device, as a synced one would be.
    d = authenticated_browser("second-device")
    c = S["cred"]
    d.add_credential(Credential.create_non_resident_credential(
        raw(c.id), c.rp_id, raw(c.private_key), c.sign_count))
    password_step(d, "alice")
    use_passkey(d)
    bt.expect(bt.at_app(d, "alice"), f"the passkey admits: {d.current_url} {bt.messages(d)!r}")
    bt.expect(bt.token_id(bt.cookie(d, "varnex_device")) in bt.trusted_ids("alice"),
              "the device is trusted after the passkey")
    bt.expect(factors("alice")["passkeys"][0]["used"] > 0, "its last use is kept")


def case_bound_device_needs_its_passkey_while_locked():
    # second-device signed in with the passkey: its token is bound to it.
    d = bt.browser("second-device")
    bt.sign_out(d)
    thief = bt.browser("cookie-thief")
    bt.go(thief, "/_varnex/sign-in")
    bt.put_cookie(thief, "varnex_device", bt.cookie(d, "varnex_device"))
    for _ in range(5):
        bt.varnexctl("fail", "--user", "alice", "--ip", "192.0.2.67")
    bt.expect("alice" in bt.locked_accounts(), "alice is locked")
    try:
        # The copied cookie and the password: the passkey is asked, nothing more.
        password_step(thief, "alice")
        bt.expect(thief.find_elements(By.ID, "passkey-use") and
                  not thief.find_elements(By.NAME, "code"), "the bound device's passkey is asked")
        bt.expect(bt.cookie(thief, bt.SESSION) is None, "no session with the cookie alone")
        bt.go(thief, "/app/")
        bt.expect(path(thief) == "/_varnex/sign-in", "the copied cookie does not reach /app/")
        # The device itself, with its passkey, passes the lock.
        password_step(d, "alice")
        bt.expect("locked" in d.find_element(By.TAG_NAME, "main").text, "the page says why")
        bt.check_page(d, "passkey-bound-locked")
        use_passkey(d)
        bt.expect(bt.at_app(d, "alice"), f"the bound device while locked: {bt.messages(d)!r}")
    finally:
        bt.varnexctl("unlock", "--user", "alice")
    # Unlocked, the bound device signs in with its password alone again.
    bt.sign_out(d)
    password_step(d, "alice")
    bt.expect(bt.at_app(d, "alice"), "not locked: no passkey asked of a trusted device")


def case_choice_between_passkey_and_code():
    d = bt.browser("owner")
    bt.go(d, "/_varnex/devices")
    bt.click(d, d.find_element(By.ID, "factor-begin"))
    uri = d.find_element(By.ID, "otpauth").get_attribute("href")
    totp = pyotp.TOTP(urllib.parse.parse_qs(urllib.parse.urlparse(uri).query)["secret"][0])
    field = d.find_element(By.NAME, "code")
    bt.submitted(d, lambda: field.send_keys(totp.now() + Keys.ENTER))
    bt.expect(len(d.find_elements(By.CSS_SELECTOR, "#recovery-codes code")) == 10, "enrolled")
    e = authenticated_browser("chooser")
    password_step(e, "alice")
    bt.expect(e.find_elements(By.ID, "passkey-use") and e.find_elements(By.NAME, "code"),
              "both are offered")
    bt.check_page(e, "passkey-or-code")
    # A code taken by the confirmation above is not good again: wait for the next.
    step = int(time.time()) // 30
    while int(time.time()) // 30 == step:
        time.sleep(0.5)
    code = e.find_element(By.NAME, "code")
    bt.submitted(e, lambda: code.send_keys(totp.now() + Keys.ENTER))
    bt.expect(bt.at_app(e, "alice"), f"the code admits too: {bt.messages(e)!r}")
    bt.varnexctl("factors", "remove", "--user", "alice", "totp")


def case_trusted_device_is_not_asked_even_while_locked():
    d = bt.browser("owner")
    bt.sign_out(d)
    for _ in range(5):
        bt.varnexctl("fail", "--user", "alice", "--ip", "192.0.2.66")
    bt.expect("alice" in bt.locked_accounts(), "alice is locked")
    password_step(d, "alice")
    bt.expect(bt.at_app(d, "alice"), f"the trusted device while locked: {bt.messages(d)!r}")
    n = authenticated_browser("locked-out")
    password_step(n, "alice")
    bt.expect(not n.find_elements(By.ID, "passkey-use") and bt.cookie(n, bt.SESSION) is None,
              "a locked account on a new device: no passkey asked, no session")
    bt.varnexctl("unlock", "--user", "alice")


def case_removed_passkey_asks_nothing():
    listed = bt.varnexctl("factors", "--user", "alice")
    bt.expect("Work laptop" in listed, f"varnexctl lists it: {listed!r}")
    bt.varnexctl("factors", "remove", "--user", "alice", "passkey", S["id"])
    bt.expect(factors("alice")["passkeys"] == [], "removed")
    d = bt.browser("after-removal")
    password_step(d, "alice")
    bt.expect(bt.at_app(d, "alice"), f"nothing enrolled: {d.current_url}")


def case_devices_page_removes_a_passkey():
    d = authenticated_browser("owner")
    bt.go(d, "/_varnex/devices")
    bt.click(d, d.find_element(By.ID, "passkey-add"))
    use_passkey(d)
    bt.go(d, "/_varnex/devices")
    bt.click(d, d.find_element(By.CSS_SELECTOR, "#passkey-list button.passkey-remove"))
    bt.expect(d.find_element(By.ID, "notice").text == "The passkey is removed.", "removed")
    bt.expect(factors("alice")["passkeys"] == [], "the daemon forgot it")


if __name__ == "__main__":
    bt.HOST = "localhost"   # a relying party's id is a name, never an address
    bt.GATEWAY_ARGS = ["--passkey-origin", "@BASE@"]
    bt.CASES = [
        case_owner_adds_a_passkey,
        case_new_browser_is_asked_and_refused_without_the_passkey,
        case_foreign_key_is_refused_and_counted,
        case_passkey_admits_a_new_browser,
        case_bound_device_needs_its_passkey_while_locked,
        case_choice_between_passkey_and_code,
        case_trusted_device_is_not_asked_even_while_locked,
        case_removed_passkey_asks_nothing,
        case_devices_page_removes_a_passkey,
    ]
    sys.exit(bt.main())
