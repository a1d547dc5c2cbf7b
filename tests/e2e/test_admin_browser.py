"""A new administrator's first visit in a real browser: setup with the token, sign-in, the API
documentation page without content security policy violations, and sign-out."""
import os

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
  ctx.step('signed in');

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
    assert "GET /api/auth/session" in result["requests"]
    assert "POST /api/auth/logout" in result["requests"]
    assert server.stop() == 0
