"""A new administrator's first visit in a real browser (Debian's chromium, headless, driven by
playwright-core): setup with the token, sign-in, the API documentation page without content
security policy violations, and sign-out."""
import json
import os
import shutil
import subprocess

import pytest

SCRIPT = r"""
const { chromium } = require('playwright-core');
const [base, token] = process.argv.slice(2);
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
                                          args: ['--no-sandbox', '--disable-gpu'] });
  const report = { violations: [], requests: [], steps: [] };
  try {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.log('CSP-VIOLATION ' + e.violatedDirective + ' ' + e.blockedURI);
      });
    });
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    page.on('console', (m) => {
      const text = m.text();
      if (text.startsWith('CSP-VIOLATION') || text.includes('Content Security Policy')) report.violations.push(text);
    });
    page.on('request', (r) => report.requests.push(r.method() + ' ' + new URL(r.url()).pathname));

    await page.goto(base + '/');
    await page.waitForSelector('#setup-form', { state: 'visible' });
    await page.fill('#setup-token', token);
    await page.fill('#setup-username', 'Admin');
    await page.fill('#setup-password', 'a long browser password');
    await page.fill('#setup-confirm', 'a long browser password');
    await page.click('#setup-form button');
    await page.waitForSelector('#login-form', { state: 'visible' });
    report.steps.push('setup');

    await page.fill('#login-password', 'a long browser password');
    await Promise.all([page.waitForNavigation(), page.click('#login-form button')]);
    await page.waitForSelector('a[href="/docs"]');
    report.steps.push('signed in');

    await page.goto(base + '/docs');
    await page.waitForSelector('#zg-user:has-text("admin")');
    await page.waitForSelector('.opblock', { state: 'attached' });
    report.steps.push('documentation');

    await Promise.all([page.waitForNavigation(), page.click('#zg-sign-out')]);
    await page.waitForSelector('#login-form', { state: 'visible' });
    report.steps.push('signed out');
  } catch (e) {
    report.error = String(e && e.stack || e);
  } finally {
    await browser.close();
  }
  console.log('REPORT ' + JSON.stringify(report));
})();
"""


def test_first_visit_in_a_browser(serve, tmp_path):
    modules = os.path.join(os.environ.get("ZEL_GATE_SOURCE_DIR", ""), "third_party", "npm", "node_modules")
    if not os.path.isdir(os.path.join(modules, "playwright-core")) or not shutil.which("chromium"):
        pytest.skip("playwright-core (scripts/install-deps) or chromium is not installed")
    server = serve()
    with open(os.path.join(server.data_dir, "setup-token")) as f:
        token = f.read().strip()
    script = tmp_path / "visit.js"
    script.write_text(SCRIPT)
    done = subprocess.run(["node", str(script), f"http://127.0.0.1:{server.admin_port}", token],
                          capture_output=True, text=True, timeout=180,
                          env={**os.environ, "NODE_PATH": modules, "HOME": str(tmp_path)})
    lines = [line for line in done.stdout.splitlines() if line.startswith("REPORT ")]
    assert lines, done.stdout + done.stderr
    report = json.loads(lines[-1][len("REPORT "):])
    assert report.get("error") is None, report
    assert report["steps"] == ["setup", "signed in", "documentation", "signed out"]
    assert report["violations"] == []
    assert "GET /api/auth/session" in report["requests"]
    assert "POST /api/auth/logout" in report["requests"]
    assert server.stop() == 0
