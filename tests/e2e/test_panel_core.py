"""The administration panel's core in headless chromium against `zel-gate serve`: sign-in and
locking across tabs, addresses and history, the language choice, live updates and their fallback
to polling, the log view with hostile request text, the tunnel dialog, accessibility, and the
static checks of the translation packs."""
import json
import os
import re
import socket
import threading
import time

import httpx
import pytest

from panel_scripts import panel_scripts, panel_sources
from test_admin_auth import PASSWORD, setup_token, write_headers
from test_livelogs import demo  # noqa: F401  (a demo server with an administrator)

SOURCE = os.environ.get("ZEL_GATE_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ADMIN_DIR = os.path.join(SOURCE, "assets", "admin")

# Shared by the scenarios: waits for the panel to have loaded its configuration and first status.
HELPERS = r"""
async function panelReady(page) {
  await page.waitForSelector('#workspace-shell:not([hidden])');
  await page.waitForFunction(() => document.querySelector('#footer-version') &&
    document.querySelector('#footer-version').textContent.length > 0);
}
function visibleKeys(text) {
  const found = text.match(/\b(app|nav|overview|logs|logging|common|auth|i18n)\.[a-z0-9_.-]+\b/g);
  return found || [];
}
"""


def base_of(server):
    return f"http://127.0.0.1:{server.admin_port}"


def api_client(server):
    client = httpx.Client(timeout=20)
    answer = client.post(server.admin("/api/auth/login"), headers=write_headers(server),
                         json={"username": "admin", "password": PASSWORD})
    assert answer.status_code == 200, answer.text
    return client, answer.json()["csrf_token"]


SIGN_IN_AND_LOCK = HELPERS + r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  await ctx.setup(page, ctx.args.token, 'NewAdmin', ctx.args.password);
  ctx.step('setup');
  await page.fill('#login-password', ctx.args.password);
  await Promise.all([page.waitForNavigation(), page.click('#login-form button[type=submit]')]);
  await panelReady(page);
  ctx.result.user = await page.textContent('#session-info');
  ctx.result.overviewShown = await page.isVisible('#panel-overview');
  ctx.step('signed in');

  // The addresses: /configuration opens the manual-config tab under /settings; history works.
  await page.goto(ctx.base + '/configuration');
  await panelReady(page);
  ctx.result.configuration = await page.evaluate(() => location.pathname + location.search);
  ctx.result.settingsShown = await page.isVisible('#panel-settings');
  await page.click('button.nav-item[data-panel="vhosts"]');
  await page.waitForSelector('#panel-vhosts:not([hidden])');
  ctx.result.afterClick = await page.evaluate(() => location.pathname);
  ctx.result.current = await page.getAttribute('button.nav-item[data-panel="vhosts"]', 'aria-current');
  await page.goBack();
  await page.waitForSelector('#panel-settings:not([hidden])');
  ctx.result.afterBack = await page.evaluate(() => location.pathname + location.search);
  ctx.step('addresses');

  // A second tab of the same browser locks when the first signs out.
  const second = await ctx.context.newPage();
  await second.goto(ctx.base + '/logging');
  await panelReady(second);
  const docs = await ctx.context.newPage();
  await docs.goto(ctx.base + '/docs');
  await docs.waitForSelector('#zg-user:has-text("newadmin")');
  await page.goto(ctx.base + '/vhosts');
  await panelReady(page);
  await Promise.all([page.waitForNavigation(), page.click('#sign-out')]);
  await page.waitForSelector('#login-form', { state: 'visible' });
  await second.waitForSelector('#login-form', { state: 'visible' });
  await docs.waitForSelector('#zg-locked', { state: 'visible' });
  ctx.result.firstAddress = await page.evaluate(() => location.pathname);
  ctx.result.secondAddress = await second.evaluate(() => location.pathname);
  ctx.step('locked');

  // Signing in again at the locked address returns to the same panel.
  await page.fill('#login-username', 'newadmin');
  await page.fill('#login-password', ctx.args.password);
  await Promise.all([page.waitForNavigation(), page.click('#login-form button[type=submit]')]);
  await panelReady(page);
  ctx.result.returned = await page.isVisible('#panel-vhosts');
  ctx.step('signed in again');
};
"""


def test_sign_in_as_a_new_user_addresses_and_locking_across_tabs(serve, browser):
    server = serve(demo=True)
    password = "a long browser password"
    result = browser.run(SIGN_IN_AND_LOCK, base_of(server), args={"token": setup_token(server), "password": password})
    assert "newadmin" in result["user"]
    assert result["overviewShown"]
    assert result["configuration"] == "/settings?tab=manual-config"
    assert result["settingsShown"]
    assert result["afterClick"] == "/vhosts" and result["current"] == "page"
    assert result["afterBack"] == "/settings?tab=manual-config"
    assert result["firstAddress"] == "/vhosts" and result["secondAddress"] == "/logging"
    assert result["returned"]


LANGUAGES = HELPERS + r"""
module.exports = async (ctx) => {
  for (const [name, languages] of Object.entries(ctx.args.cases)) {
    const context = await ctx.newContext({ locale: languages[0] });
    // The browser's whole preference list, as a browser started with these languages reports it.
    await context.addInitScript((list) => {
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => list.slice(), configurable: true });
      Object.defineProperty(Navigator.prototype, 'language', { get: () => list[0], configurable: true });
    }, languages);
    const page = await context.newPage();
    await ctx.signIn(page, 'admin', ctx.args.password, '/overview');
    await panelReady(page);
    const seen = await page.evaluate(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir,
      nav: document.querySelector('button.nav-item[data-panel="overview"]').textContent, text: document.body.innerText }));
    ctx.result[name] = { lang: seen.lang, dir: seen.dir, nav: seen.nav, keys: visibleKeys(seen.text) };
    if (name === 'pl') {
      // A chosen English survives a reload, on every panel.
      await page.selectOption('#language-select', 'en_US');
      await page.reload();
      await panelReady(page);
      const keys = [];
      for (const panel of ctx.args.panels) {
        await page.click('button.nav-item[data-panel="' + panel + '"]');
        await page.waitForSelector('#panel-' + panel + ':not([hidden])');
        await page.waitForTimeout(300);
        keys.push(...visibleKeys(await page.evaluate(() => document.body.innerText)));
      }
      ctx.result.chosen = { lang: await page.evaluate(() => document.documentElement.lang), keys };
    }
    await context.close();
  }
};
"""


def test_language_choice_from_the_browser_and_a_stored_choice(demo, browser):
    cases = {"pl": ["pl-PL"], "de_pl": ["de", "pl"], "de": ["de"]}
    panels = ["overview", "vhosts", "docker-vhosts", "redirects", "notfound", "streams", "acl-profiles", "tls",
              "cache", "transform", "logging", "settings"]
    result = browser.run(LANGUAGES, base_of(demo), args={"password": PASSWORD, "cases": cases, "panels": panels})
    assert result["pl"]["lang"] == "pl-PL" and result["pl"]["nav"] == "Przegląd"
    assert result["de_pl"]["lang"] == "pl-PL" and result["de_pl"]["nav"] == "Przegląd"
    assert result["de"]["lang"] == "en-US" and result["de"]["nav"] == "Overview"
    assert all(case["dir"] == "ltr" and case["keys"] == [] for case in (result["pl"], result["de_pl"], result["de"]))
    assert result["chosen"] == {"lang": "en-US", "keys": []}


LOG_VIEW = HELPERS + r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  await ctx.signIn(page, 'admin', ctx.args.password, '/logging');
  await panelReady(page);
  await page.waitForSelector('#logs-table');
  // An entry's values: its columns and the values on its detail line.
  const VALUES = '#logs-table td[data-column], #logs-table .log-detail-value';
  await page.waitForFunction(([values, host]) => Array.from(document.querySelectorAll(values))
    .some((td) => td.textContent === host), [VALUES, ctx.args.host]);
  ctx.result.cells = await page.evaluate((values) => Array.from(document.querySelectorAll(values)).map((td) => td.textContent), VALUES);
  ctx.result.markup = await page.evaluate(() => document.querySelectorAll('#logs-table b, #logs-table *[q]').length);
  ctx.result.rows = await page.evaluate(() => document.querySelectorAll('#logs-table tbody tr:not(.log-detail)').length);
  // The export downloads every entry as a JSON file.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#logs-export')]);
  const file = await download.path();
  ctx.result.exported = JSON.parse(require('fs').readFileSync(file, 'utf8'));
  ctx.result.filename = download.suggestedFilename();
  // A live entry arrives without a reload.
  await new Promise((resolve, reject) => require('http').get({ host: '127.0.0.1', port: ctx.args.proxy, path: '/after-load',
    headers: { Host: 'localhost' } }, (res) => { res.resume(); res.on('end', resolve); }).on('error', reject));
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#logs-table td'))
    .some((td) => td.textContent.includes('/after-load')), null, { timeout: 20000 });
  ctx.result.live = true;
};
"""


def raw_request(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        try:
            sock.recv(4096)
        except OSError:
            pass


def test_log_view_shows_request_text_as_text_and_exports_every_entry(demo, browser):
    host = '<b>"x&'
    path = "/a<b>\"q'&amp;x"
    raw_request(demo.proxy_port, f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    raw_request(demo.proxy_port, f"GET /p HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    for _ in range(3):
        raw_request(demo.proxy_port, b"GET /plain HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    result = browser.run(LOG_VIEW, base_of(demo),
                         args={"password": PASSWORD, "host": host, "proxy": demo.proxy_port})
    assert host in result["cells"]
    assert "GET " + path in result["cells"]
    assert result["markup"] == 0
    assert result["rows"] == 5
    assert result["filename"].startswith("zelgate-logs-") and result["filename"].endswith(".json")
    assert {entry["host"] for entry in result["exported"]} >= {host, "localhost"}
    assert all("response_bytes" in entry and "websocket_phase" in entry for entry in result["exported"])
    assert result["live"]


TUNNELS = HELPERS + r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  await ctx.signIn(page, 'admin', ctx.args.password, '/overview');
  await panelReady(page);
  await page.waitForFunction(() => /1/.test(document.querySelector('#overview-websockets').textContent));
  await page.click('#overview-websockets');
  await page.waitForSelector('dialog[open] table');
  ctx.result.row = await page.evaluate(() => Array.from(document.querySelectorAll('dialog[open] tbody td')).map((td) => td.textContent));
  await page.fill('#tunnel-reason', 'browser test');
  await page.click('dialog[open] tbody button');
  await page.waitForSelector('dialog[open] .view-empty');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  ctx.result.focus = await page.evaluate(() => document.activeElement && document.activeElement.id);
};
"""


def open_websocket(port):
    """A WebSocket through the proxy to the demo's /ws: the socket after the 101 answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(b"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def test_tunnel_dialog_closes_a_websocket(demo, browser):
    sock = open_websocket(demo.proxy_port)
    seen = {}

    def watch():
        sock.settimeout(120)
        data = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError as e:
            seen["error"] = str(e)
        seen["data"] = data

    thread = threading.Thread(target=watch)
    thread.start()
    try:
        result = browser.run(TUNNELS, base_of(demo), args={"password": PASSWORD})
    finally:
        thread.join(timeout=30)
        sock.close()
    assert "localhost" in result["row"]
    assert result["focus"] == "overview-websockets"
    # The client sees the close: its connection ends (no wait for the two-minute timeout).
    assert "data" in seen and "error" not in seen, seen
    client, _ = api_client(demo)
    try:
        assert client.get(demo.admin("/api/tunnels")).json() == {"tunnels": []}
        audit = client.get(demo.admin("/api/audit")).json()["entries"]
        assert any(row["action"] == "tunnel.kill" and "reason=browser test" in row["detail"] for row in audit)
    finally:
        client.close()


STREAM_FALLBACK = HELPERS + r"""
function times(page, path) {
  return page.evaluate((p) => performance.getEntriesByType('resource')
    .filter((e) => new URL(e.name).pathname === p).map((e) => e.startTime), path);
}
module.exports = async (ctx) => {
  const page = ctx.page;
  const streams = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/events') streams.push(Date.now()); });
  await ctx.signIn(page, 'admin', ctx.args.password, '/overview');
  await panelReady(page);
  // All viewer places are taken: the stream is refused and the panel polls every 5 seconds.
  await page.waitForTimeout(22000);
  ctx.result.polls = await times(page, '/api/status');
  ctx.result.logs = await times(page, '/api/logs');
  ctx.result.events = streams.length;
  await fetch(ctx.args.release);
  // After its 60-second wait the panel opens the stream again and stops polling.
  const deadline = Date.now() + 75000;
  while (streams.length < 2 && Date.now() < deadline) await page.waitForTimeout(500);
  ctx.result.reopened = streams.length >= 2;
  await page.waitForTimeout(3000);
  const before = (await times(page, '/api/status')).length;
  await page.waitForTimeout(11000);
  ctx.result.pollsWhileLive = (await times(page, '/api/status')).length - before;
};
"""


def test_polls_every_five_seconds_while_the_event_stream_is_refused_then_streams_again(demo, browser):
    client, _ = api_client(demo)
    streams = []
    release = threading.Event()
    from http.server import BaseHTTPRequestHandler, HTTPServer

    class Release(BaseHTTPRequestHandler):
        def do_GET(self):
            release.set()
            self.send_response(204)
            self.send_header("access-control-allow-origin", "*")
            self.end_headers()

        def log_message(self, *args):
            pass

    releaser = HTTPServer(("127.0.0.1", 0), Release)
    threading.Thread(target=releaser.serve_forever, daemon=True).start()

    def hold():
        with client.stream("GET", demo.admin("/api/events")) as answer:
            assert answer.status_code == 200
            streams.append(answer)
            for _ in answer.iter_bytes():
                if release.is_set():
                    return

    holders = [threading.Thread(target=hold, daemon=True) for _ in range(8)]
    for holder in holders:
        holder.start()
    deadline = time.monotonic() + 20
    while len(streams) < 8 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(streams) == 8
    try:
        result = browser.run(STREAM_FALLBACK, base_of(demo), step_timeout_ms=80000, timeout=400,
                             args={"password": PASSWORD, "release": f"http://127.0.0.1:{releaser.server_port}/"},
                             allow=[r"EventSource's response has a status 429",
                                    r"status of 429 .*/api/events"])
    finally:
        release.set()
        for holder in holders:
            holder.join(timeout=15)
        releaser.shutdown()
        client.close()
    # The fetch at activation and the one at the stream's refusal come first; then the timer's.
    polls = result["polls"]
    gaps = [b - a for a, b in zip(polls[2:], polls[3:])]
    assert len(polls) >= 5, polls
    assert all(4000 <= gap <= 6500 for gap in gaps), gaps
    assert len(result["logs"]) >= len(polls) - 1
    assert result["events"] == 1
    assert result["reopened"]
    assert result["pollsWhileLive"] == 0


# ---- the translation packs against the scripts and documents that use them ----

CORE_PREFIXES = ("app", "nav", "overview", "logs", "logging", "common")
PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]+)\}")
KEY = r"([A-Za-z][A-Za-z0-9_-]*(?:\.[A-Za-z0-9_-]+)*)"
# The literal forms through which scripts name a text: core.t("k"), t("k"), {i18n: "k"} and the
# other key-carrying properties, field("k", control, "hint.k") and the core's own key literals.
SCRIPT_KEY_FORMS = [
    re.compile(r"(?<![A-Za-z0-9_$])t\(\s*\"" + KEY + r"\""),
    re.compile(r"\b(?:i18n|i18nPlaceholder|i18nAria|labelKey|textKey|titleKey|hintKey|emptyKey)\s*:\s*\"" + KEY + r"\""),
    re.compile(r"\bfield\(\s*\"" + KEY + r"\""),
    re.compile(r"\bfield\([^;]*?,\s*\"" + KEY + r"\"\s*\)"),
    re.compile(r"\"((?:" + "|".join(CORE_PREFIXES) + r")\.[A-Za-z0-9_.-]+)\""),
]
HTML_KEY_FORM = re.compile(r"data-i18n(?:-placeholder|-aria)?=\"" + KEY + r"\"")


def packs_of(path):
    with open(path, encoding="utf-8") as f:
        bundle = json.load(f)
    return bundle, {pack["id"]: pack["translations"] for pack in bundle["languages"]}


def keys_used(paths):
    used = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        forms = [HTML_KEY_FORM] if path.endswith(".html") else SCRIPT_KEY_FORMS
        for form in forms:
            for match in form.finditer(text):
                used.setdefault(match.group(1), os.path.basename(path))
    return used


@pytest.mark.parametrize("bundle_name, documents", [
    ("langs.json", None),
    ("login-langs.json", ["login.html", "login.js"]),
])
def test_translation_packs_hold_the_same_keys_and_every_key_in_use(bundle_name, documents):
    bundle, packs = packs_of(os.path.join(ADMIN_DIR, bundle_name))
    assert set(packs) == {"en_US", "pl_pl"} and bundle["default"] == "en_US"
    english, polish = packs["en_US"], packs["pl_pl"]
    assert sorted(english) == sorted(polish), set(english) ^ set(polish)
    for key, text in english.items():
        assert set(PLACEHOLDER.findall(text)) == set(PLACEHOLDER.findall(polish[key])), key
        assert text.strip() and polish[key].strip(), key
    if documents is None:
        documents = panel_sources() + ["panel.html"]
    used = keys_used([os.path.join(ADMIN_DIR, name) for name in documents])
    assert used, "no translation key found in " + str(documents)
    missing = {key: where for key, where in used.items() if key not in english}
    assert missing == {}



def test_every_panel_script_file_is_listed():
    # A script missing from the list would be neither embedded nor loaded by the panel.
    on_disk = {os.path.relpath(os.path.join(folder, name), ADMIN_DIR)
               for folder, _, names in os.walk(ADMIN_DIR) for name in names if name.endswith(".js")}
    listed = panel_sources()
    assert len(listed) == len(set(listed))
    assert on_disk - {"login.js"} == set(listed)

PANELS = ["overview", "vhosts", "docker-vhosts", "redirects", "notfound", "streams", "acl-profiles", "tls", "cache",
          "transform", "logging", "settings"]

ACCESSIBILITY = HELPERS + r"""
module.exports = async (ctx) => {
  const findings = {};
  for (const theme of ['dark', 'light']) {
    // The sign-in document, in the colour scheme the browser asks for.
    const outside = await ctx.newContext({ colorScheme: theme });
    const signIn = await outside.newPage();
    await signIn.goto(ctx.base + '/');
    await signIn.waitForSelector('#login-form', { state: 'visible' });
    findings['sign-in/' + theme] = await ctx.axe(signIn);
    await outside.close();

    const context = await ctx.newContext({ colorScheme: theme });
    const page = await context.newPage();
    await ctx.signIn(page, 'admin', ctx.args.password, '/overview');
    await panelReady(page);
    if (await page.evaluate(() => document.documentElement.getAttribute('data-theme')) !== theme) {
      await page.selectOption('#theme-select', theme);
      await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/preferences' && r.request().method() === 'PUT');
    }
    for (const panel of ctx.args.panels) {
      await page.click('button.nav-item[data-panel="' + panel + '"]');
      await page.waitForSelector('#panel-' + panel + ':not([hidden])');
      await page.waitForFunction(() => !document.querySelector('section.panel:not([hidden]) [aria-busy="true"]'),
        null, { timeout: 10000 }).catch(() => {});
      findings[panel + '/' + theme] = await ctx.axe(page);
    }
    await page.click('#overview-websockets').catch(async () => {
      await page.click('button.nav-item[data-panel="overview"]');
      await page.click('#overview-websockets');
    });
    await page.waitForSelector('dialog[open]');
    findings['tunnel-dialog/' + theme] = await ctx.axe(page);
    await page.keyboard.press('Escape');
    ctx.result.themeKept = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    await context.close();
  }
  ctx.result.findings = findings;
};
"""


def test_every_panel_and_the_sign_in_page_pass_axe_in_both_themes(demo, browser):
    # Enough traffic for the log view to scroll, and a pool member with counters.
    for _ in range(40):
        raw_request(demo.proxy_port, b"GET /axe HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    result = browser.run(ACCESSIBILITY, base_of(demo), args={"password": PASSWORD, "panels": PANELS},
                         axe=True, timeout=600)
    serious = {page: found for page, found in result["findings"].items() if found}
    assert serious == {}
    assert len(result["findings"]) == 2 * (len(PANELS) + 2)


KEYBOARD = HELPERS + r"""
async function tabTo(page, test, limit) {
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(test)) return i + 1;
  }
  throw new Error('focus never reached the target');
}
module.exports = async (ctx) => {
  const page = ctx.page;
  await ctx.signIn(page, 'admin', ctx.args.password, '/overview');
  await panelReady(page);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  // The skip link comes first and leads into the workspace.
  await page.keyboard.press('Tab');
  ctx.result.first = await page.evaluate(() => document.activeElement.className);
  await page.keyboard.press('Enter');
  ctx.result.afterSkip = await page.evaluate(() => location.hash === '#workspace' || document.activeElement.id === 'workspace');
  // Through the navigation to the logging panel.
  await page.evaluate(() => { window.scrollTo(0, 0); document.activeElement.blur(); });
  await tabTo(page, () => document.activeElement.matches('button.nav-item[data-panel="logging"]'), 40);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#panel-logging:not([hidden])');
  ctx.result.address = await page.evaluate(() => location.pathname);
  // Into a dialog and out of it with Escape; focus returns to its opener.
  await tabTo(page, () => document.activeElement.id === 'logs-columns', 40);
  await page.keyboard.press('Enter');
  await page.waitForSelector('dialog[open]');
  ctx.result.focusInDialog = await page.evaluate(() => document.querySelector('dialog[open]').contains(document.activeElement));
  await page.keyboard.press('Tab');
  ctx.result.stillInDialog = await page.evaluate(() => document.querySelector('dialog[open]').contains(document.activeElement));
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  ctx.result.returned = await page.evaluate(() => document.activeElement.id);
};
"""


def test_keyboard_path_through_the_navigation_and_a_dialog(demo, browser):
    result = browser.run(KEYBOARD, base_of(demo), args={"password": PASSWORD})
    assert "skip-link" in result["first"]
    assert result["address"] == "/logging"
    assert result["focusInDialog"] and result["stillInDialog"]
    assert result["returned"] == "logs-columns"


SAVE_RULES = HELPERS + r"""
async function toastAfter(page, action) {
  const count = await page.evaluate(() => document.querySelectorAll('.toast').length);
  await action();
  await page.waitForFunction((n) => document.querySelectorAll('.toast').length > n, count);
  return page.evaluate(() => Array.from(document.querySelectorAll('.toast')).pop().textContent);
}
module.exports = async (ctx) => {
  const page = ctx.page;
  await ctx.signIn(page, 'admin', ctx.args.password, '/logging');
  await panelReady(page);
  await page.check('#logging-file-enabled');
  await page.fill('#logging-file-path', ctx.args.path);
  await page.fill('#logging-loki-labels', 'job = zelgate\nteam = edge');
  ctx.result.saved = await toastAfter(page, () => page.click('#logging-form button[type=submit]'));
  ctx.result.checkedAfterSave = await page.isChecked('#logging-file-enabled');
  // A change made through the API meanwhile: the next save is refused as stale.
  await fetch(ctx.args.change);
  await page.fill('#logging-logstash-address', '127.0.0.1:5999');
  ctx.result.stale = await toastAfter(page, () => page.click('#logging-form button[type=submit]'));
  // An invalid value gets the server's own validation text.
  await page.reload();
  await panelReady(page);
  await page.check('#logging-logstash-enabled');
  await page.fill('#logging-logstash-address', 'no port here');
  ctx.result.invalid = await toastAfter(page, () => page.click('#logging-form button[type=submit]'));
};
"""


def test_saving_a_section_shows_saved_then_stale_after_a_change_through_the_api(demo, browser, tmp_path):
    client, csrf = api_client(demo)
    from http.server import BaseHTTPRequestHandler, HTTPServer

    class Change(BaseHTTPRequestHandler):
        def do_GET(self):
            envelope = client.get(demo.admin("/api/config")).json()
            answer = client.put(demo.admin("/api/config/redirects"), headers=write_headers(demo, csrf),
                                json={"expected_revision": envelope["revision"], "value": []})
            self.send_response(200 if answer.status_code == 200 else 500)
            self.end_headers()

        def log_message(self, *args):
            pass

    changer = HTTPServer(("127.0.0.1", 0), Change)
    threading.Thread(target=changer.serve_forever, daemon=True).start()
    try:
        before = client.get(demo.admin("/api/config")).json()["revision"]
        result = browser.run(SAVE_RULES, base_of(demo), args={
            "password": PASSWORD, "path": str(tmp_path / "access.jsonl"),
            "change": f"http://127.0.0.1:{changer.server_port}/"},
            allow=[r"status of 409 .*/api/config/logging", r"status of 4(00|22) .*/api/config/logging"])
        after = client.get(demo.admin("/api/config")).json()
    finally:
        changer.shutdown()
        client.close()
    assert result["saved"].endswith("Saved.")
    assert result["checkedAfterSave"]
    assert "The configuration changed since it was loaded" in result["stale"]
    assert "logging.logstash.address must be host:port" in result["invalid"]
    # One save from the panel and one change through the API; the stale and invalid saves changed nothing.
    assert after["revision"] == before + 2
    assert after["config"]["logging"]["file"] == {"enabled": True, "path": str(tmp_path / "access.jsonl"),
                                                  "per_vhost": False, "directory": "/var/log/zelgate/vhosts"}
    assert after["config"]["logging"]["loki"]["labels"] == {"job": "zelgate", "team": "edge"}
    assert after["config"]["logging"]["logstash"]["address"] == "127.0.0.1:5044"
