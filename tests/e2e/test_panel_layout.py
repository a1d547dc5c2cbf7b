"""The panel's layout in headless chromium at common window widths, in both languages: every view
and every settings tab, and every editor dialog with all its sections open, fit their boxes
without horizontal scrolling; editor dialogs grow with the window and keep Save and Cancel in view;
short names in tables stay whole, addresses break only at their separators, and every table's row
actions are in view without a sideways scroll; the log view's columns that say what happened are in
view without a sideways scroll; every list that offers vhosts offers each of them."""
import httpx
import pytest

from serve_fixture import free_port
from test_panel_editors import HELPERS, Admin, drive, listener, vhost

# Measures the document, the shown panel and its sections, or the open dialog's body: every box
# whose content is wider than the box itself (beyond a rounding pixel) is named.
MEASURE = r"""
async function overflowing(page, scope) {
  return page.evaluate((scope) => {
    const boxes = [];
    if (scope === 'dialog') {
      const dialog = document.querySelector('dialog[open]');
      boxes.push(['dialog', dialog], ['dialog body', dialog.querySelector('.dialog-body')]);
      dialog.querySelectorAll('.dialog-body fieldset, .dialog-body details, .dialog-body .form-grid').forEach((node, i) =>
        boxes.push(['dialog part ' + i + ' ' + node.className, node]));
    } else {
      boxes.push(['document', document.documentElement], ['body', document.body]);
      const panel = document.querySelector('section.panel:not([hidden])');
      boxes.push(['panel ' + panel.id, panel]);
      panel.querySelectorAll('.panel-body, .panel-body > *, section, .section-card, .settings-block, .overview-section, form, fieldset')
        .forEach((node, i) => { if (!node.closest('.table-scroll')) boxes.push([panel.id + ' part ' + i + ' ' + node.tagName + '.' + node.className, node]); });
    }
    return boxes.filter(([, node]) => node && node.getClientRects().length && node.scrollWidth > node.clientWidth + 1)
      .map(([name, node]) => name + ': ' + node.scrollWidth + ' > ' + node.clientWidth);
  }, scope);
}
// Tables with row actions (Edit, Delete …) of the shown panel: the actions lie inside the table's
// box, which needs no sideways scroll to reach them.
async function actionsOutOfView(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('section.panel:not([hidden]) .table-scroll'))
    .filter((box) => box.querySelector('.row-actions button') && box.getClientRects().length)
    .flatMap((box) => {
      const frame = box.getBoundingClientRect();
      const name = box.querySelector('table').id || box.closest('section').id;
      const out = Array.from(box.querySelectorAll('.row-actions button')).filter((button) => {
        const r = button.getBoundingClientRect();
        return r.left < frame.left - 1 || r.right > frame.right + 1;
      }).map((button) => name + ': ' + button.textContent + ' out of view');
      if (box.scrollWidth > box.clientWidth + 1) out.push(name + ': sideways scroll ' + box.scrollWidth + ' > ' + box.clientWidth);
      return out;
    }));
}
// Save and Cancel of the open editor lie inside the window and inside the dialog's visible area.
async function actionsInView(page) {
  return page.evaluate(() => {
    const dialog = document.querySelector('dialog[open]');
    const body = dialog.querySelector('.dialog-body').getBoundingClientRect();
    const buttons = dialog.querySelectorAll('.dialog-body > form > .form-actions button, .dialog-body > form > .settings-actions button');
    return buttons.length >= 2 && Array.from(buttons).every((button) => {
      const r = button.getBoundingClientRect();
      return r.height > 0 && r.top >= body.top && r.bottom <= body.bottom + 1 && r.bottom <= window.innerHeight;
    });
  });
}
"""

LAYOUT = HELPERS + MEASURE + r"""
module.exports = async (ctx) => {
  const h = helpers(ctx);
  const page = ctx.page;
  const found = {};
  const note = (name, list) => { if (list.length) found[name] = list; };
  await page.setViewportSize(ctx.args.viewport);
  await h.signIn();
  ctx.step('signed in');

  for (const panel of ctx.args.panels) {
    await h.go(panel);
    await page.waitForFunction(() => !document.querySelector('section.panel:not([hidden]) [aria-busy="true"]'),
      null, { timeout: 10000 }).catch(() => {});
    note('view ' + panel, await overflowing(page, 'page'));
    note('row actions ' + panel, await actionsOutOfView(page));
  }
  for (const tab of ctx.args.tabs) {
    await page.goto(ctx.base + '/settings?tab=' + tab);
    await page.waitForSelector('#panel-settings:not([hidden])');
    note('settings ' + tab, await overflowing(page, 'page'));
  }
  ctx.step('views');

  // Short names in the vhost table stay on one line.
  await h.go('vhosts');
  ctx.result.idHeights = await page.locator('#panel-vhosts tbody tr td:first-child span').evaluateAll((spans) =>
    spans.map((span) => Math.round(span.getBoundingClientRect().height / parseFloat(getComputedStyle(span).lineHeight || '20'))));
  // The backend URLs' addresses and ports ("127.0.0.1", ":8080") each lie on one line.
  ctx.result.brokenNumbers = await page.evaluate(() => {
    const broken = [];
    const walker = document.createTreeWalker(document.querySelector('#panel-vhosts tbody'), NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const m of node.data.matchAll(/:?\d+(\.\d+)*/g)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        if (new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size > 1) broken.push(m[0]);
      }
    }
    return broken;
  });

  // Every editor, new and existing, with every section open.
  const editors = [['vhosts', 'vhosts.add', 'demo'], ['redirects', 'redirects.add', 'go'], ['notfound', 'notfound.add', 'gone'],
    ['streams', 'streams.add', 'relay'], ['acl-profiles', 'acl.add', 'office']];
  for (const [panel, addKey, existing] of editors) {
    for (const mode of ['add', 'edit']) {
      await h.go(panel);
      if (mode === 'add') await h.add(panel, addKey); else await h.edit(panel, existing);
      await h.dialog().evaluate((dialog) => dialog.querySelectorAll('details').forEach((node) => { node.open = true; }));
      note(panel + ' ' + mode, await overflowing(page, 'dialog'));
      if (!(await actionsInView(page))) note(panel + ' ' + mode + ' actions', ['Save and Cancel out of view']);
      if (panel === 'vhosts') {
        ctx.result['vhost dialog width ' + mode] = await h.dialog().evaluate((d) => d.getBoundingClientRect().width);
        // The fields that used to sit off the right edge are inside the dialog body.
        ctx.result['vhost fields inside ' + mode] = await h.dialog().evaluate((d) => {
          const body = d.querySelector('.dialog-body').getBoundingClientRect();
          return Array.from(d.querySelectorAll('fieldset.backend input, fieldset.backend select')).every((control) => {
            const r = control.getBoundingClientRect();
            return r.width === 0 || (r.left >= body.left && r.right <= body.right);
          });
        });
      }
      await page.keyboard.press('Escape');
      await h.noDialog();
    }
  }
  ctx.step('editors');

  // The other dialogs: the log columns, the tunnel list and the certificate upload.
  await h.go('logging');
  await page.locator('#logs-table tbody tr').first().waitFor();
  ctx.result.logScroll = await page.locator('.logs-view .table-scroll').first().evaluate((node) => getComputedStyle(node).overflowX);
  // The columns saying what happened and the backend's error lie inside the log view's box, which
  // needs no sideways scroll, and the error is shown whole.
  ctx.result.logColumnsOutOfView = await page.evaluate(() => {
    const box = document.querySelector('.logs-view .table-scroll');
    const right = box.getBoundingClientRect().right;
    const out = ['th[data-column="status"]', 'th[data-column="cache"]', 'th[data-column="outcome"]',
      '.log-detail-error'].filter((selector) => {
      const node = document.querySelector('#logs-table ' + selector);
      return !node || node.getBoundingClientRect().right > right + 1 || node.scrollWidth > node.clientWidth + 1;
    });
    if (box.scrollWidth > box.clientWidth + 1) out.push('sideways scroll ' + box.scrollWidth + ' > ' + box.clientWidth);
    return out;
  });
  await page.click('#logs-columns');
  await h.dialog().waitFor();
  note('log columns', await overflowing(page, 'dialog'));
  await page.keyboard.press('Escape');
  await h.noDialog();
  await h.go('overview');
  await page.click('#overview-websockets');
  await h.dialog().waitFor();
  note('tunnels', await overflowing(page, 'dialog'));
  await page.keyboard.press('Escape');
  await h.noDialog();
  await h.go('tls');
  await page.locator('#panel-tls').getByRole('button', { name: h.T('tls.upload'), exact: true }).first().click();
  await h.dialog().waitFor();
  note('certificate upload', await overflowing(page, 'dialog'));
  if (!(await actionsInView(page))) note('certificate upload actions', ['Upload and Cancel out of view']);
  await page.keyboard.press('Escape');
  await h.noDialog();
  ctx.step('dialogs');

  // Every list of the panel that offers a vhost offers all of them (the cache page's scope and
  // invalidation lists fill from its answer).
  await h.go('cache');
  await page.waitForFunction((id) => Array.from(document.querySelectorAll('select option')).some((o) => o.value === id),
    ctx.args.vhosts[0], { timeout: 15000 }).catch(() => {});
  ctx.result.vhostLists = await page.evaluate((ids) => Array.from(document.querySelectorAll('select'))
    .filter((select) => Array.from(select.options).some((o) => ids.includes(o.value)))
    .map((select) => [select.closest('.field') ? select.closest('.field').querySelector('label').textContent : select.id,
      Array.from(select.options).map((o) => o.value).filter((value) => ids.includes(value))]), ctx.args.vhosts);
  ctx.result.found = found;
};
"""

PANELS = ["overview", "vhosts", "docker-vhosts", "redirects", "notfound", "streams", "acl-profiles", "tls", "cache",
          "transform", "logging", "settings"]
TABS = ["listeners", "docker-agents", "response", "cache", "transform", "headers", "forwarding", "pages", "prometheus",
        "administration", "tls-policy", "manual-config", "security"]


def rich_document(proxy_port, stream_port, backend_port):
    """One host of every kind, the vhost with long values where a layout would break."""
    site = {
        "id": "demo", "frontend": {"hosts": ["demo.test", "a-rather-long-host-name.example-domain.test"],
                                   "listener_ids": ["public"]},
        "backends": [{"id": "origin", "url": f"http://127.0.0.1:{backend_port}", "allow_private": True},
                     {"id": "spare", "url": "http://a-rather-long-backend-host-name.internal.example.test:8080",
                      "enabled": False}],
        "load_balancing": {"health_check": {"mode": "off"}},
        "routes": [{"id": "api", "path_prefix": "/api", "headers": {"request": [{"op": "set", "name": "x-a", "value": "b"}]}}],
        "headers": {"response": [{"op": "remove", "name": "x-powered-by"}]},
    }
    return {
        "listeners": listener(proxy_port),
        "vhosts": [site, vhost("shop", "shop.test", f"http://127.0.0.1:{backend_port}")],
        "redirects": [{"id": "go", "frontend": {"hosts": ["go.test"], "listener_ids": ["public"]},
                       "rules": [{"target": "https://example.org/landing"}]}],
        "not_found_hosts": [{"id": "gone", "frontend": {"hosts": ["gone.test"], "listener_ids": ["public"]}}],
        "streams": [{"id": "relay", "listen": f"127.0.0.1:{stream_port}", "upstream": f"127.0.0.1:{backend_port}"}],
        "acl_profiles": [{"id": "office", "name": "Office", "acl": {"default": "deny", "rules": [{"network": "10.0.0.0/8", "action": "allow"}]}}],
    }


@pytest.mark.parametrize("width, height, language", [
    (1024, 768, "en_US"), (1024, 768, "pl_pl"), (1280, 800, "en_US"), (1280, 800, "pl_pl"),
    (1920, 1080, "en_US"), (1920, 1080, "pl_pl"),
])
def test_every_view_and_editor_fits_its_window(serve, seed_data_dir, browser, width, height, language):
    proxy_port = free_port()
    server = serve(data_dir=seed_data_dir(rich_document(proxy_port, free_port(), free_port())), proxy_port=proxy_port)
    Admin(server)
    # Entries for the log view, each with the reason its backend could not be reached.
    for path in ("/", "/a/rather/long/path/that/fills/the/request/column?and=a&query=string"):
        assert httpx.get(server.proxy(path), headers={"host": "demo.test"}, timeout=20).status_code >= 500
    result = drive(browser, server, LAYOUT, language=language, viewport={"width": width, "height": height},
                   panels=PANELS, tabs=TABS, vhosts=["demo", "shop"])
    assert result["found"] == {}
    assert result["idHeights"] == [1, 1]
    assert result["brokenNumbers"] == []
    assert result["logScroll"] in ("auto", "scroll")
    assert result["logColumnsOutOfView"] == []
    # The cache page's scope and invalidation lists, and any other list offering vhosts.
    assert len(result["vhostLists"]) >= 2
    assert [values for _, values in result["vhostLists"]] == [["demo", "shop"]] * len(result["vhostLists"])
    for mode in ("add", "edit"):
        assert result["vhost fields inside " + mode] is True
        # The editor uses the room the window gives, up to a readable width.
        assert min(width - 40, 1000) <= result["vhost dialog width " + mode] <= 1216 + 1
