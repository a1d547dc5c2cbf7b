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

from test_admin_auth import PASSWORD, create_admin, origin, setup_token, write_headers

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


@pytest.fixture
def admin_server(serve):
    """A demo server with an administrator (user "admin")."""
    server = serve(demo=True)
    with httpx.Client(timeout=20) as client:
        create_admin(server, client)
    return server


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
  await page.goto(ctx.base + '/vhosts');
  await panelReady(page);
  await Promise.all([page.waitForNavigation(), page.click('#sign-out')]);
  await page.waitForSelector('#login-form', { state: 'visible' });
  await second.waitForSelector('#login-form', { state: 'visible' });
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
