"""The panel's settings tabs, TLS, cache and transformation views in headless chromium against a
running `zel-gate serve --demo`: a save per settings tab and what the configuration and the proxy
show afterwards, the restart notice of the tabs whose changes apply at the next start, the settings
addresses, the raw configuration editor with its stale save and export, the password change, a
certificate upload, the cache inspector and its purge, a view's failed load and its recovery, and both
languages without a raw translation key."""
import json

import httpx
import pytest

from serve_fixture import free_port
from test_admin_auth import PASSWORD, create_admin, sign_in, write_headers

NEW_PASSWORD = "a changed browser password"

# Shared helpers of the scenarios: the revision as the API reports it, a wait for it to move, and
# the controls of one settings tab found by their visible labels.
HELPERS = r"""
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function config(page) {
  return page.evaluate(() => fetch('/api/config', { cache: 'no-store' }).then((r) => r.json()));
}
async function waitRevision(page, above) {
  for (let i = 0; i < 100; i += 1) {
    const c = await config(page);
    if (c.revision > above) return c.revision;
    await sleep(100);
  }
  throw new Error('the revision stayed at ' + above);
}
async function openTab(page, tab) {
  await page.click('#settings-tab-' + tab);
  await page.waitForSelector('#settings-tabpanel-' + tab + ':not([hidden])');
  return page.locator('#settings-tabpanel-' + tab);
}
async function saveTab(page, panel, section) {
  const before = (await config(page)).revision;
  await panel.locator('form[data-section="' + section + '"] > .settings-actions button[type=submit]').click();
  return waitRevision(page, before);
}
"""

SETTINGS_SCENARIO = HELPERS + r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  const a = ctx.args;
  await ctx.signIn(page, 'admin', a.password, '/settings?tab=nope');
  await page.waitForSelector('#settings-tab-listeners[aria-selected="true"]');
  ctx.result.unknownTab = new URL(page.url()).pathname + new URL(page.url()).search;
  ctx.step('unknown tab');

  // An unsaved value survives switching tabs and a save made on another tab.
  let panel = await openTab(page, 'cache');
  await panel.getByLabel('Most objects', { exact: true }).fill('4321');
  await openTab(page, 'headers');
  panel = await openTab(page, 'forwarding');
  await panel.getByLabel('Trusted proxies', { exact: true }).fill('10.0.0.0/8');
  await saveTab(page, panel, 'forwarding');
  panel = await openTab(page, 'cache');
  ctx.result.keptUnsaved = await panel.getByLabel('Most objects', { exact: true }).inputValue();
  await saveTab(page, panel, 'cache');
  ctx.step('unsaved values kept');

  const cases = {
    'listeners': async (p) => {
      await p.getByRole('button', { name: 'Add listener' }).click();
      const record = p.locator('.settings-record').last();
      await record.getByLabel('Id', { exact: true }).fill('extra');
      await record.getByLabel('Address', { exact: true }).fill('127.0.0.1:' + a.spare_port);
    },
    'docker-agents': async (p) => {
      await p.getByRole('button', { name: 'Add agent' }).click();
      const record = p.locator('.settings-record').last();
      await record.getByLabel('Id', { exact: true }).fill('agent1');
      await record.getByLabel('Name', { exact: true }).fill('first agent');
      await record.getByLabel('Endpoint', { exact: true }).fill('https://127.0.0.1:' + a.spare_port);
      await record.getByLabel('Token', { exact: true }).fill('an-agent-token-0123456789abcdef');
      await record.getByLabel('Base domain', { exact: true }).fill('docker.test');
      await record.getByLabel('http', { exact: true }).check();
      await record.getByLabel('Enabled', { exact: true }).uncheck();
    },
    'response': async (p) => {
      await p.getByLabel('Mode', { exact: true }).selectOption('custom');
      await p.getByLabel('Value', { exact: true }).fill('ZelGate-Panel-Test');
      await p.getByLabel('gzip', { exact: true }).check();
    },
    'transform': async (p) => { await p.getByLabel('CSS', { exact: true }).uncheck(); },
    'headers': async (p) => {
      const group = p.locator('fieldset.settings-group', { has: ctx.page.locator('legend', { hasText: 'Response headers' }) });
      await group.getByRole('button', { name: 'Add rule' }).click();
      await group.getByLabel('Header name', { exact: true }).fill('X-Panel-Test');
      await group.getByLabel('Header value', { exact: true }).fill('from the panel');
    },
    'pages': async (p) => {
      const slot = p.locator('[data-page="unknown_host"]');
      await slot.getByLabel('Own page', { exact: true }).check();
      await slot.getByLabel('Page', { exact: true }).selectOption('html');
      await slot.getByLabel('Status', { exact: true }).fill('404');
      await slot.getByLabel('HTML', { exact: true }).fill('<p>no such host</p>');
    },
    'prometheus': async (p) => { await p.getByLabel('Streams', { exact: true }).uncheck(); },
    'administration': async (p) => { await p.getByLabel('Session lifetime (days)', { exact: true }).fill('14'); },
    'tls-policy': async (p) => { await p.getByLabel('TLS 1.2', { exact: true }).uncheck(); },
    'security': async (p) => {
      await p.getByRole('button', { name: 'Add host policy' }).click();
      await p.locator('.settings-record').last().getByLabel('Host names', { exact: true }).fill('blocked.test');
    },
  };
  const sections = { 'tls-policy': 'tls', 'security': 'host-policies' };
  ctx.result.revisions = {};
  for (const [tab, act] of Object.entries(cases)) {
    const p = await openTab(page, tab);
    await act(p);
    ctx.result.revisions[tab] = await saveTab(page, p, sections[tab] || tab);
    ctx.step('saved ' + tab);
    if (tab === 'listeners') {
      // A listener just added is offered to every vhost that does not use it.
      const offer = page.locator('dialog[open]');
      await offer.waitFor();
      ctx.result.offer = await offer.locator('.dialog-body').innerText();
      const before = (await config(page)).revision;
      await offer.getByRole('button', { name: 'OK', exact: true }).click();
      ctx.result.revisions['attached'] = await waitRevision(page, before);
    }
  }

  // The token placeholder goes back with a second save of the agents: the server keeps the token.
  panel = await openTab(page, 'docker-agents');
  await panel.locator('.settings-record').last().getByLabel('Name', { exact: true }).fill('renamed');
  await saveTab(page, panel, 'docker-agents');
  ctx.step('agent renamed');
};
"""

# The tabs whose sections apply at the next start: before a change and after one the running server
# takes at once, the tab shows no restart notice; after a change that needs a restart it shows the
# overview's notice, once the status of the saved revision has reached the panel.
RESTART_SCENARIO = HELPERS + r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  const a = ctx.args;
  await ctx.signIn(page, 'admin', a.password, '/settings?tab=prometheus');
  const notice = (tab) => page.locator('#settings-tabpanel-' + tab + ' [data-restart]');
  const statusAt = (revision) => page.waitForFunction((rev) =>
    (document.querySelector('#footer-version') || { textContent: '' }).textContent.endsWith(' ' + rev), revision);
  const cases = [
    ['prometheus', 'prometheus streams', async (p) => { await p.getByLabel('Streams', { exact: true }).uncheck(); }],
    ['prometheus', 'prometheus listen', async (p) => {
      await p.getByLabel('Listen address', { exact: true }).fill('127.0.0.1:' + a.spare_port); }],
    ['administration', 'administration hosts', async (p) => {
      await p.getByLabel('Further host names', { exact: true }).fill('panel.test'); }],
    ['listeners', 'listeners', async (p) => {
      await p.getByRole('button', { name: 'Add listener' }).click();
      const record = p.locator('.settings-record').last();
      await record.getByLabel('Id', { exact: true }).fill('extra');
      await record.getByLabel('Address', { exact: true }).fill('127.0.0.1:' + a.other_port);
    }],
  ];
  ctx.result.before = {};
  ctx.result.after = {};
  for (const [tab, name, act] of cases) {
    const p = await openTab(page, tab);
    if (!(tab in ctx.result.before)) ctx.result.before[tab] = await notice(tab).isVisible();
    await act(p);
    const revision = await saveTab(page, p, tab);
    // The new listener is offered to the vhosts; declining keeps them as they are.
    if (tab === 'listeners') await page.locator('dialog[open]').getByRole('button', { name: 'Cancel', exact: true }).click();
    await statusAt(revision);
    ctx.result.after[name] = await notice(tab).isVisible() ? await notice(tab).locator('[data-i18n]').innerText() : null;
    ctx.step(name);
  }
};
"""

MANUAL_SCENARIO = HELPERS + r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  await ctx.signIn(page, 'admin', ctx.args.password, '/configuration');
  await page.waitForSelector('#settings-tab-manual-config[aria-selected="true"]');
  await page.waitForFunction(() => document.querySelector('#settings-tabpanel-manual-config textarea').value !== '');
  ctx.result.address = new URL(page.url()).pathname + new URL(page.url()).search;
  const text = page.locator('#settings-tabpanel-manual-config textarea');
  const loaded = JSON.parse(await text.inputValue());
  ctx.result.indented = (await text.inputValue()).startsWith('{\n  "');

  const before = (await config(page)).revision;
  loaded.cache.max_entries = 777;
  await text.fill(JSON.stringify(loaded, null, 2));
  await page.click('#settings-tabpanel-manual-config button[type=submit]');
  const saved = await waitRevision(page, before);
  ctx.result.saved = saved;

  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export' }).click();
  ctx.result.exportName = (await download).suggestedFilename();

  // A change through the API makes the loaded revision stale.
  const changed = await page.evaluate(async (rev) => {
    const session = await (await fetch('/api/auth/session')).json();
    const answer = await fetch('/api/config/forwarding', { method: 'PUT', headers: {
      'Content-Type': 'application/json', 'X-ZelGate-Request': '1', 'X-CSRF-Token': session.csrf_token },
      body: JSON.stringify({ expected_revision: rev, value: { trusted_proxies: [], trust_forwarded_proto: true } }) });
    return (await answer.json()).revision;
  }, saved);
  ctx.result.changed = changed;
  const edited = JSON.parse(await text.inputValue());
  edited.cache.max_entries = 888;
  await text.fill(JSON.stringify(edited, null, 2));
  await page.click('#settings-tabpanel-manual-config button[type=submit]');
  const bundle = await page.evaluate(() => fetch('/assets/langs.json').then((r) => r.json()));
  const stale = bundle.languages.find((l) => l.id === 'en_US').translations.stale;
  await page.waitForSelector('.toast:has-text("' + stale.replace(/"/g, '\\"') + '")');
  ctx.result.afterStale = (await config(page)).revision;
  ctx.step('stale');
};
"""

PASSWORD_SCENARIO = r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  const a = ctx.args;
  await ctx.signIn(page, 'admin', a.password, '/settings?tab=security');
  const form = page.locator('form[data-form="password"]');
  await form.getByLabel('Current password', { exact: true }).fill(a.password);
  await form.getByLabel('New password', { exact: true }).fill(a.new_password);
  await form.getByLabel('Repeat the new password', { exact: true }).fill(a.new_password + 'x');
  await form.locator('button[type=submit]').click();
  await form.locator('.message.error:not([hidden])').waitFor();
  ctx.step('mismatch refused');
  await form.getByLabel('Repeat the new password', { exact: true }).fill(a.new_password);
  await form.locator('button[type=submit]').click();
  await page.waitForSelector('#login-form', { state: 'visible' });
  ctx.result.lockedAt = new URL(page.url()).pathname + new URL(page.url()).search;
  ctx.step('locked');
  await ctx.signIn(page, 'admin', a.new_password, '/settings?tab=security');
  await page.waitForSelector('#settings-tab-security[aria-selected="true"]');
  await page.waitForSelector('.settings-audit table');
  ctx.result.audit = await page.locator('.settings-audit tbody tr').allInnerTexts();
  ctx.step('signed in again');
};
"""

TLS_SCENARIO = r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  const a = ctx.args;
  await ctx.signIn(page, 'admin', a.password, '/tls');
  // Before any upload the table shows the built-in pair that is served, by the names it covers.
  ctx.result.builtIn = await page.locator('tr[data-certificate="default"]').innerText();
  await page.getByRole('button', { name: 'Upload certificate' }).first().click();
  const dialog = page.locator('dialog[open]');
  await dialog.getByLabel('Certificate chain (PEM)', { exact: true }).fill(a.cert);
  await dialog.getByLabel('Private key (PEM)', { exact: true }).fill(a.key);
  await dialog.getByLabel('Host names', { exact: true }).fill('localhost');
  await dialog.getByRole('button', { name: 'Upload', exact: true }).click();
  await page.waitForSelector('tr[data-certificate^="upload-"]');
  ctx.result.certificate = await page.locator('tr[data-certificate^="upload-"]').getAttribute('data-certificate');
  ctx.result.certificateRow = await page.locator('tr[data-certificate^="upload-"]').innerText();
  ctx.result.keyLeft = await page.evaluate(() => Array.from(document.querySelectorAll('textarea'))
    .some((t) => t.value.includes('PRIVATE KEY')));
  ctx.step('certificate uploaded');

  // The vhost editor offers the uploaded pair by the names it covers and its id.
  await page.click('button.nav-item[data-panel="vhosts"]');
  await page.locator('#panel-vhosts').getByRole('button', { name: 'Edit demo', exact: true }).click();
  ctx.result.certificateChoices = await page.locator('dialog[open]').getByLabel('TLS certificate', { exact: true })
    .locator('option').allInnerTexts();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));
  await page.click('button.nav-item[data-panel="tls"]');

  // The certificate-API token is shown once, then the credential is revoked.
  await page.getByRole('button', { name: 'Create credential' }).click();
  ctx.result.token = await page.locator('input[data-token]').inputValue();
  await page.getByRole('button', { name: 'Hide token' }).click();
  ctx.result.tokenGone = await page.locator('input[data-token]').count();
  await page.getByRole('button', { name: 'Revoke credential' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'OK' }).click();
  await page.getByText('No credential is configured.').waitFor();
  ctx.step('credential revoked');
};
"""

# The demo's cached object is fresh for 30 seconds only, so this run starts on the cache view.
CACHE_SCENARIO = r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  await ctx.signIn(page, 'admin', ctx.args.password, '/');
  // The demo object stays fresh for 30 seconds, and a loaded machine can take longer than that to
  // start the browser and sign in: fill the cache just before the panel opens.
  for (let i = 0; i < 2; i += 1) {
    const filled = await page.request.get(ctx.args.proxy + '/cache-demo', { headers: { host: 'localhost' } });
    if (filled.status() !== 200) throw new Error('the demo object answered ' + filled.status());
  }
  await page.goto(ctx.base + '/cache');
  await page.waitForSelector('tr[data-cache-key]');
  ctx.result.cached = await page.locator('tr[data-cache-key] td').first().innerText();
  await page.getByRole('button', { name: 'Purge the whole cache' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'OK' }).click();
  await page.waitForSelector('tr[data-cache-key]', { state: 'detached' });
  ctx.step('cache purged');

  const invalidate = page.locator('form[data-form="invalidate"]');
  await invalidate.getByLabel('Operation', { exact: true }).selectOption('ban');
  await invalidate.getByLabel('Selector', { exact: true }).selectOption('prefix');
  await invalidate.getByLabel('Value', { exact: true }).fill('/static/');
  await invalidate.getByRole('button', { name: 'Invalidate' }).click();
  await page.waitForSelector('tr[data-ban]');
  ctx.result.ban = await page.locator('tr[data-ban]').innerText();
  await page.locator('tr[data-ban]').getByRole('button').click();
  await page.waitForSelector('tr[data-ban]', { state: 'detached' });
  ctx.step('ban rule added and deleted');

  await page.click('button.nav-item[data-panel="transform"]');
  await page.waitForSelector('#panel-transform-body tr[data-vhost="demo"]');
  await page.waitForSelector('#panel-transform-body figure svg');
  ctx.step('transform shown');
};
"""

# A view that loads from the API, through its failures: a failed load puts the error with a retry in
# place of the content, the retry brings the content back, and an endpoint this build lacks shows
# "not available". The answers of /api/transform are chosen by the scenario.
FAILING_VIEW_SCENARIO = r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  let answer = 'fail';
  await page.route('**/api/transform', (route) => {
    if (answer === 'fail') return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"broken"}' });
    if (answer === 'absent') return route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not_found"}' });
    return route.continue();
  });
  await ctx.signIn(page, 'admin', ctx.args.password, '/transform');
  const body = page.locator('#panel-transform-body');
  await body.getByLabel('Live', { exact: true }).uncheck();
  const error = body.locator('.view-error');
  await error.waitFor();
  ctx.result.failed = {
    text: await error.innerText(),
    visibleTables: await body.locator('tr[data-vhost]:visible').count(),
  };
  ctx.step('failed load');

  answer = 'real';
  await error.getByRole('button', { name: 'Try again' }).click();
  await body.locator('tr[data-vhost="demo"]').waitFor({ state: 'visible' });
  ctx.result.retried = { states: await body.locator('.view-state:visible').count() };
  ctx.step('retried');

  answer = 'absent';
  await body.getByRole('button', { name: 'Refresh', exact: true }).click();
  await body.locator('.view-unavailable').waitFor({ state: 'visible' });
  ctx.result.absent = {
    text: await body.locator('.view-unavailable').innerText(),
    visibleTables: await body.locator('tr[data-vhost]:visible').count(),
    errors: await body.locator('.view-error').count(),
  };
  ctx.step('not available');

  answer = 'real';
  await body.getByRole('button', { name: 'Refresh', exact: true }).click();
  await body.locator('tr[data-vhost="demo"]').waitFor({ state: 'visible' });
  ctx.result.back = { states: await body.locator('.view-state:visible').count() };
};
"""

# Every panel of this engineer's part in Polish: no text that is still a translation key.
POLISH_SCENARIO = r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  await ctx.signIn(page, 'admin', ctx.args.password, '/settings');
  await page.waitForSelector('html[lang="pl-PL"], html[lang="pl"]');
  const keyPattern = /\b(settings|tls|acme|cache|transform|pages|security|common)\.[a-z_-]+(\.[a-z_-]+)?\b/;
  const found = [];
  const look = async (where) => {
    const text = await page.evaluate(() => {
      const parts = [document.body.innerText];
      document.querySelectorAll('[placeholder], [aria-label]').forEach((n) => {
        parts.push(n.getAttribute('placeholder') || '', n.getAttribute('aria-label') || '');
      });
      return parts.join('\n');
    });
    const m = text.match(keyPattern);
    if (m) found.push(where + ': ' + m[0]);
  };
  for (const tab of ['listeners', 'docker-agents', 'response', 'cache', 'transform', 'headers', 'forwarding',
                     'pages', 'prometheus', 'administration', 'tls-policy', 'manual-config', 'security']) {
    await page.click('#settings-tab-' + tab);
    await page.waitForTimeout(150);
    if (tab === 'security') await page.waitForSelector('.settings-audit table');
    await look('settings ' + tab);
  }
  for (const panel of ['tls', 'cache', 'transform']) {
    await page.click('button.nav-item[data-panel="' + panel + '"]');
    await page.waitForSelector('#panel-' + panel + '-body [aria-busy="true"]', { state: 'detached' });
    await page.waitForTimeout(300);
    await look(panel);
  }
  ctx.result.found = found;
  ctx.result.tabLabel = await page.locator('#settings-tab-security').innerText();
};
"""


@pytest.fixture
def demo(serve):
    """(server, admin client): `serve --demo` with the administrator created and signed in."""
    server = serve(demo=True)
    with httpx.Client(timeout=20) as admin:
        create_admin(server, admin)
        sign_in(server, admin)
        yield server, admin


def current(server, admin):
    answer = admin.get(server.admin("/api/config"))
    assert answer.status_code == 200
    return answer.json()


def test_each_settings_tab_saves_its_section(demo, browser):
    server, admin = demo
    first = current(server, admin)["revision"]
    result = browser.run(SETTINGS_SCENARIO, server.admin("").rstrip("/"),
                         args={"password": PASSWORD, "spare_port": free_port()})
    assert result["unknownTab"] == "/settings?tab=listeners"
    assert result["keptUnsaved"] == "4321"
    revisions = list(result["revisions"].values())
    assert revisions == sorted(revisions) and revisions[0] > first
    config = current(server, admin)["config"]
    assert result["offer"] == f"Attach the new listener extra to every vhost? Vhosts that do not use it yet: {len(config['vhosts'])}."
    assert all("extra" in v["frontend"]["listener_ids"] for v in config["vhosts"])

    agent = config["docker_agents"]["agents"][0]
    checks = [
        ("forwarding", config["forwarding"]["trusted_proxies"], ["10.0.0.0/8"]),
        ("cache", config["cache"]["max_entries"], 4321),
        ("listeners", [(e["id"], e["binding"]["address"]) for e in config["listeners"]["endpoints"]][-1][0],
         "extra"),
        ("docker-agents", (agent["id"], agent["name"], agent["enabled"], agent["token"]),
         ("agent1", "renamed", False, "********")),
        ("response", (config["server_header"]["mode"], config["server_header"]["value"],
                      config["compression"]["gzip"]), ("custom", "ZelGate-Panel-Test", True)),
        ("transform", config["transform"]["css"], False),
        ("headers", config["headers"]["response"], [{"op": "set", "name": "X-Panel-Test",
                                                    "value": "from the panel"}]),
        ("pages", config["pages"]["unknown_host"], {"kind": "html", "status": 404,
                                                     "html": "<p>no such host</p>"}),
        ("prometheus", config["prometheus"]["include_streams"], False),
        ("administration", config["administration"]["session_days"], 14),
        ("tls-policy", config["tls"]["policy"]["tls12"], False),
        ("security", [p["hosts"] for p in config["host_policies"]], [["blocked.test"]]),
    ]
    for name, got, want in checks:
        assert got == want, name

    # What the proxy does with the saved sections.
    with httpx.Client(timeout=10) as client:
        answer = client.get(server.proxy("/"), headers={"host": "localhost"})
        assert answer.headers.get("server") == "ZelGate-Panel-Test"
        assert answer.headers.get("x-panel-test") == "from the panel"
        unknown = client.get(server.proxy("/"), headers={"host": "nowhere.test"})
        assert unknown.status_code == 404
        assert "<p>no such host</p>" in unknown.text


def test_settings_tabs_show_the_restart_notice_for_changes_that_need_one(demo, browser):
    server, admin = demo
    result = browser.run(RESTART_SCENARIO, server.admin("").rstrip("/"),
                         args={"password": PASSWORD, "spare_port": free_port(), "other_port": free_port()})
    assert result["before"] == {"prometheus": False, "administration": False, "listeners": False}
    assert result["after"] == {
        "prometheus streams": None,
        "prometheus listen": "The Prometheus exporter changed: restart to apply it.",
        "administration hosts": "The administration listener changed: restart to apply it.",
        "listeners": "The listeners changed: restart to apply them.",
    }
    status = admin.get(server.admin("/api/status")).json()
    assert [status[name]["restart_required"] for name in ("prometheus", "administration", "listeners")] == [True] * 3


def test_manual_configuration_saves_exports_and_reports_stale(demo, browser):
    server, admin = demo
    # The refused save is a 409 the browser reports as a failed load.
    result = browser.run(MANUAL_SCENARIO, server.admin("").rstrip("/"), args={"password": PASSWORD},
                         allow=[r"status of 409"])
    assert result["address"] == "/settings?tab=manual-config"
    assert result["indented"] is True
    assert result["exportName"] == f"ZelGate-config-r{result['saved']}.json"
    assert result["changed"] == result["saved"] + 1
    assert result["afterStale"] == result["changed"]
    envelope = current(server, admin)
    assert envelope["revision"] == result["changed"]
    assert envelope["config"]["cache"]["max_entries"] == 777
    assert envelope["config"]["forwarding"]["trust_forwarded_proto"] is True


def test_password_change_locks_and_the_new_password_signs_in(demo, browser):
    server, admin = demo
    result = browser.run(PASSWORD_SCENARIO, server.admin("").rstrip("/"),
                         args={"password": PASSWORD, "new_password": NEW_PASSWORD})
    assert result["lockedAt"] == "/settings?tab=security"
    assert any("admin.password_reset" in row for row in result["audit"])
    # The API session of this test ended with the change too.
    assert admin.get(server.admin("/api/config")).status_code == 401
    refused = admin.post(server.admin("/api/auth/login"), headers=write_headers(server),
                         json={"username": "admin", "password": PASSWORD})
    assert refused.status_code == 401


def test_tls_cache_and_transform_views(demo, browser, pair):
    server, admin = demo
    cert, key = pair
    result = browser.run(TLS_SCENARIO, server.admin("").rstrip("/"),
                         args={"password": PASSWORD, "cert": cert.read_text(), "key": key.read_text()})
    assert result["certificate"].startswith("upload-")
    assert "localhost" in result["certificateRow"]
    assert "localhost, demo.localhost, 127.0.0.1, ::1" in result["builtIn"]
    assert [choice for choice in result["certificateChoices"] if choice.endswith(f"({result['certificate']})")] \
        == [f"localhost ({result['certificate']})"]
    assert result["keyLeft"] is False
    assert len(result["token"]) == 64 and result["tokenGone"] == 0
    assert admin.get(server.admin("/api/certificate-api")).json()["configured"] is False
    ids = [c["id"] for c in current(server, admin)["config"]["tls"]["certificates"]]
    assert ids == [result["certificate"]]

    result = browser.run(CACHE_SCENARIO, server.admin("").rstrip("/"),
                         args={"password": PASSWORD, "proxy": server.proxy("").rstrip("/")})
    assert result["cached"] == "/cache-demo"
    assert "/static/" in result["ban"]
    assert admin.get(server.admin("/api/cache/bans")).json() == {"bans": []}
    assert admin.get(server.admin("/api/cache")).json()["dashboard"]["matching_objects"] == 0


def test_a_view_shows_its_failed_load_with_a_retry_and_recovers(demo, browser):
    server, _ = demo
    result = browser.run(FAILING_VIEW_SCENARIO, server.admin("").rstrip("/"), args={"password": PASSWORD},
                         allow=[r"^Failed to load resource: the server responded with a status of (500|404) .*/api/transform"])
    assert "Transformation: broken" in result["failed"]["text"]
    assert result["failed"]["visibleTables"] == 0
    assert result["retried"] == {"states": 0}
    assert result["absent"] == {"text": "Not available in this build.", "visibleTables": 0, "errors": 0}
    assert result["back"] == {"states": 0}


def test_polish_shows_no_translation_key(demo, browser):
    server, _ = demo
    result = browser.run(POLISH_SCENARIO, server.admin("").rstrip("/"), args={"password": PASSWORD},
                         context={"locale": "pl-PL"})
    assert result["found"] == []
    assert result["tabLabel"] == "Bezpieczeństwo"
