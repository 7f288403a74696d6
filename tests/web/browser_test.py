#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The gateway end to end, as a browser meets it: nginx with web/nginx-site.conf
and the snippet in front of peltovarnex-web, PAM (the module around pam_matrix)
for the passwords, nss_wrapper users, and headless Chromium through Selenium,
one profile per device. Runs as root against a fresh sandbox root; prints one
line per case and 'N passed, N failed'."""

import argparse
import base64
import gzip
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
W = None          # the test's temporary directory
ROOT = None       # VARNEX_ROOT
BASE = None       # https://HOST:PORT
HOST = "127.0.0.1"  # what the browsers call nginx by
GATEWAY_ARGS = []   # more of the gateway's options (@BASE@ is BASE)
SERVICE = None    # the PAM service's unique name
ENV = {}          # environment of the gateway and varnexctl
PROCS = []        # what the test started, stopped at exit
SEEN_PAGES = []   # every page source the browsers were shown
PASSWORDS = {"alice": "alice-pw", "bob": "bob-pw"}
SESSION = "__Host-varnex_session"   # the session cookie under TLS


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, what, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {port}")


# ---- the parts: users, PAM, the lockout, the gateway, nginx, an application ----

def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def varnexctl(*args, stdin=None):
    r = subprocess.run([ARGS.varnexctl, *args], env=ENV, input=stdin, capture_output=True,
                       text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"varnexctl {' '.join(args)}: {r.returncode} {r.stderr}")
    return r.stdout


def trusted_ids(user):
    return set(re.findall(r'"id":\s*"([A-Za-z0-9_-]{43})"', varnexctl("tokens", "--user", user, "--json")))


def locked_accounts():
    return set(re.findall(r'"name":\s*"([^"]+)"', varnexctl("locked", "accounts", "--json")))


def token_id(token):
    raw = base64.urlsafe_b64decode(token + "=" * (-len(token) % 4))
    return base64.urlsafe_b64encode(raw[:32]).decode().rstrip("=")


def others_reach(path):
    """Whether users other than root can reach path: each directory on the
    way searchable by others, the file readable by them."""
    path = os.path.abspath(path)
    if not os.stat(path).st_mode & 0o004:
        return False
    while path != "/":
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & 0o001:
            return False
    return True


def set_up_host():
    global ROOT, SERVICE
    ROOT = os.path.join(W, "root")
    os.makedirs(ROOT)
    os.chmod(W, 0o755)
    os.chmod(ROOT, 0o755)
    # What the gateway's user runs and loads, copied where that user reaches
    # it when the build lies in a tree others cannot enter (a 0700 home).
    os.makedirs(os.path.join(W, "bin"), mode=0o755)
    for a in ("gateway", "module", "syslog_capture"):
        path = getattr(ARGS, a)
        if not others_reach(path):
            copy = os.path.join(W, "bin", os.path.basename(path))
            shutil.copy(path, copy)
            os.chmod(copy, 0o755)
            setattr(ARGS, a, copy)
    nss = os.path.join(W, "nss")
    write(f"{nss}/passwd", "root:x:0:0:root:/root:/bin/sh\n"
          "alice:x:2001:2001:Alice:/home/alice:/bin/sh\n"
          "bob:x:2002:2002:Bob:/home/bob:/bin/sh\n"
          "varnexweb:x:2100:2100:gateway:/nonexistent:/usr/sbin/nologin\n")
    write(f"{nss}/group", "root:x:0:\nalice:x:2001:\nbob:x:2002:\nvarnexweb:x:2100:\n"
          "peltovarnex:x:2200:varnexweb\n")
    SERVICE = "peltovarnex-web-test-" + secrets.token_hex(4)
    write(f"{nss}/passdb", "".join(f"{u}:{p}:{SERVICE}\n" for u, p in PASSWORDS.items()))
    ENV.update({
        "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
        "VARNEX_ROOT": ROOT,
        "NSS_WRAPPER_PASSWD": f"{nss}/passwd",
        "NSS_WRAPPER_GROUP": f"{nss}/group",
        "LD_PRELOAD": ARGS.nss_wrapper,
        "TZ": "UTC",
        # The sanitizer runtime refuses nss_wrapper's RTLD_DEEPBIND (the
        # gateway's getaddrinfo reaches it).
        "NSS_WRAPPER_DISABLE_DEEPBIND": "1",
    })
    if "ASAN_OPTIONS" in os.environ:
        ENV["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
    # A uniquely named service in the host's PAM directory (removed at exit):
    # the gateway's stack, shaped like Debian's common-auth with the module
    # around the password check, and issue for the device token.
    m = ARGS.module
    write(f"/etc/pam.d/{SERVICE}",
          f"auth     requisite                   {m} preauth\n"
          f"auth     [success=2 default=ignore]  {ARGS.pam_matrix} passdb={nss}/passdb\n"
          f"auth     [default=die]               {m} authfail\n"
          "auth     requisite                   pam_deny.so\n"
          "auth     required                    pam_permit.so\n"
          f"auth     required                    {m} authsucc issue\n"
          "account  required                    pam_permit.so\n")
    varnexctl("enable")
    # Windows long enough that a slow machine's failures still fall in one.
    varnexctl("config", "trusted-attempts", "3", "untrusted-window", "10", "trusted-window", "10")


def start_daemon():
    """The host's keeper of the lockout, as root, on the sandbox's socket."""
    log = open(os.path.join(W, "daemon.log"), "w")
    PROCS.append(subprocess.Popen([ARGS.daemon], env=ENV, stdout=log, stderr=subprocess.STDOUT))
    sock = os.path.join(ROOT, "run/peltovarnex/socket")
    end = time.time() + 20
    while not os.path.exists(sock):
        if time.time() > end or PROCS[-1].poll() is not None:
            raise RuntimeError("the daemon did not make its socket")
        time.sleep(0.05)


GATEWAY_UID = 2100      # varnexweb in the fake passwd
SIGNIN_GID = 2200       # peltovarnex, the daemon's sign-in group


def start_gateway(port):
    """The gateway as its own user in the daemon's sign-in group (as root
    with --gateway-as-root), with its state directory made as an
    administrator makes it."""
    state = os.path.join(ROOT, "var/lib/peltovarnex-web")
    os.makedirs(state, mode=0o700)
    syslog = os.path.join(W, "syslog")
    open(syslog, "w").close()
    cmd = [ARGS.gateway, "--listen", f"127.0.0.1:{port}", "--pam-service", SERVICE]
    cmd += [a.replace("@BASE@", BASE) for a in GATEWAY_ARGS]
    if not ARGS.gateway_as_root:
        for path in (state, syslog):
            os.chown(path, GATEWAY_UID, GATEWAY_UID)
        cmd = ["setpriv", f"--reuid={GATEWAY_UID}", f"--regid={GATEWAY_UID}",
               f"--groups={SIGNIN_GID}", "--"] + cmd
    env = dict(ENV)
    env["LD_PRELOAD"] = ARGS.nss_wrapper + " " + ARGS.syslog_capture
    env["VARNEX_TEST_SYSLOG"] = syslog
    log = open(os.path.join(W, "gateway.log"), "w")
    GATEWAY["proc"] = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
    GATEWAY["port"] = port
    PROCS.append(GATEWAY["proc"])
    wait_port(port, "the gateway")


class App(http.server.BaseHTTPRequestHandler):
    """The protected application: says whom nginx let in."""

    def do_GET(self):
        body = f"<html><body><p id=\"hello\">hello {self.headers.get('X-Varnex-User', '')}</p>" \
               f"<p id=\"path\">{self.path}</p></body></html>".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_app(port):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), App)
    threading.Thread(target=srv.serve_forever, daemon=True).start()


def site_config(values):
    """web/nginx-site.conf with its @NAME@ placeholders filled, every one."""
    site = open(ARGS.site).read()
    for name, value in values.items():
        if f"@{name}@" not in site:
            raise RuntimeError(f"the nginx site lacks @{name}@")
        site = site.replace(f"@{name}@", value)
    left = [p for line in site.splitlines() if not line.lstrip().startswith("#")
            for p in re.findall(r"@[A-Z_]+@", line)]
    if left:
        raise RuntimeError(f"the nginx site has placeholders left: {left}")
    return site


def start_nginx(port, gateway_port, app_port):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", f"{W}/tls.key", "-out", f"{W}/tls.pem"],
                   check=True, capture_output=True)
    # Only what differs between a host and this test: ports and files.
    write(f"{W}/site.conf", site_config({"GATEWAY": f"127.0.0.1:{gateway_port}",
                                         "LISTEN": f"127.0.0.1:{port} ssl",
                                         "TLS_CERT": f"{W}/tls.pem", "TLS_KEY": f"{W}/tls.key",
                                         "APP": f"127.0.0.1:{app_port}"}))
    # The snippet as installed, where the site's include finds it.
    os.makedirs(f"{W}/snippets")
    os.symlink(os.path.abspath(ARGS.snippet), f"{W}/snippets/peltovarnex-web.conf")
    os.makedirs(f"{W}/nginx-tmp")
    temp = "".join(f"  {k}_temp_path {W}/nginx-tmp/{k};\n"
                   for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    write(f"{W}/nginx.conf",
          f"daemon on;\npid {W}/nginx.pid;\nuser www-data;\nerror_log {W}/nginx-error.log;\n"
          f"events {{}}\nhttp {{\n  access_log {W}/nginx-access.log;\n{temp}"
          f"  include {W}/site.conf;\n}}\n")
    r = subprocess.run(["/usr/sbin/nginx", "-e", f"{W}/nginx-error.log", "-c", f"{W}/nginx.conf",
                        "-p", W], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"nginx did not start: {r.stderr}")
    wait_port(port, "nginx")


GATEWAY = {}


def stop_all():
    for d in BROWSERS.values():
        try:
            d.quit()
        except Exception:
            pass
    try:
        with open(f"{W}/nginx.pid") as f:
            os.kill(int(f.read()), signal.SIGQUIT)
    except (OSError, ValueError):
        pass
    for p in PROCS:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
    if SERVICE:
        try:
            os.unlink(f"/etc/pam.d/{SERVICE}")
        except FileNotFoundError:
            pass


# ---- browsers ----

BROWSERS = {}


def browser(name):
    """A browser with a profile of its own: one device."""
    if name not in BROWSERS:
        o = webdriver.ChromeOptions()
        o.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--ignore-certificate-errors", "--window-size=900,700",
                  f"--user-data-dir={W}/profile-{name}"):
            o.add_argument(a)
        BROWSERS[name] = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    return BROWSERS[name]


def page(d):
    src = d.page_source
    SEEN_PAGES.append(src)
    return src


def go(d, path):
    d.get(BASE + path)
    return page(d)


def submitted(d, act):
    """Does act (which submits a form) and waits for the page that answers:
    a new document has no mark from the old one."""
    d.execute_script("window.varnexOldPage = true")
    act()
    WebDriverWait(d, 20).until(lambda x: x.execute_script(
        "return window.varnexOldPage === undefined && document.readyState === 'complete'"))
    return page(d)


def click(d, element):
    return submitted(d, element.click)


def fill_and_send(d, user, password, remember=True):
    name = d.find_element(By.NAME, "username")
    name.clear()
    name.send_keys(user)
    box = d.find_element(By.NAME, "remember")
    if box.is_selected() != remember:
        box.click()
    return submitted(d, lambda: d.find_element(By.NAME, "password").send_keys(password + Keys.ENTER))


def sign_in(d, user, password=None, start="/app/", remember=True):
    """Goes to start, is sent to the sign-in page, signs in by keyboard."""
    go(d, start)
    path = urllib.parse.urlparse(d.current_url).path
    if path != "/_varnex/sign-in":
        raise AssertionError(f"{start} went to {d.current_url}, not the sign-in page")
    return fill_and_send(d, user, PASSWORDS[user] if password is None else password, remember)


def cookie(d, name):
    c = d.get_cookie(name)
    return c["value"] if c else None


def put_cookie(d, name, value):
    d.delete_cookie(name)
    d.add_cookie({"name": name, "value": value, "path": "/", "secure": True, "httpOnly": True,
                  "sameSite": "Lax"})


def messages(d):
    return " ".join(e.text for e in d.find_elements(By.ID, "messages"))


def at_app(d, user):
    return urllib.parse.urlparse(d.current_url).path.startswith("/app") and \
        d.find_element(By.ID, "hello").text == f"hello {user}"


def sign_out(d, forget=False):
    go(d, "/_varnex/sign-out")
    if forget:
        d.find_element(By.NAME, "remember").click()
    click(d, d.find_element(By.CSS_SELECTOR, "form button[type=submit]"))


def fresh(d):
    go(d, "/_varnex/sign-in")
    d.delete_all_cookies()


def raw(path, cookies=None, data=None, headers=None):
    """One request outside the browser: status, headers, body."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    h = dict(headers or {})
    if cookies:
        h["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
    req = urllib.request.Request(BASE + path, data=data, headers=h)

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *a, **k):
            return None
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx), NoRedirect)
    try:
        with opener.open(req, timeout=20) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


AXE = None
CHECKED = []      # page states checked and pictured


def check_page(d, name):
    """One page state: pictured at a desktop's and a phone's size, no
    horizontal scroll on the phone, and no axe-core violation."""
    global AXE
    if AXE is None:
        with gzip.open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "vendor/axe-core/axe.js.gz"), "rt") as f:
            AXE = f.read()
    os.makedirs(ARGS.screenshots, exist_ok=True)
    try:
        for w, h, size in ((1280, 800, "desktop"), (390, 844, "phone")):
            d.set_window_size(w, h)
            # The window's outer size includes no frame in headless mode; the
            # layout viewport is what counts.
            inner = d.execute_script("return window.innerWidth")
            if inner != w:
                d.set_window_size(w + (w - inner), h)
            d.save_screenshot(os.path.join(ARGS.screenshots, f"{name}-{size}.png"))
            if size == "phone":
                width = d.execute_script("return document.documentElement.scrollWidth")
                expect(width <= 390, f"{name}: {width} px wide on a 390 px phone")
        d.execute_script(AXE)
        result = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document).then(r => done(r.violations.map(v => v.id + ': ' +"
            " v.nodes.map(n => n.target.join(' ')).join(', '))), e => done(['axe failed: ' + e]));")
        expect(result == [], f"{name}: axe-core violations {result}")
        CHECKED.append(name)
    finally:
        d.set_window_size(900, 700)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


# ---- the cases, in order: each builds on the state the ones before left ----

SAVED = {}


def case_sign_in_page():
    a = browser("a")
    go(a, "/app/")
    url = urllib.parse.urlparse(a.current_url)
    expect(url.path == "/_varnex/sign-in" and urllib.parse.parse_qs(url.query) == {"rd": ["/app/"]},
           f"an unsigned browser was sent to {a.current_url}")
    form = a.find_element(By.TAG_NAME, "form")
    names = sorted(i.get_attribute("name") for i in form.find_elements(By.TAG_NAME, "input"))
    expect(names == ["csrf", "password", "rd", "remember", "username"], f"form inputs {names}")
    expect(not form.find_element(By.NAME, "remember").is_selected(), "remember is unticked at first")
    expect(len(form.find_elements(By.CSS_SELECTOR, "button[type=submit]")) == 1, "one submit button")
    for field in ("username", "password"):
        label = a.find_element(By.CSS_SELECTOR, f"label[for={field}]")
        expect(label.text, f"{field} has a label")
    check_page(a, "sign-in")


def case_sign_in_sets_trusted_device():
    a = browser("a")
    sign_in(a, "alice")
    expect(at_app(a, "alice"), f"alice was not let into the app: {a.current_url}")
    for name in (SESSION, "varnex_device"):
        c = a.get_cookie(name)
        expect(c and c["httpOnly"] and c["secure"] and c["sameSite"] == "Lax" and c["path"] == "/",
               f"cookie {name}: {c}")
    expect("expiry" in a.get_cookie("varnex_device") and "expiry" not in a.get_cookie(SESSION),
           "the device cookie is kept, the session cookie is not")
    expect(a.get_cookie("varnex_pre") is None, "the pre-sign-in cookie is gone after sign-in")
    token = cookie(a, "varnex_device")
    SAVED["a_token"] = token
    expect(trusted_ids("alice") == {token_id(token)}, "alice trusts A's device token")


def case_devices_page():
    a = browser("a")
    go(a, "/_varnex/devices")
    rows = a.find_elements(By.CSS_SELECTOR, "#devices li.device")
    expect(len(rows) == 1, f"{len(rows)} devices listed")
    expect(rows[0].get_attribute("data-id") == token_id(SAVED["a_token"]), "the row is A's device")
    expect("this device" in rows[0].text and "current" in rows[0].get_attribute("class"),
           "the current device is marked")
    expect("127.0.0.1" in rows[0].text and "Chrome on Linux" in rows[0].text,
           f"address and agent: {rows[0].text}")
    expect("First used" in rows[0].text and "Last used" in rows[0].text, f"uses: {rows[0].text}")
    check_page(a, "devices")
    go(a, "/_varnex/devices?rd=" + urllib.parse.quote("/app/list?x=1", safe=""))
    click(a, a.find_element(By.ID, "back"))
    expect(urllib.parse.urlparse(a.current_url).path == "/app/list", f"back went to {a.current_url}")


def case_remember_is_a_choice():
    """Unticked: no token, no new trusted device, and a restarted browser is
    signed out; the form is ticked again where a token is held."""
    c = browser("c")
    before = trusted_ids("alice")
    sign_in(c, "alice", remember=False)
    expect(at_app(c, "alice"), f"alice without remembering: {c.current_url}")
    expect(cookie(c, "varnex_device") is None, "no device cookie when not remembered")
    expect("expiry" not in c.get_cookie(SESSION), "the session ends with the browser")
    expect(trusted_ids("alice") == before, "no device was added to alice's")
    go(c, "/_varnex/sign-out")
    expect(not c.find_elements(By.NAME, "remember"), "nothing to forget on sign-out")
    check_page(c, "sign-out-not-remembered")
    restart(c, "c")
    c = browser("c")
    go(c, "/app/")
    expect(urllib.parse.urlparse(c.current_url).path == "/_varnex/sign-in",
           f"a restarted browser is signed out: {c.current_url}")
    go(browser("a"), "/_varnex/sign-out")
    expect(browser("a").find_element(By.NAME, "remember").is_selected(),
           "a remembered device's sign-out keeps it ticked")


def restart(d, name):
    d.quit()
    del BROWSERS[name]


def case_app_sees_the_gateways_user():
    status, _, body = raw("/app/", cookies={SESSION: cookie(browser("a"), SESSION)},
                          headers={"X-Varnex-User": "mallory"})
    expect(status == 200 and "hello alice" in body, f"{status} {body[:200]}")
    status, headers, _ = raw("/app/", headers={"X-Varnex-User": "mallory"})
    expect(status == 302 and headers["Location"].startswith("/_varnex/sign-in?rd="),
           f"no session: {status} {headers.get('Location')}")


def case_sign_out_ends_session_keeps_device():
    a = browser("a")
    session = cookie(a, SESSION)
    go(a, "/_varnex/sign-out")
    check_page(a, "sign-out")
    sign_out(a)
    expect("signed out" in messages(a) + a.find_element(By.ID, "notice").text, "signed-out page")
    check_page(a, "signed-out")
    go(a, "/app/")
    expect(urllib.parse.urlparse(a.current_url).path == "/_varnex/sign-in", "signed out: sent to sign in")
    expect(cookie(a, "varnex_device") == SAVED["a_token"], "the device cookie stays")
    put_cookie(a, SESSION, session)
    go(a, "/app/")
    expect(urllib.parse.urlparse(a.current_url).path == "/_varnex/sign-in",
           "a session ended by sign-out is refused when replayed")
    a.delete_cookie(SESSION)


def case_five_failures_lock_the_account():
    b = browser("b")
    for i in range(5):
        sign_in(b, "alice", "wrong")
        expect(messages(b), f"failure {i + 1} says nothing")
        if i == 0:
            check_page(b, "sign-in-wrong-password")
    expect("alice" in locked_accounts(), "alice is locked after five failures")
    # The lock's end in the browser's own time, UTC beside it.
    b.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Asia/Kolkata"})
    go(b, "/_varnex/sign-in")
    sign_in(b, "alice")
    text = messages(b)
    expect("account is locked" in text and "your time" in text and "UTC)" in text,
           f"right password while locked: {text!r}")
    local, utc = re.search(r"until (\d\d:\d\d) on \S+ your time \(\S+ (\d\d:\d\d):", text).groups()
    minutes = lambda hm: int(hm[:2]) * 60 + int(hm[3:])
    expect((minutes(local) - minutes(utc)) % 1440 == 330, f"Kolkata is UTC+5:30: {local} vs {utc}")
    expect(b.switch_to.active_element.get_attribute("name") == "password", "focus on the password")
    expect(b.find_element(By.NAME, "password").get_attribute("aria-invalid") == "true", "marked")
    expect(b.title == "Sign in: locked", f"title {b.title!r}")
    check_page(b, "sign-in-locked")
    expect(cookie(b, SESSION) is None, "no session for a locked account")


def case_gateway_runs_unprivileged_without_database_code():
    if ARGS.gateway_as_root:
        return
    pid = GATEWAY["proc"].pid
    status = open(f"/proc/{pid}/status").read()
    uids = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
    groups = re.search(r"^Groups:\s*(.*)$", status, re.M).group(1).split()
    expect(set(uids) == {str(GATEWAY_UID)} and groups == [str(SIGNIN_GID)], f"uids {uids} groups {groups}")
    # After sign-ins, failures and a lock: the module in the gateway's stack
    # asked the daemon, and nothing loaded the library or a database client.
    maps = open(f"/proc/{pid}/maps").read()
    for lib in ("libpeltovarnex", "libsqlite3", "libpq"):
        expect(lib not in maps, f"{lib} is loaded in the gateway")


def case_trusted_device_passes_the_account_lock():
    a = browser("a")
    sign_in(a, "alice")
    expect(at_app(a, "alice"), f"A (trusted) while alice is locked: {messages(a)!r}")


def case_token_of_another_account_is_refused():
    b = browser("b")
    sign_in(b, "bob")
    expect(at_app(b, "bob"), "bob signs in on B")
    SAVED["b_token"] = cookie(b, "varnex_device")
    expect(token_id(SAVED["b_token"]) in trusted_ids("bob"), "bob trusts B's token")
    sign_out(b)
    sign_in(b, "alice")
    expect("account is locked" in messages(b), f"bob's token for locked alice: {messages(b)!r}")
    # Presented for another account, alice's own device token does not make
    # bob's sign-in a trusted one, and bob never adopts it.
    fresh(b)
    go(b, "/_varnex/sign-in")
    put_cookie(b, "varnex_device", SAVED["a_token"])
    sign_in(b, "bob")
    expect(at_app(b, "bob"), "bob signs in with alice's token")
    expect(cookie(b, "varnex_device") != SAVED["a_token"], "bob got a token of his own")
    expect(token_id(SAVED["a_token"]) not in trusted_ids("bob"), "bob does not trust alice's token")
    own = cookie(b, "varnex_device")
    sign_out(b, forget=True)
    expect(cookie(b, "varnex_device") is None and token_id(own) not in trusted_ids("bob"),
           "signing out with 'forget this device' untrusts it")
    put_cookie(b, "varnex_device", SAVED["b_token"])


def case_device_token_locks_on_its_own():
    b = browser("b")
    for _ in range(3):
        sign_in(b, "bob", "wrong")
    sign_in(b, "bob")
    expect("device is locked" in messages(b), f"B's token after three failures: {messages(b)!r}")
    expect("bob" not in locked_accounts(), "bob's account is not locked by his device's failures")
    fresh(b)
    sign_in(b, "bob")
    expect(at_app(b, "bob"), "bob signs in from a browser without the locked token")
    sign_out(b)


def case_tampered_session_is_refused():
    a = browser("a")
    good = cookie(a, SESSION)
    body, mac = good.split(".")
    payload = base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)).decode()
    as_bob = base64.urlsafe_b64encode(payload.replace(" alice", " bob").encode()).decode().rstrip("=")
    flipped = mac[:-2] + ("A" if mac[-2] != "A" else "B") + mac[-1]
    for bad in (f"{body}.{flipped}", f"{as_bob}.{mac}", body, good + "x", ""):
        status, _, _ = raw("/_varnex/devices", cookies={SESSION: bad})
        expect(status == 303, f"tampered session {bad[:20]}...: {status}")
        put_cookie(a, SESSION, bad)
        go(a, "/app/")
        expect(urllib.parse.urlparse(a.current_url).path == "/_varnex/sign-in", f"tampered: {a.current_url}")
    put_cookie(a, SESSION, good)
    go(a, "/app/")
    expect(at_app(a, "alice"), "the untouched session still works")


def session_cookie(user, uid, created, seen):
    """A session as the gateway signs it, with the key of its state directory:
    HMAC-SHA512/256 over the purpose, a NUL and the cookie's body."""
    key = open(os.path.join(ROOT, "var/lib/peltovarnex-web/session.key"), "rb").read()
    body = base64.urlsafe_b64encode(f"sid{secrets.token_hex(8)} {created} {seen} {uid} - {user}".encode())
    body = body.decode().rstrip("=")
    mac = hmac.new(key, b"session\0" + body.encode(), hashlib.sha512).digest()[:32]
    return body + "." + base64.urlsafe_b64encode(mac).decode().rstrip("=")


def case_session_idle_time_renewed_through_nginx():
    now = int(time.time())
    status, headers, body = raw("/app/", cookies={SESSION: session_cookie("alice", 2001, now - 600, now - 120)})
    expect(status == 200 and "hello alice" in body, f"a session last used two minutes ago: {status}")
    renewed = [c for c in headers.get_all("Set-Cookie") or [] if c.startswith(SESSION + "=")]
    expect(len(renewed) == 1 and "HttpOnly" in renewed[0] and "Secure" in renewed[0], f"renewal: {renewed}")
    value = renewed[0].split(";")[0].split("=", 1)[1]
    seen = int(base64.urlsafe_b64decode(value.split(".")[0] + "==").decode().split(" ")[2])
    expect(now <= seen <= now + 60, f"the renewed session was seen at {seen}, now is {now}")
    for created, seen, what in ((now - 3600, now - 31 * 60, "idle 31 minutes"),
                                (now - 12 * 3600 - 5, now - 5, "older than 12 hours")):
        status, headers, _ = raw("/app/", cookies={SESSION: session_cookie("alice", 2001, created, seen)})
        expect(status == 302 and "/_varnex/sign-in" in headers["Location"], f"{what}: {status}")


def case_csrf_is_bound_to_the_browser():
    a, b = browser("a"), browser("b")
    go(b, "/_varnex/sign-in")
    b_csrf = b.find_element(By.NAME, "csrf").get_attribute("value")
    for how, script in (("missing", "document.getElementsByName('csrf')[0].remove()"),
                        ("wrong", "const c = document.getElementsByName('csrf')[0];"
                                   " c.value = (c.value[0] == 'x' ? 'y' : 'x') + c.value.slice(1)"),
                        ("another browser's", f"document.getElementsByName('csrf')[0].value='{b_csrf}'")):
        a.delete_cookie(SESSION)
        go(a, "/_varnex/sign-in")
        a.execute_script(script)
        fill_and_send(a, "alice", PASSWORDS["alice"])
        expect("expired" in messages(a) and cookie(a, SESSION) is None,
               f"{how} CSRF token: {messages(a)!r}")
        if how == "missing":
            check_page(a, "sign-in-expired-form")
    sign_in(a, "alice")
    expect(at_app(a, "alice"), "with its own token the form works")
    session = {SESSION: cookie(a, SESSION), "varnex_device": SAVED["a_token"]}
    form = {"action": "forget", "id": token_id(SAVED["a_token"])}
    for fields in (form, dict(form, csrf="x" * 43)):
        status, _, _ = raw("/_varnex/devices", cookies=session, data=urllib.parse.urlencode(fields).encode(),
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        expect(status == 403, f"devices form without its token: {status}")
    expect(token_id(SAVED["a_token"]) in trusted_ids("alice"), "nothing was forgotten")


def case_name_with_line_break_is_refused():
    # The name ends up in a header for the application: a line break in it
    # would let the client write headers of its own.
    status, headers, body = raw("/_varnex/sign-in")
    pre = re.search(r"varnex_pre=([^;]+)", headers["Set-Cookie"]).group(1)
    csrf = re.search(r'name="csrf" value="([^"]+)"', body).group(1)
    for name in ("alice\r\nX-Varnex-User: root", "alice\x00"):
        form = urllib.parse.urlencode({"csrf": csrf, "rd": "/", "username": name,
                                       "password": PASSWORDS["alice"]}).encode()
        status, headers, _ = raw("/_varnex/sign-in", cookies={"varnex_pre": pre}, data=form,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
        expect(status == 400 and SESSION not in (headers.get("Set-Cookie") or ""),
               f"{name!r}: {status}")


def case_no_open_redirect():
    a = browser("a")
    for target, lands in (("/app/x?y=1&z=2", "/app/x?y=1&z=2"),
                          ("//evil.example/", "/"), ("https://evil.example/", "/"),
                          ("/\\evil.example/", "/"), ("/\t/evil.example/", "/"),
                          ("javascript:alert(1)", "/"), ("/_varnex/sign-out", "/")):
        a.delete_cookie(SESSION)
        go(a, "/_varnex/sign-in?rd=" + urllib.parse.quote(target, safe=""))
        fill_and_send(a, "alice", PASSWORDS["alice"])
        url = urllib.parse.urlparse(a.current_url)
        expect(f"{url.scheme}://{url.netloc}" == BASE, f"rd={target!r} left for {a.current_url}")
        got = url.path + ("?" + url.query if url.query else "")
        expect(got == lands, f"rd={target!r} went to {got}, not {lands}")


def case_forget_all_others():
    a, b = browser("a"), browser("b")
    varnexctl("unlock", "--user", "alice")
    fresh(b)
    sign_in(b, "alice")
    expect(at_app(b, "alice"), "B signs in as alice once unlocked")
    b_alice = cookie(b, "varnex_device")
    go(a, "/_varnex/devices")
    expect(len(a.find_elements(By.CSS_SELECTOR, "#devices li.device")) == 2, "two devices listed")
    check_page(a, "devices-two")
    click(a, a.find_element(By.ID, "forget-others"))
    rows = a.find_elements(By.CSS_SELECTOR, "#devices li.device")
    expect([r.get_attribute("data-id") for r in rows] == [token_id(SAVED["a_token"])], "only A is left")
    expect(trusted_ids("alice") == {token_id(SAVED["a_token"])}, "alice trusts only A")
    # B's session went with its device, A's stays.
    go(b, "/app/")
    expect(urllib.parse.urlparse(b.current_url).path == "/_varnex/sign-in",
           f"B's session ended with its device: {b.current_url}")
    go(a, "/app/")
    expect(at_app(a, "alice"), "A is still signed in")
    # B's forgotten token counts against the account again: five failures lock it.
    expect(cookie(b, "varnex_device") == b_alice, "B still presents its token")
    for _ in range(5):
        sign_in(b, "alice", "wrong")
    expect("alice" in locked_accounts(), "alice is locked again")


def case_forgotten_device_is_refused_during_lock():
    a = browser("a")
    token = cookie(a, "varnex_device")
    go(a, "/_varnex/devices")
    row = a.find_element(By.CSS_SELECTOR, "#devices li.device.current")
    click(a, row.find_element(By.TAG_NAME, "button"))
    expect("forgotten" in a.find_element(By.ID, "notice").text, "A is told it is forgotten")
    expect(trusted_ids("alice") == set(), "no device is left")
    expect(cookie(a, "varnex_device") is None, "the browser forgot the token too")
    go(a, "/app/")
    expect(urllib.parse.urlparse(a.current_url).path == "/_varnex/sign-in",
           "forgetting this device ended its session")
    sign_in(a, "alice")
    expect("account is locked" in messages(a), f"A after forgetting itself: {messages(a)!r}")
    put_cookie(a, "varnex_device", token)
    sign_in(a, "alice")
    expect("account is locked" in messages(a), f"the forgotten token replayed: {messages(a)!r}")


def unix_get(path, target):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return int(data.split(b" ")[1])


def case_listens_on_a_unix_socket():
    sock, state = os.path.join(W, "gw.sock"), os.path.join(W, "state-unix")
    cmd = [ARGS.gateway, "--listen", sock, "--state", state, "--pam-service", SERVICE]
    env = dict(ENV)

    def start():
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        end = time.time() + 20
        while time.time() < end and p.poll() is None:
            try:
                return p, unix_get(sock, "/_varnex/auth")
            except OSError:
                time.sleep(0.05)
        return p, None

    first, status = start()
    try:
        expect(status == 401, f"the check over the socket: {status}")
        expect(unix_get(sock, "/_varnex/sign-in") == 200, "the sign-in page over the socket")
        second = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=20)
        expect(second.returncode == 1 and "another gateway" in second.stderr, f"a second gateway: {second.stderr}")
        first.kill()
        first.wait()
        expect(os.path.exists(sock), "a killed gateway leaves its socket")
        first, status = start()
        expect(status == 401, "a stale socket does not stop the next gateway")
    finally:
        first.terminate()
        first.wait(10)
    expect(not os.path.exists(sock), "a gateway that stops removes its socket")


def case_insecure_cookies_only_for_this_host():
    port = free_port()
    base = ["--state", os.path.join(W, "state-insecure"), "--pam-service", SERVICE, "--insecure-cookies"]
    r = subprocess.run([ARGS.gateway, "--listen", f"0.0.0.0:{port}"] + base, env=ENV,
                       capture_output=True, text=True, timeout=20)
    expect(r.returncode == 2 and "127.0.0.1" in r.stderr, f"--insecure-cookies on 0.0.0.0: {r.returncode}")
    p = subprocess.Popen([ARGS.gateway, "--listen", f"127.0.0.1:{port}"] + base, env=ENV,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, "the demo gateway")

        def get(client):
            req = urllib.request.Request(f"http://127.0.0.1:{port}/_varnex/sign-in",
                                         headers={"X-Real-IP": client})
            try:
                with urllib.request.urlopen(req, timeout=10) as r:
                    return r.status, r.headers.get("Set-Cookie", "")
            except urllib.error.HTTPError as e:
                return e.code, e.headers.get("Set-Cookie", "")
        status, set_cookie = get("127.0.0.1")
        expect(status == 200 and "HttpOnly" in set_cookie and "Secure" not in set_cookie,
               f"this host: {status} {set_cookie}")
        status, set_cookie = get("192.0.2.1")
        expect(status == 403 and not set_cookie, f"another host without TLS: {status}")
    finally:
        p.terminate()
        p.wait(10)


def case_smuggled_cookie_and_forged_address_through_nginx():
    """nginx passes the Cookie header as the browser sent it; a session inside
    another cookie's escaped value is none. The gateway, reached directly by
    a local process from a non-proxy address, ignores the X-Real-IP it sends."""
    session = cookie(browser("a"), SESSION) or session_cookie("alice", 2001, int(time.time()), int(time.time()))
    status, _, body = raw("/app/", headers={"Cookie": f"lang=en%3B%20{SESSION}={session}"})
    expect(status != 200 and "hello alice" not in body, f"the smuggled session: {status}")
    status, _, body = raw("/app/", cookies={SESSION: session})
    expect(status == 200 and "hello alice" in body, f"the same session sent plainly: {status}")
    # A form without a CSRF token is refused and logged with the client's address.
    with socket.socket() as s:
        s.settimeout(10)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", GATEWAY["port"]))
        s.sendall(b"POST /_varnex/sign-in HTTP/1.1\r\nHost: x\r\nX-Real-IP: 192.0.2.66\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 14\r\n"
                  b"Connection: close\r\n\r\nusername=alice")
        while s.recv(65536):
            pass
    time.sleep(0.5)
    log = open(os.path.join(W, "syslog")).read()
    expect("rhost=127.0.0.2" in log and "192.0.2.66" not in log, "the forged X-Real-IP was taken")


def case_silent_stack_hides_the_lock():
    """With silent and required preauth, a locked account and a wrong password
    read the same and take the same time; so does a name nobody has."""
    expect("alice" in locked_accounts(), "alice is locked for this case")
    service = SERVICE + "-silent"
    m, nss = ARGS.module, os.path.join(W, "nss")
    write(f"/etc/pam.d/{service}",
          f"auth     required                    {m} preauth silent\n"
          "auth     optional                    pam_faildelay.so delay=400000\n"
          f"auth     [success=2 default=ignore]  {ARGS.pam_matrix} passdb={nss}/passdb\n"
          f"auth     [default=die]               {m} authfail silent\n"
          "auth     requisite                   pam_deny.so\n"
          "auth     required                    pam_permit.so\n"
          f"auth     required                    {m} authsucc issue silent\n"
          "account  required                    pam_permit.so\n")
    with open(f"{nss}/passdb", "a") as f:
        f.write(f"alice:{PASSWORDS['alice']}:{service}\nbob:{PASSWORDS['bob']}:{service}\n")
    port = free_port()
    p = subprocess.Popen([ARGS.gateway, "--listen", f"127.0.0.1:{port}", "--state",
                          os.path.join(W, "state-silent"), "--pam-service", service,
                          "--insecure-cookies", "--fail-delay", "500"], env=ENV,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, "the silent gateway")

        def attempt(user, password):
            base = f"http://127.0.0.1:{port}/_varnex/sign-in"
            with urllib.request.urlopen(base, timeout=10) as r:
                pre = re.search(r"varnex_pre=([^;]+)", r.headers["Set-Cookie"]).group(1)
                csrf = re.search(r'name="csrf" value="([^"]+)"', r.read().decode()).group(1)
            data = urllib.parse.urlencode({"csrf": csrf, "rd": "/", "username": user,
                                           "password": password}).encode()
            req = urllib.request.Request(base, data=data, headers={
                "Cookie": f"varnex_pre={pre}", "Content-Type": "application/x-www-form-urlencoded"})
            began = time.monotonic()
            try:
                urllib.request.urlopen(req, timeout=20)
                return 200, "", time.monotonic() - began
            except urllib.error.HTTPError as e:
                body = e.read().decode()
                took = time.monotonic() - began
                return e.code, re.search(r'id="messages">\s*<p>([^<]*)', body).group(1), took

        kinds = {"locked, right password": ("alice", PASSWORDS["alice"]),
                 "wrong password": ("bob", "wrong"), "no such user": ("carol", "x")}
        times = {k: [] for k in kinds}
        texts = {}
        for _ in range(3):
            for k, (user, password) in kinds.items():
                status, text, took = attempt(user, password)
                expect(status == 401, f"{k}: {status}")
                texts.setdefault(k, set()).add(text)
                times[k].append(took)
        expect(len({t for v in texts.values() for t in v}) == 1, f"texts differ: {texts}")
        med = {k: sorted(v)[1] for k, v in times.items()}
        spread = (max(med.values()) - min(med.values())) / min(med.values())
        with open(os.path.join(ARGS.screenshots, "silent-timing.txt"), "w") as f:
            f.write(json.dumps({"median_seconds": med, "spread": spread}, indent=1) + "\n")
        expect(spread <= 0.10, f"times differ by {spread:.0%}: {med}")
    finally:
        p.terminate()
        p.wait(10)
        os.unlink(f"/etc/pam.d/{service}")


def case_auth_log_and_no_token_anywhere():
    lines = open(os.path.join(W, "syslog")).read().splitlines()
    ours = [l for l in lines if "user=" in l and "outcome=" in l]
    expect(any(re.search(r'^\d+\tsign-in user=alice rhost=127\.0\.0\.1 agent="[^"]*Chrome[^"]*" outcome=success', l)
               for l in ours), "a sign-in line with user, address, agent and outcome")
    expect(any("sign-in failed user=alice" in l for l in ours), "a failed sign-in line")
    expect(all(int(l.split("\t")[0]) & ~7 == 10 << 3 for l in ours), "all to the auth log (authpriv)")
    logs = "\n".join(lines) + open(f"{W}/nginx-access.log").read() + open(f"{W}/gateway.log").read()
    tokens = [t for t in (SAVED.get("a_token"), SAVED.get("b_token")) if t]
    expect(tokens, "tokens were seen")
    for t in tokens:
        expect(t not in logs, "a device token in a log")
        expect(not any(t in p for p in SEEN_PAGES), "a device token in a page")


CASES = [
    case_sign_in_page,
    case_sign_in_sets_trusted_device,
    case_devices_page,
    case_remember_is_a_choice,
    case_app_sees_the_gateways_user,
    case_sign_out_ends_session_keeps_device,
    case_five_failures_lock_the_account,
    case_gateway_runs_unprivileged_without_database_code,
    case_trusted_device_passes_the_account_lock,
    case_token_of_another_account_is_refused,
    case_device_token_locks_on_its_own,
    case_tampered_session_is_refused,
    case_session_idle_time_renewed_through_nginx,
    case_csrf_is_bound_to_the_browser,
    case_name_with_line_break_is_refused,
    case_no_open_redirect,
    case_forget_all_others,
    case_forgotten_device_is_refused_during_lock,
    case_listens_on_a_unix_socket,
    case_insecure_cookies_only_for_this_host,
    case_smuggled_cookie_and_forged_address_through_nginx,
    case_silent_stack_hides_the_lock,
    case_auth_log_and_no_token_anywhere,
]


def main():
    global ARGS, W, BASE
    p = argparse.ArgumentParser()
    p.add_argument("--gateway-as-root", action="store_true")
    for a in ("gateway", "daemon", "varnexctl", "module", "pam-matrix", "nss-wrapper", "syslog-capture",
              "site", "snippet", "screenshots"):
        p.add_argument("--" + a, required=True)
    ARGS = p.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (nginx, a PAM service file, users to drop to)")
        return 77
    # ctest's timeout sends SIGTERM: clean up (the PAM service file above all).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    W = tempfile.mkdtemp(prefix="varnex-web-")
    passed = failed = 0
    try:
        failed = 1  # until the parts are up
        set_up_host()
        nginx_port, gateway_port, app_port = free_port(), free_port(), free_port()
        BASE = f"https://{HOST}:{nginx_port}"
        start_app(app_port)
        start_daemon()
        start_gateway(gateway_port)
        start_nginx(nginx_port, gateway_port, app_port)
        failed = 0
        for case in CASES:
            name = case.__name__[len("case_"):]
            try:
                case()
                passed += 1
                print(f"ok   {name}", flush=True)
            except Exception:
                failed += 1
                print(f"FAIL {name}\n{traceback.format_exc()}", flush=True)
    finally:
        stop_all()
        # A gateway that stops on SIGTERM exits 0 (under the sanitizers, with
        # no leak and no error found).
        if "proc" in GATEWAY and GATEWAY["proc"].returncode != 0:
            print(f"FAIL gateway_exit: status {GATEWAY['proc'].returncode}")
            failed += 1
        if failed:
            for f in ("gateway.log", "daemon.log", "nginx-error.log"):
                path = os.path.join(W, f)
                if os.path.exists(path):
                    print(f"--- {f}\n{open(path).read()[-3000:]}")
            print(f"kept {W}")
        else:
            shutil.rmtree(W, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed == len(CASES) else 1


if __name__ == "__main__":
    sys.exit(main())
