"""Driving Debian's chromium (headless, a fresh profile per run) with playwright-core from the
npm packages of third_party/npm, for the tests of the administration panel.

A test hands `Browser.run` the text of a CommonJS module exporting `async (ctx) => {...}`; the
driver script below loads it and gives it `ctx`:

- `ctx.base`: the administration origin; `ctx.args`: the test's own values;
- `ctx.page`: a page of a fresh context; `ctx.newContext(options)` and `ctx.newPage(context)` for more;
- `ctx.step(name)` records progress; `ctx.result`: an object the test reads back;
- `ctx.setup(page, token, username, password)`, `ctx.signIn(page, username, password)`: the sign-in
  document's forms, ending on the panel workspace; `ctx.axe(page, options)`: axe-core's findings
  (serious and critical ones) on the page as it is.

Every console error, page error, content-security-policy violation and request to another origin
is collected; `run` fails the test on any of them (a test may allow console texts by pattern, such
as the network notice of an expected refusal). On failure a screenshot, the page HTML and the
console log of every page go to the build's test-artifacts/ directory."""
import json
import os
import re
import shutil
import subprocess

import pytest

DRIVER = r"""
const { chromium } = require('playwright-core');
const fs = require('fs');
const path = require('path');
const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const scenario = require(config.scenario);

(async () => {
  const report = { console: [], errors: [], outside: [], violations: [], steps: [], result: {} };
  const base = config.base;
  const origin = new URL(base).origin;
  const browser = await chromium.launch({ executablePath: config.chromium, headless: true,
                                          args: ['--no-sandbox', '--disable-gpu'] });
  const pages = [];
  const allowed = (config.allow || []).map((p) => new RegExp(p));

  function watch(page) {
    const entry = { page, log: [] };
    pages.push(entry);
    page.setDefaultTimeout(config.timeout_ms);
    page.on('console', (m) => {
      let text = m.text();
      // Network notices name the resource only in their location.
      if (text.startsWith('Failed to load resource') && m.location() && m.location().url) text += ' ' + m.location().url;
      entry.log.push(m.type() + ': ' + text);
      report.console.push(m.type() + ': ' + text);
      if (text.startsWith('CSP-VIOLATION')) { report.violations.push(text); return; }
      if (m.type() === 'error' && !allowed.some((re) => re.test(text))) report.errors.push(text);
    });
    page.on('pageerror', (e) => { entry.log.push('pageerror: ' + e.message); report.errors.push('pageerror: ' + e.message); });
    page.on('request', (r) => {
      let url;
      try { url = new URL(r.url()); } catch (e) { return; }
      if (url.protocol === 'blob:' || url.protocol === 'data:') return;
      if (url.origin !== origin && !(config.origins || []).includes(url.origin)) report.outside.push(r.method() + ' ' + r.url());
    });
  }

  async function newContext(options) {
    const context = await browser.newContext(Object.assign({ locale: 'en-US' }, options || {}));
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.log('CSP-VIOLATION ' + e.violatedDirective + ' ' + e.blockedURI);
      });
    });
    context.on('page', watch);
    return context;
  }
  async function newPage(context) { return (context || await newContext()).newPage(); }

  const axeSource = config.axe ? fs.readFileSync(config.axe, 'utf8') : null;
  const ctx = {
    base, args: config.args || {}, result: report.result, newContext, newPage, browser,
    step(name) { report.steps.push(name); },
    async setup(page, token, username, password) {
      await page.goto(base + '/');
      await page.waitForSelector('#setup-form', { state: 'visible' });
      await page.fill('#setup-token', token);
      await page.fill('#setup-username', username);
      await page.fill('#setup-password', password);
      await page.fill('#setup-confirm', password);
      await page.click('#setup-form button[type=submit]');
      await page.waitForSelector('#login-form', { state: 'visible' });
    },
    async signIn(page, username, password, address) {
      await page.goto(base + (address || '/'));
      await page.waitForSelector('#login-form', { state: 'visible' });
      await page.fill('#login-username', username);
      await page.fill('#login-password', password);
      await Promise.all([page.waitForNavigation(), page.click('#login-form button[type=submit]')]);
      await page.waitForSelector('#workspace-shell:not([hidden])');
    },
    async axe(page, options) {
      if (!axeSource) throw new Error('axe-core is not installed');
      if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
      const found = await page.evaluate((opts) => window.axe.run(document, opts).then((r) => r.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) }))),
      options || {});
      return found;
    },
  };
  try {
    ctx.context = await newContext(config.context || {});
    ctx.page = await ctx.context.newPage();
    await scenario(ctx);
  } catch (e) {
    report.error = String(e && e.stack || e);
  }
  if (report.error || report.errors.length || report.violations.length || report.outside.length) {
    fs.mkdirSync(config.artifacts, { recursive: true });
    let i = 0;
    for (const entry of pages) {
      i += 1;
      try { await entry.page.screenshot({ path: path.join(config.artifacts, 'page-' + i + '.png'), fullPage: true }); } catch (e) {}
      try { fs.writeFileSync(path.join(config.artifacts, 'page-' + i + '.html'), await entry.page.content()); } catch (e) {}
      fs.writeFileSync(path.join(config.artifacts, 'page-' + i + '.console.txt'), entry.log.join('\n') + '\n');
    }
    fs.writeFileSync(path.join(config.artifacts, 'report.json'), JSON.stringify(report, null, 2));
  }
  await browser.close();
  console.log('REPORT ' + JSON.stringify(report));
})();
"""

# Network notices chromium prints for answers the panel expects: the sign-in document asks for the
# session first, a lock follows a 401, and the live views of endpoints this build does not serve
# show "not available" on their 404.
EXPECTED_REFUSALS = [
    r"^Failed to load resource: the server responded with a status of 401 .*/api/",
    r"^Failed to load resource: the server responded with a status of 404 .*"
    r"/api/(certificates|certificate-api|acme|cache|docker)",
]


def _source_dir():
    return os.environ.get("ZEL_GATE_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _build_dir():
    binary = os.environ.get("ZEL_GATE_BIN")
    here = os.path.dirname(os.path.abspath(binary)) if binary else os.getcwd()
    while True:
        if os.path.exists(os.path.join(here, "CMakeCache.txt")):
            return here
        parent = os.path.dirname(here)
        if parent == here:
            return os.getcwd()
        here = parent


def modules_dir():
    return os.path.join(_source_dir(), "third_party", "npm", "node_modules")


def chromium_path():
    for candidate in ("/usr/bin/chromium", shutil.which("chromium") or ""):
        if candidate and os.path.exists(candidate):
            return candidate
    return None


def require_browser():
    """Skips (fails under CI=true) when chromium, node or playwright-core is missing."""
    missing = []
    if not chromium_path():
        missing.append("chromium")
    if not shutil.which("node"):
        missing.append("node")
    if not os.path.isdir(os.path.join(modules_dir(), "playwright-core")):
        missing.append("playwright-core (scripts/install-deps)")
    if missing:
        message = "the browser tests need " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)


class Browser:
    def __init__(self, tmp_path, name):
        self.tmp_path = tmp_path
        self.name = re.sub(r"[^A-Za-z0-9_.-]+", "_", name)
        self.artifacts = os.path.join(_build_dir(), "test-artifacts", self.name)
        self.runs = 0

    def run(self, scenario, base, args=None, allow=(), context=None, timeout=300, step_timeout_ms=30000,
            axe=False, origins=()):
        """Runs the scenario module text against `base`; answers the report's `result` after
        checking that the scenario finished and nothing went to the console, to another origin or
        against the content security policy."""
        self.runs += 1
        run_dir = self.tmp_path / f"browser-{self.runs}"
        run_dir.mkdir()
        (run_dir / "driver.js").write_text(DRIVER)
        (run_dir / "scenario.js").write_text(scenario)
        axe_path = os.path.join(modules_dir(), "axe-core", "axe.min.js")
        if axe and not os.path.exists(axe_path):
            message = "axe-core is not installed (scripts/install-deps)"
            if os.environ.get("CI") == "true":
                pytest.fail(message)
            pytest.skip(message)
        config = {
            "base": base, "args": args or {}, "allow": [*EXPECTED_REFUSALS, *allow], "context": context or {},
            "scenario": str(run_dir / "scenario.js"), "chromium": chromium_path(),
            "artifacts": os.path.join(self.artifacts, f"run-{self.runs}"), "timeout_ms": step_timeout_ms,
            "axe": axe_path if axe else None, "origins": list(origins),
        }
        (run_dir / "config.json").write_text(json.dumps(config))
        done = subprocess.run(["node", str(run_dir / "driver.js"), str(run_dir / "config.json")],
                              capture_output=True, text=True, timeout=timeout,
                              env={**os.environ, "NODE_PATH": modules_dir(), "HOME": str(run_dir)})
        lines = [line for line in done.stdout.splitlines() if line.startswith("REPORT ")]
        assert lines, f"the browser driver ended without a report:\n{done.stdout}\n{done.stderr}"
        report = json.loads(lines[-1][len("REPORT "):])
        self.report = report
        where = f" (artifacts: {config['artifacts']})"
        assert report.get("error") is None, report["error"] + "\nsteps: " + str(report["steps"]) + where
        assert report["errors"] == [], "console errors: " + str(report["errors"]) + where
        assert report["violations"] == [], "content security policy: " + str(report["violations"]) + where
        assert report["outside"] == [], "requests to other origins: " + str(report["outside"]) + where
        return report["result"]


@pytest.fixture
def browser(tmp_path, request):
    """browser.run(scenario_module_text, base, args=..., allow=..., axe=...) -> the scenario's result."""
    require_browser()
    return Browser(tmp_path, request.node.name)
