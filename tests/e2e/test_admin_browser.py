"""A new administrator's first visit in a real browser: setup with the token, sign-in, the panel
document's scripts, the API documentation page without content security policy violations, and
sign-out."""
import os

# The panel document's scripts, in the order the documented panel loads them.
PANEL_SCRIPTS = ["app.js", "management.js", "integrations.js", "vhosts.js", "docker.js", "streams.js", "redirects.js",
                 "host404.js", "cache-panel.js", "transform-panel.js", "acme.js", "settings.js"]

SCENARIO = r"""
module.exports = async (ctx) => {
  const page = ctx.page;
  const requests = [];
  page.on('request', (r) => requests.push(r.method() + ' ' + new URL(r.url()).pathname));
  await ctx.setup(page, ctx.args.token, 'Admin', 'a long browser password');
  ctx.step('setup');
  await page.fill('#login-password', 'a long browser password');
  await Promise.all([page.waitForNavigation(), page.click('#login-form button')]);
  await page.waitForSelector('a[href="/docs"]');
  await page.waitForSelector('#workspace-shell:not([hidden])');
  ctx.step('signed in');

  // The scripts the panel document names, and what the core script answers with a session and
  // without one (a context of its own has no cookie).
  ctx.result.scripts = await page.evaluate(() => Array.from(document.scripts).map((s) => [s.getAttribute('src'), s.type]));
  const core = await page.request.get(ctx.base + '/assets/app.js');
  ctx.result.core = [core.status(), core.headers()['content-type'], (await core.text()).includes('zelGatePreferences')];
  const outside = await ctx.newContext();
  const anonymous = await outside.request.get(ctx.base + '/assets/app.js');
  ctx.result.anonymous = [anonymous.status(), await anonymous.json()];
  await outside.close();

  await page.goto(ctx.base + '/docs');
  await page.waitForSelector('#zg-user:has-text("admin")');
  await page.waitForSelector('.opblock', { state: 'attached' });
  ctx.step('documentation');

  await Promise.all([page.waitForNavigation(), page.click('#zg-sign-out')]);
  await page.waitForSelector('#login-form', { state: 'visible' });
  ctx.step('signed out');
  ctx.result.steps = ctx.result.steps || [];
  ctx.result.requests = requests;
};
"""


def test_first_visit_in_a_browser(serve, browser):
    server = serve()
    with open(os.path.join(server.data_dir, "setup-token")) as f:
        token = f.read().strip()
    result = browser.run(SCENARIO, f"http://127.0.0.1:{server.admin_port}", args={"token": token})
    assert browser.report["steps"] == ["setup", "signed in", "documentation", "signed out"]
    assert result["scripts"] == [["/assets/" + name, ""] for name in PANEL_SCRIPTS]
    assert result["core"] == [200, "text/javascript; charset=utf-8", True]
    assert result["anonymous"] == [401, {"error": "auth.required"}]
    assert "GET /api/auth/session" in result["requests"]
    assert "POST /api/auth/logout" in result["requests"]
    assert server.stop() == 0


LEFT_SIGNED_OUT = r"""
module.exports = async (ctx) => {
  const requested = [];
  const watch = (context) => context.on('request', (r) => requested.push(new URL(r.url()).pathname));
  watch(ctx.context);
  const icons = [];
  const icon = async (page, where) => {
    await page.waitForSelector('#login-form', { state: 'visible' });
    icons.push(where + ' ' + await page.evaluate(() => {
      const link = document.querySelector('link[rel="icon"]');
      return link ? link.getAttribute('href') : 'none';
    }));
  };
  const page = ctx.page;
  // Sign-out from the panel.
  await ctx.signIn(page, 'admin', ctx.args.password, '/settings?tab=security');
  await Promise.all([page.waitForNavigation(), page.click('#sign-out')]);
  await icon(page, 'panel sign-out');
  ctx.step('panel sign-out');
  // Sign-out from the documentation page.
  await ctx.signIn(page, 'admin', ctx.args.password);
  await page.goto(ctx.base + '/docs');
  await page.waitForSelector('#zg-user:has-text("admin")');
  await Promise.all([page.waitForNavigation(), page.click('#zg-sign-out')]);
  await icon(page, 'documentation sign-out');
  ctx.step('documentation sign-out');
  // The lock that follows when another browser revokes every session.
  await ctx.signIn(page, 'admin', ctx.args.password, '/vhosts');
  const other = await ctx.newContext();
  watch(other);
  const elsewhere = await ctx.newPage(other);
  await ctx.signIn(elsewhere, 'admin', ctx.args.password);
  await Promise.all([page.waitForNavigation({ timeout: 60000 }), elsewhere.evaluate(async () => {
    const headers = { 'Content-Type': 'application/json', 'X-ZelGate-Request': '1' };
    const session = await (await fetch('/api/auth/session', { headers })).json();
    await fetch('/api/auth/logout-all', { method: 'POST', headers: Object.assign({ 'X-CSRF-Token': session.csrf_token }, headers) });
  })]);
  await icon(page, 'lock');
  // The revoking page's own session went too: its next call locks it as well.
  await icon(elsewhere, 'revoking page');
  ctx.step('lock');
  ctx.result.icons = icons;
  ctx.result.requested = requested;
};
"""


def test_the_documents_left_after_sign_out_and_lock_name_the_panel_icon(serve, browser):
    from test_admin_auth import PASSWORD, create_admin
    import httpx
    server = serve()
    with httpx.Client(timeout=20) as client:
        create_admin(server, client)
    result = browser.run(LEFT_SIGNED_OUT, f"http://127.0.0.1:{server.admin_port}", args={"password": PASSWORD})
    assert result["icons"] == ["panel sign-out /favicon.svg", "documentation sign-out /favicon.svg",
                               "lock /favicon.svg", "revoking page /favicon.svg"]
    # The browser never falls back to the default icon address, which this server does not serve.
    assert "/favicon.ico" not in result["requested"]
    assert "/favicon.svg" in result["requested"]
