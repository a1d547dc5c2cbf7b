"""The panel's configuration editors in a real browser (Debian's chromium, headless, driven by
playwright-core) against a running `zel-gate serve`: a vhost moved from one origin to another,
the stale answer after a change made through the API, a save in every editor with the change
served by the proxy, custom HTML of a not-found host kept as text, and both languages."""
import json
import os
import re

import httpx
import pytest

from backend_peers import Backend, response
from docker_agent import Agent, inventory, service
from polling import wait_for
from serve_fixture import free_port
from test_admin_auth import PASSWORD, create_admin, setup_token, sign_in, write_headers

SOURCE = os.environ.get("ZEL_GATE_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT_TOKEN = "docker-agent-token-" + "t" * 24

# Shared by the scenarios: the panel's own texts (`T`, from langs.json in the scenario's
# language), sign-in, navigation and the dialogs of the list editors.
HELPERS = r"""
function helpers(ctx) {
  const page = ctx.page;
  const texts = ctx.args.texts;
  const T = (key, vars) => {
    let text = texts[key] === undefined ? key : texts[key];
    for (const [name, value] of Object.entries(vars || {})) text = text.split('{' + name + '}').join(String(value));
    return text;
  };
  const dialog = () => page.locator('dialog[open]');
  return {
    T, dialog,
    field: (key, vars) => dialog().getByLabel(T(key, vars), { exact: true }),
    noDialog: () => page.waitForFunction(() => !document.querySelector('dialog[open]')),
    toast: (key) => page.locator('#toasts, #alerts').getByText(T(key)).first().waitFor(),
    async signIn() {
      if (ctx.args.token) await ctx.setup(page, ctx.args.token, 'admin', ctx.args.password);
      await ctx.signIn(page, 'admin', ctx.args.password);
      await page.waitForFunction(() => document.querySelector('#footer-version') &&
        document.querySelector('#footer-version').textContent.length > 0);
    },
    async go(panel) {
      await page.click(`button.nav-item[data-panel="${panel}"]`);
      await page.waitForSelector(`#panel-${panel}:not([hidden])`);
    },
    async add(panel, key) {
      await page.locator(`#panel-${panel}`).getByRole('button', { name: T(key), exact: true }).first().click();
      await dialog().waitFor();
    },
    async edit(panel, name) {
      await page.locator(`#panel-${panel}`).getByRole('button', { name: T('integrations.editItem', { name }), exact: true }).click();
      await dialog().waitFor();
    },
    async save() {
      await dialog().getByRole('button', { name: T('common.save'), exact: true }).click();
    },
    async saved() {
      // What the dialog showed, for the check that no translation key shows as itself.
      ctx.result['dialog ' + Object.keys(ctx.result).length] = await dialog().innerText();
      await this.save();
      await this.noDialog();
    },
    async apiPut(section, value) {
      return page.evaluate(async ([section, value]) => {
        const headers = { 'Content-Type': 'application/json', 'X-ZelGate-Request': '1' };
        const session = await (await fetch('/api/auth/session', { headers })).json();
        const envelope = await (await fetch('/api/config', { headers })).json();
        const answer = await fetch('/api/config/' + section, {
          method: 'PUT', headers: Object.assign({ 'X-CSRF-Token': session.csrf_token }, headers),
          body: JSON.stringify({ expected_revision: envelope.revision, value }),
        });
        return answer.status;
      }, [section, value]);
    },
  };
}
"""


def texts(language):
    with open(os.path.join(SOURCE, "assets", "admin", "langs.json")) as f:
        bundle = json.load(f)
    packs = {pack["id"]: pack["translations"] for pack in bundle["languages"]}
    merged = dict(packs[bundle["default"]])
    merged.update(packs[language])
    return merged


def raw_keys(text, language):
    """Translation keys that show as themselves in a page text."""
    return [key for key in texts(language)
            if "." in key and re.search(r"(?<![\w.])" + re.escape(key) + r"(?![\w.])", text)]


def drive(browser, server, scenario, language="en_US", setup=False, allow=(), axe=False, **args):
    """Runs a scenario signed in as "admin" (set up through the sign-in page first when `setup`)."""
    args.update({"texts": texts(language), "password": PASSWORD, "token": setup_token(server) if setup else None})
    context = {"locale": "pl-PL" if language == "pl_pl" else "en-US"}
    return browser.run(HELPERS + scenario, f"http://127.0.0.1:{server.admin_port}", args=args, context=context,
                       allow=allow, axe=axe)


def listener(port):
    return {"endpoints": [{"id": "public", "name": "public", "scope": "public",
                           "binding": {"address": f"127.0.0.1:{port}"}}]}


def vhost(vhost_id, host, url):
    return {"id": vhost_id, "frontend": {"hosts": [host], "listener_ids": ["public"]},
            "backends": [{"id": "origin", "url": url, "allow_private": True}],
            "load_balancing": {"health_check": {"mode": "off"}}}


class Admin:
    """The test's own API session beside the browser's."""

    def __init__(self, server, create=True):
        self.server = server
        self.client = httpx.Client(timeout=30)
        if create:
            create_admin(server, self.client)

    def signed_in(self):
        self.csrf = sign_in(self.server, self.client).json()["csrf_token"]
        return self

    def config(self):
        return self.client.get(self.server.admin("/api/config")).json()

    def status(self):
        return self.client.get(self.server.admin("/api/status")).json()

    def docker_refresh(self):
        answer = self.client.post(self.server.admin("/api/docker/refresh"),
                                  headers=write_headers(self.server, self.csrf), content="{}")
        assert answer.status_code == 200, answer.text
        return answer.json()


def proxied(server, host, path="/"):
    return httpx.get(server.proxy(path), headers={"host": host}, timeout=10, follow_redirects=False)


@pytest.fixture
def origins():
    made = [Backend(name="origin-a"), Backend(name="origin-b")]
    yield made
    for backend in made:
        backend.close()


MOVE_AND_STALE = r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  await h.signIn();
  ctx.step('signed in');
  await h.go('vhosts');
  await h.edit('vhosts', 'site');
  for (const group of await h.dialog().locator('details').all()) await group.evaluate((node) => { node.open = true; });
  ctx.result.axe = await ctx.axe(ctx.page);
  await h.field('vhosts.backendUrl').fill(ctx.args.origin_b);
  await h.save();
  await h.toast('saved');
  await h.noDialog();
  // The footer shows the revision of the status fetched after the save.
  await ctx.page.waitForFunction(() => /\b1$/.test(document.querySelector('#footer-version').textContent.trim()));
  ctx.result.revision = await ctx.page.textContent('#footer-version');
  ctx.step('moved');
  ctx.result.api_status = await h.apiPut('redirects', []);
  await h.edit('vhosts', 'site');
  await h.field('vhosts.backendWeight').fill('7');
  await h.save();
  await h.toast('stale');
  // The form stays open with the edit, so nothing typed is lost.
  ctx.result.kept = await h.field('vhosts.backendWeight').inputValue();
  ctx.step('stale');
};
"""


def test_a_new_administrator_moves_a_vhost_to_another_origin(serve, seed_data_dir, browser, origins):
    a, b = origins
    proxy_port = free_port()
    document = {"listeners": listener(proxy_port), "vhosts": [vhost("site", "site.test", a.url)]}
    server = serve(data_dir=seed_data_dir(document), proxy_port=proxy_port)
    assert proxied(server, "site.test").text == "origin-a"

    result = drive(browser, server, MOVE_AND_STALE, setup=True, origin_b=b.url,
                   allow=[r"status of 409 .*/api/config/vhosts"], axe=True)
    assert result["axe"] == []
    assert result["revision"].strip().endswith("1")
    assert result["api_status"] == 200
    assert result["kept"] == "7"

    admin = Admin(server, create=False).signed_in()
    envelope = admin.config()
    # One save by the panel, one through the API; the stale save changed nothing.
    assert envelope["revision"] == 2
    site = envelope["config"]["vhosts"][0]
    assert site["backends"][0]["url"] == b.url
    assert site["backends"][0]["weight"] == 1
    assert proxied(server, "site.test").text == "origin-b"


EVERY_EDITOR = r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  const { T, field, dialog } = h;
  const page = ctx.page;
  const plan = ctx.args;
  await h.signIn();
  ctx.step('signed in');

  await h.go('vhosts');
  await h.add('vhosts', 'vhosts.add');
  await field('vhosts.id').fill('added');
  await field('vhosts.hosts').fill('added.test');
  await field('vhosts.backendUrl').fill(plan.origin_a);
  await field('vhosts.backendAllowPrivate').check();
  await dialog().locator('summary').getByText(T('vhosts.groupHealth'), { exact: true }).click();
  await field('vhosts.healthMode').selectOption('off');
  await h.saved();
  ctx.step('vhosts');

  await h.go('redirects');
  await h.add('redirects', 'redirects.add');
  await field('redirects.id').fill('go');
  await field('redirects.hosts').fill('go.test');
  await field('redirects.target').fill('https://example.org/landing');
  await field('redirects.pathMode').selectOption('replace');
  await field('redirects.status').selectOption('301');
  await h.saved();
  ctx.step('redirects');

  await h.go('notfound');
  await h.add('notfound', 'notfound.add');
  await field('notfound.id').fill('gone');
  await field('notfound.hosts').fill('gone.test');
  await field('notfound.kind').selectOption('html');
  await field('notfound.status').selectOption('404');
  await field('notfound.html').fill('<p>Nothing here & never was</p>');
  await h.saved();
  ctx.step('notfound');

  await h.go('streams');
  await h.add('streams', 'streams.add');
  await field('streams.id').fill('relay');
  await field('streams.listen').fill(plan.stream_listen);
  await field('streams.upstream').fill(plan.stream_upstream);
  await h.saved();
  ctx.step('streams');

  await h.go('acl-profiles');
  await h.add('acl-profiles', 'acl.add');
  await field('acl.id').fill('office');
  await field('integrations.aclUse').check();
  await field('integrations.aclRules').fill('allow 10.0.0.0/8\ndeny 192.0.2.0/24');
  await field('integrations.countryMode').selectOption('block');
  await field('integrations.countries').fill('de, fr');
  await h.saved();
  ctx.step('acl-profiles');

  await h.go('docker-vhosts');
  const docker = page.locator('#panel-docker-vhosts');
  await docker.getByRole('button', { name: T('docker.refresh'), exact: true }).click();
  await docker.getByRole('button', { name: T('docker.publishService', { name: 'web' }), exact: true }).click();
  await dialog().waitFor();
  await field('docker.hostname').fill('web');
  await field('docker.aliases').fill('www-web');
  await h.saved();
  await page.locator('#panel-docker-vhosts tr[data-id="dock/web"]').waitFor();
  ctx.step('docker');

  for (const panel of ['vhosts', 'docker-vhosts', 'redirects', 'notfound', 'streams', 'acl-profiles']) {
    await h.go(panel);
    ctx.result[panel] = await page.locator(`#panel-${panel}`).innerText();
  }
};
"""


@pytest.mark.parametrize("language", ["en_US", "pl_pl"])
def test_every_editor_saves_and_the_proxy_serves_it(serve, seed_data_dir, browser, origins, language):
    a, b = origins
    proxy_port, stream_port = free_port(), free_port()
    agent = Agent(inventory([service("web", b.port)]))
    try:
        document = {
            "listeners": listener(proxy_port),
            "docker_agents": {"agents": [{
                "id": "dock", "name": "dock", "endpoint": agent.endpoint, "token": AGENT_TOKEN,
                "base_domain": "docker.test", "poll_interval_seconds": 3600, "default_target_ip": "127.0.0.1",
                "listener_ids": ["public"], "assignments": []}]},
        }
        server = serve(data_dir=seed_data_dir(document), proxy_port=proxy_port)
        admin = Admin(server)
        result = drive(browser, server, EVERY_EDITOR, language=language, origin_a=a.url,
                       stream_listen=f"127.0.0.1:{stream_port}", stream_upstream=f"127.0.0.1:{a.port}")
        for panel, text in result.items():
            assert raw_keys(text, language) == [], panel

        admin.signed_in()
        envelope = admin.config()
        config = envelope["config"]
        assert envelope["revision"] == 6
        assert [v["id"] for v in config["vhosts"]] == ["added"]
        assert config["redirects"][0]["rules"][0]["status_code"] == 301
        assert config["not_found_hosts"][0]["page"] == {"kind": "html", "status": 404,
                                                       "html": "<p>Nothing here & never was</p>"}
        relay = config["streams"][0]
        assert (relay["id"], relay["listen"], relay["upstream"]) == ("relay", f"127.0.0.1:{stream_port}",
                                                                      f"127.0.0.1:{a.port}")
        profile = config["acl_profiles"][0]
        assert profile["acl"] == {"default": "deny", "rules": [{"network": "10.0.0.0/8", "action": "allow"},
                                                               {"network": "192.0.2.0/24", "action": "deny"}]}
        assert profile["country_access"] == {"mode": "block", "countries": ["DE", "FR"]}
        mapping = config["docker_agents"]["agents"][0]
        assert mapping["token"] == "********"
        assert [(x["service_key"], x["hostname"], x["aliases"]) for x in mapping["assignments"]] == \
            [("web", "web", ["www-web"])]

        assert proxied(server, "added.test").text == "origin-a"
        moved = proxied(server, "go.test", "/old?x=1")
        assert moved.status_code == 301
        assert moved.headers["location"].startswith("https://example.org/landing")
        gone = proxied(server, "gone.test")
        assert (gone.status_code, gone.text) == (404, "<p>Nothing here & never was</p>")
        # Stream listeners change with the next start only, and the status says so.
        assert admin.status()["streams"]["restart_required"] is True
        admin.docker_refresh()
        # The generated pool keeps its default active check: it serves once its first probe passed.
        assert wait_for(lambda: proxied(server, "web.docker.test").text == "origin-b")
        assert proxied(server, "www-web.docker.test").text == "origin-b"
    finally:
        agent.close()


HTML_AS_TEXT = r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  await h.signIn();
  await h.go('notfound');
  await h.edit('notfound', 'odd');
  ctx.result.textarea = await h.field('notfound.html').inputValue();
  ctx.result.name = await h.field('notfound.name').inputValue();
  ctx.result.injected = await ctx.page.evaluate(() => document.querySelectorAll('#injected, i.odd').length);
  await h.saved();
  ctx.step('saved unchanged');
};
"""


def test_custom_html_of_a_not_found_host_stays_text(serve, seed_data_dir, browser):
    html = "<b id=\"injected\">bold</b> \"double\" 'single' & &amp; <script>alert(1)</script>"
    name = "<i class=\"odd\">odd</i> & \"name\""
    proxy_port = free_port()
    document = {"listeners": listener(proxy_port),
                "not_found_hosts": [{"id": "odd", "name": name,
                                     "frontend": {"hosts": ["odd.test"], "listener_ids": ["public"]},
                                     "page": {"kind": "html", "status": 404, "html": html}}]}
    server = serve(data_dir=seed_data_dir(document), proxy_port=proxy_port)
    admin = Admin(server)
    result = drive(browser, server, HTML_AS_TEXT)
    assert result["textarea"] == html
    assert result["name"] == name
    assert result["injected"] == 0
    admin.signed_in()
    envelope = admin.config()
    assert envelope["revision"] == 1
    assert envelope["config"]["not_found_hosts"][0]["page"]["html"] == html
    assert envelope["config"]["not_found_hosts"][0]["name"] == name
    assert proxied(server, "odd.test").text == html


BASIC_AUTH = r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  const page = ctx.page;
  const sent = [];
  page.on('request', (r) => { if (r.method() !== 'GET') sent.push(r.method() + ' ' + new URL(r.url()).pathname + ' ' + (r.postData() || '')); });
  await h.signIn();
  await h.go('vhosts');
  await h.edit('vhosts', 'site');
  await h.dialog().getByText(h.T('vhosts.groupBasicAuth'), { exact: true }).click();
  await h.field('vhosts.basicEnabled').check();
  await h.field('vhosts.basicRequireTls').uncheck();
  await h.field('vhosts.basicUsername').fill('Alice');
  await h.field('vhosts.basicPassword').fill(ctx.args.secret);
  await h.dialog().getByRole('button', { name: h.T('vhosts.basicAddUser'), exact: true }).click();
  await h.dialog().locator('.user-hash').waitFor();
  ctx.result.hash = await h.dialog().locator('.user-hash').innerText();
  ctx.result.cleared = await h.field('vhosts.basicPassword').inputValue();
  // A refused password is said in the form and adds nobody.
  await h.field('vhosts.basicUsername').fill('bob');
  await h.field('vhosts.basicPassword').fill('short');
  await h.dialog().getByRole('button', { name: h.T('vhosts.basicAddUser'), exact: true }).click();
  await h.dialog().locator('.form-error:not([hidden])').waitFor();
  ctx.result.refused = await h.dialog().locator('.form-error:not([hidden])').first().innerText();
  await h.field('vhosts.basicPassword').fill('');
  await h.saved();
  ctx.result.sent = sent;
};
"""


def test_basic_auth_passwords_go_only_to_the_hash_endpoint(serve, seed_data_dir, browser, origins):
    a, _ = origins
    secret = "a basic-auth secret of some length"
    proxy_port = free_port()
    document = {"listeners": listener(proxy_port), "vhosts": [vhost("site", "site.test", a.url)]}
    server = serve(data_dir=seed_data_dir(document), proxy_port=proxy_port)
    admin = Admin(server)
    result = drive(browser, server, BASIC_AUTH, secret=secret,
                   allow=[r"status of 400 .*/api/basic-auth/hash"])
    assert result["hash"].startswith("$argon2id$")
    assert result["cleared"] == ""
    assert result["refused"].endswith(texts("en_US")["auth.password_policy"])
    hashing = [line for line in result["sent"] if secret in line]
    assert len(hashing) == 1 and hashing[0].startswith("POST /api/basic-auth/hash ")

    admin.signed_in()
    users = admin.config()["config"]["vhosts"][0]["basic_auth"]["users"]
    assert users == [{"username": "Alice", "password_hash": result["hash"]}]
    assert proxied(server, "site.test").status_code == 401
    answer = httpx.get(server.proxy("/"), headers={"host": "site.test"}, auth=("Alice", secret), timeout=10)
    assert (answer.status_code, answer.text) == (200, "origin-a")


UNREADABLE_ERROR_PAGE = r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  await h.signIn();
  await h.go('vhosts');
  await h.edit('vhosts', 'site');
  await h.dialog().getByText(h.T('vhosts.groupPages'), { exact: true }).click();
  await h.dialog().getByRole('button', { name: h.T('pages.add_error'), exact: true }).click();
  const code = h.dialog().locator('input[data-error-code]');
  await code.fill('5o3');
  await h.save();
  // The row that cannot be read keeps the form open rather than being left out of the save.
  await h.dialog().locator('.form-error:not([hidden])').waitFor();
  ctx.result.refused = await h.dialog().locator('.form-error:not([hidden])').first().innerText();
  ctx.result.kept = await code.inputValue();
  await code.fill('503');
  await h.saved();
};
"""


def test_an_unreadable_error_page_row_stops_the_vhost_save(serve, seed_data_dir, browser, origins):
    a, _ = origins
    proxy_port = free_port()
    document = {"listeners": listener(proxy_port), "vhosts": [vhost("site", "site.test", a.url)]}
    server = serve(data_dir=seed_data_dir(document), proxy_port=proxy_port)
    admin = Admin(server)
    result = drive(browser, server, UNREADABLE_ERROR_PAGE)
    assert result["refused"] == texts("en_US")["settings.invalid_input"]
    assert result["kept"] == "5o3"
    admin.signed_in()
    envelope = admin.config()
    # One save only: the refused one wrote nothing.
    assert envelope["revision"] == 1
    assert envelope["config"]["vhosts"][0]["pages"]["errors"] == {"503": {"kind": "builtin", "status": None, "html": ""}}


WHOLE_VHOST = r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  const { T, field, dialog } = h;
  const page = ctx.page;
  const open = (key) => dialog().locator('summary').getByText(T(key), { exact: true }).click();
  await h.signIn();
  await h.go('vhosts');

  // A new vhost starts on every listener, and its health section tells about the warm-up.
  await h.add('vhosts', 'vhosts.add');
  ctx.result.listenersChecked = await dialog().locator('fieldset.listener-picker input[type=checkbox]').evaluateAll(
    (boxes) => boxes.map((box) => box.checked));
  await field('vhosts.id').fill('fresh');
  await field('vhosts.hosts').fill('fresh.test');
  await field('vhosts.backendUrl').fill(ctx.args.origin);
  await field('vhosts.backendAllowPrivate').check();
  await open('vhosts.groupHealth');
  ctx.result.warmupDefault = await dialog().locator('.warmup-note').innerText();
  await field('vhosts.healthRise').fill('1');
  ctx.result.warmupRise1 = await dialog().locator('.warmup-note').innerText();
  await field('vhosts.healthMode').selectOption('off');
  ctx.result.warmupOff = await dialog().locator('.warmup-note').innerText();
  await h.saved();
  ctx.step('new vhost');

  // The cache, a response header rule and a timeout of an existing vhost, all from the editor.
  await h.edit('vhosts', 'site');
  await open('vhosts.groupCache');
  ctx.result.cacheHelp = await dialog().locator('details:has(> summary[data-i18n="vhosts.groupCache"]) .section-help').allInnerTexts();
  await field('vhosts.cacheEnabled').selectOption('true');
  await field('vhosts.cacheDefaultTtl').fill('60');
  await field('vhosts.cacheExposeStatus').selectOption('true');
  await open('vhosts.groupHeaders');
  const responseRules = dialog().locator('fieldset', { hasText: T('vhosts.headersResponse') }).last();
  await responseRules.getByRole('button', { name: T('vhosts.addHeaderRule'), exact: true }).click();
  await responseRules.getByLabel(T('vhosts.headerName'), { exact: true }).fill('x-edited');
  await responseRules.getByLabel(T('vhosts.headerValue'), { exact: true }).fill('by the panel');
  await open('vhosts.groupTimeouts');
  await field('vhosts.timeoutRead').fill('30');
  await h.saved();
  ctx.step('edited');
};
"""


def test_the_editor_edits_the_whole_vhost_and_the_proxy_serves_it(serve, seed_data_dir, browser):
    # The origin marks its answers public without a lifetime: only the default lifetime stores them.
    origin = Backend(lambda r: response(200, b"cacheable", [("Cache-Control", "public")]), name="cacheable")
    try:
        proxy_port, second_port = free_port(), free_port()
        listeners = listener(proxy_port)
        listeners["endpoints"].append({"id": "second", "name": "second", "scope": "internal",
                                       "binding": {"address": f"127.0.0.1:{second_port}"}})
        document = {"listeners": listeners, "cache": {"enabled": False},
                    "vhosts": [vhost("site", "site.test", origin.url)]}
        server = serve(data_dir=seed_data_dir(document), proxy_port=proxy_port)
        admin = Admin(server)
        before = [proxied(server, "site.test") for _ in range(2)]
        assert "x-cache" not in before[1].headers

        result = drive(browser, server, WHOLE_VHOST, origin=origin.url)
        assert result["listenersChecked"] == [True, True]
        en = texts("en_US")
        assert result["warmupDefault"] == en["vhosts.warmup"].replace("{rise}", "2").replace("{seconds}", "5")
        assert result["warmupRise1"] == en["vhosts.warmup"].replace("{rise}", "1").replace("{seconds}", "0")
        assert result["warmupOff"] == en["vhosts.warmupOff"]
        assert result["cacheHelp"] == [en["vhosts.help.cache"], en["vhosts.help.cacheNever"]]

        admin.signed_in()
        envelope = admin.config()
        assert envelope["revision"] == 2
        site, fresh = envelope["config"]["vhosts"]
        assert fresh["frontend"]["listener_ids"] == ["public", "second"]
        assert fresh["load_balancing"]["health_check"]["mode"] == "off"
        assert site["cache"]["enabled"] is True and site["cache"]["default_ttl_seconds"] == 60
        assert site["cache"]["max_ttl_seconds"] is None
        assert site["headers"]["response"] == [{"op": "set", "name": "x-edited", "value": "by the panel"}]
        assert site["proxy_timeouts"]["read_timeout_seconds"] == 30
        # Everything the form does not touch is as it was.
        assert site["backends"][0]["url"] == origin.url and site["load_balancing"]["health_check"]["mode"] == "off"

        first, second = proxied(server, "site.test", "/page"), proxied(server, "site.test", "/page")
        assert (first.headers["x-cache"], second.headers["x-cache"]) == ("MISS", "HIT")
        assert second.text == "cacheable" and second.headers["x-edited"] == "by the panel"
        for port in (proxy_port, second_port):
            answer = httpx.get(f"http://127.0.0.1:{port}/", headers={"host": "fresh.test"}, timeout=10)
            assert answer.text == "cacheable"
    finally:
        origin.close()


WARMING_UP = r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  const page = ctx.page;
  await h.signIn();
  await h.go('overview');
  const badge = page.locator('#panel-overview .overview-section table .badge');
  await badge.first().waitFor();
  ctx.result.badge = await badge.first().innerText();
  ctx.result.notice = await page.locator('#panel-overview .overview-notices .notice span:last-child').innerText();
};
"""


def test_the_overview_shows_a_pool_still_warming_up(serve, seed_data_dir, browser, origins):
    a, _ = origins
    proxy_port = free_port()
    site = vhost("site", "site.test", a.url)
    # The first probe passes at once; the second of the three is a minute away.
    site["load_balancing"] = {"health_check": {"mode": "tcp", "rise": 3, "interval_ms": 60000}}
    server = serve(data_dir=seed_data_dir({"listeners": listener(proxy_port), "vhosts": [site]}), proxy_port=proxy_port)
    admin = Admin(server).signed_in()
    assert wait_for(lambda: admin.status()["backend_pools"][0]["members"][0]["last_result"] == "ok")
    assert admin.status()["backend_pools"][0]["members"][0]["status"] == "down"
    assert proxied(server, "site.test").status_code == 503

    result = drive(browser, server, WARMING_UP)
    en = texts("en_US")
    assert result["badge"] == en["overview.state.checking_progress"].replace("{passed}", "1").replace("{rise}", "3")
    assert result["notice"] == en["overview.warmup_notice"].replace("{count}", "1")


BASIC_AUTH_REFUSALS = r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  const page = ctx.page;
  const alert = async (key) => {
    const shown = page.locator('#alerts').getByText(h.T(key)).first();
    await shown.waitFor();
    return shown.innerText();
  };
  await h.signIn();
  await h.go('vhosts');
  await h.edit('vhosts', 'site');
  await h.dialog().getByText(h.T('vhosts.groupBasicAuth'), { exact: true }).click();
  // The hash form says what the server means by an invalid user name.
  await h.field('vhosts.basicUsername').fill('bad:name');
  await h.field('vhosts.basicPassword').fill(ctx.args.secret);
  await h.dialog().getByRole('button', { name: h.T('vhosts.basicAddUser'), exact: true }).click();
  await h.dialog().locator('.form-error:not([hidden])').waitFor();
  ctx.result.hash_form = await h.dialog().locator('.form-error:not([hidden])').first().innerText();
  await h.field('vhosts.basicUsername').fill('');
  await h.field('vhosts.basicPassword').fill('');
  // Saves the server refuses show the panel's text for the refusal, never its key.
  await h.field('vhosts.basicEnabled').check();
  await h.save();
  ctx.result.users_required = await alert('basic.users_required');
  await h.field('vhosts.basicRealm').fill('a "quoted" realm');
  await h.save();
  ctx.result.invalid_realm = await alert('basic.invalid_realm');
};
"""


@pytest.mark.parametrize("language", ["en_US", "pl_pl"])
def test_refused_basic_auth_saves_show_the_panel_texts(serve, seed_data_dir, browser, origins, language):
    a, _ = origins
    proxy_port = free_port()
    document = {"listeners": listener(proxy_port), "vhosts": [vhost("site", "site.test", a.url)]}
    server = serve(data_dir=seed_data_dir(document), proxy_port=proxy_port)
    admin = Admin(server)
    result = drive(browser, server, BASIC_AUTH_REFUSALS, language=language, secret="a basic-auth secret of length",
                   allow=[r"status of 400 .*/api/basic-auth/hash", r"status of 422 .*/api/config/vhosts"])
    pack = texts(language)
    assert result["hash_form"] == pack["vhosts.basicInvalidUsername"]
    for key in ("basic.users_required", "basic.invalid_realm"):
        shown = result[key.split(".", 1)[1]]
        assert shown.endswith(pack[key]), shown
        assert "vhost site" in shown, "the vhost the refusal names stays in the text"
        assert raw_keys(shown, language) == [], shown
    admin.signed_in()
    assert admin.config()["revision"] == 0, "nothing was saved"
