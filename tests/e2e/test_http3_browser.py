"""One page load by Debian's chromium (headless, driven by playwright-core) forced onto QUIC
against `zel-gate serve`: the browser's own HTTP/3 stack completes a handshake and a GET."""
import json
import os
import shutil
import subprocess

import pytest

from h3_site import metrics, seeded_h3  # noqa: F401 (seeded_h3 is a fixture)

SCRIPT = r"""
const { chromium } = require('playwright-core');
const [url, origin, spki] = process.argv.slice(2);
(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--enable-quic', '--origin-to-force-quic-on=' + origin,
           '--ignore-certificate-errors-spki-list=' + spki, '--host-resolver-rules=MAP localhost 127.0.0.1'],
  });
  const report = {};
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(30000);
    const response = await page.goto(url);
    report.status = response.status();
    report.protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
    report.body = await response.text();
  } catch (e) {
    report.error = String(e && e.stack || e);
  } finally {
    await browser.close();
  }
  console.log('REPORT ' + JSON.stringify(report));
})();
"""


def browser_tools():
    modules = os.path.join(os.environ.get("ZEL_GATE_SOURCE_DIR", ""), "third_party", "npm", "node_modules")
    missing = [name for name, ok in [("playwright-core (scripts/install-deps)",
                                      os.path.isdir(os.path.join(modules, "playwright-core"))),
                                     ("chromium", shutil.which("chromium")), ("node", shutil.which("node"))] if not ok]
    if missing:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{', '.join(missing)} required")
        pytest.skip(f"{', '.join(missing)} not installed")
    return modules


def spki_hash(port):
    """The base64 SHA-256 of the public key the TLS listener presents (what chromium pins)."""
    shown = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost"],
                           input=b"", capture_output=True, timeout=30)
    pem = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=shown.stdout, capture_output=True,
                         timeout=30, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pem, capture_output=True,
                         timeout=30, check=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, capture_output=True, timeout=30,
                            check=True).stdout
    return subprocess.run(["base64", "-w0"], input=digest, capture_output=True, timeout=30, check=True).stdout.decode()


def test_chromium_forced_onto_quic_loads_a_page_over_h3(seeded_h3, tmp_path):
    modules = browser_tools()
    site = seeded_h3()
    script = tmp_path / "visit.js"
    script.write_text(SCRIPT)
    origin = f"localhost:{site.tls_port}"
    done = subprocess.run(["node", str(script), f"https://{origin}/inspect", origin, spki_hash(site.tls_port)],
                          capture_output=True, text=True, timeout=180,
                          env={**os.environ, "NODE_PATH": modules, "HOME": str(tmp_path)})
    lines = [line for line in done.stdout.splitlines() if line.startswith("REPORT ")]
    assert lines, done.stdout + done.stderr
    report = json.loads(lines[-1][len("REPORT "):])
    assert report.get("error") is None, report
    assert report["status"] == 200, report
    assert report["protocol"] == "h3", report
    assert json.loads(report["body"])["backend"] == "demo"
    assert metrics(site)["zel_gate_http3_requests_total"] >= 1
