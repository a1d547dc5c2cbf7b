"""The minifiers against independent parsers, through the zg-minify tool: real files from
Debian's packages and small fixtures of the cases that broke earlier designs.

- JavaScript: acorn's tokens of input and output are equal; node computes the same values with
  the original and the minified lodash and d3.
- CSS: tinycss2 reads the same rules, the spaces that separate selector parts included.
- HTML: html5lib builds the same document apart from the removed comments.
- SVG: lxml's canonical XML without comments is equal.
- JSON: Python reads the same values, number texts and member lists (duplicates) included."""
import json
import os
import pathlib
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def minify_bin():
    path = os.environ.get("ZG_MINIFY_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("ZG_MINIFY_BIN must name the built zg-minify binary")
    return path


def minify(tool, kind, data: bytes):
    done = subprocess.run([tool, kind], input=data, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert len(done.stdout) <= len(data)
    return done.stdout


def existing(*paths, limit=None):
    out = [pathlib.Path(p) for p in paths if pathlib.Path(p).is_file()]
    return out[:limit] if limit else out


def glob(root, pattern, limit):
    root = pathlib.Path(root)
    return sorted(p for p in root.glob(pattern) if p.is_file())[:limit] if root.is_dir() else []


# --- JavaScript -------------------------------------------------------------------------------

JS_FILES = existing(
    "/usr/share/javascript/jquery/jquery.js",
    "/usr/share/javascript/lodash/lodash.js",
    "/usr/share/javascript/d3/d3.js",
    "/usr/share/javascript/bootstrap4/js/bootstrap.bundle.js",
    "/usr/share/javascript/bootstrap5/js/bootstrap.js",
    "/usr/share/javascript/jquery-ui/jquery-ui.js",
    "/usr/share/javascript/underscore/underscore.js",
) + glob("/usr/share/nodejs/acorn/dist", "*.js", 4)

JS_FIXTURES = {
    "template with substitutions": "const t = `a   ${ x   +  `b  ${ y }  c` }   d\n    e`;\nf(  t  );\n",
    "regex with quotes": "const r = /['\"]  +/g;   const s = 'x  y';\n",
    "division then template": "const a = b / 2;   const t = `p  ${ q }  r`;\n",
    "slash line hiding a comment": "let a = b / c; /* open\n   still comment */   d();\n",
    "slash inside substitution": "const t = `x ${ a / b }   y`;   z();\n",
    "line continuation": "const s = a / 'b\\\n   c';   d();\n",
    "automatic semicolons": "let a = 1\nlet b = a\n++b\nreturn_()\n",
    "crlf": "var  a = 1;  \r\n  var b   = 2;\r\n",
}


def js_tokens(path, module=False):
    args = ["node", str(HERE / "minify_js_tokens.js"), str(path)] + (["module"] if module else [])
    done = subprocess.run(args, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout.decode().splitlines()


def check_js(minify_bin, tmp_path, name, data: bytes, module=False):
    out = minify(minify_bin, "js", data)
    original = tmp_path / f"{name}.orig.js"
    minified = tmp_path / f"{name}.min.js"
    original.write_bytes(data)
    minified.write_bytes(out)
    assert js_tokens(minified, module) == js_tokens(original, module)
    return out


@pytest.mark.parametrize("path", JS_FILES, ids=lambda p: p.name)
def test_javascript_files_keep_their_tokens(minify_bin, tmp_path, path):
    out = check_js(minify_bin, tmp_path, path.stem, path.read_bytes())
    assert len(out) < path.stat().st_size


@pytest.mark.parametrize("name", sorted(JS_FIXTURES))
def test_javascript_fixtures_keep_their_tokens(minify_bin, tmp_path, name):
    check_js(minify_bin, tmp_path, "fixture", JS_FIXTURES[name].encode(), module=False)


NODE_VALUES = r"""
const vm = require("vm");
const fs = require("fs");
function load(file) {
  const context = { window: {}, console };
  context.self = context.window; context.global = context;
  vm.createContext(context);
  vm.runInContext(fs.readFileSync(file, "utf8"), context);
  return context;
}
const out = {};
for (const [key, file] of Object.entries(JSON.parse(process.argv[1]))) {
  const c = load(file);
  const _ = c._ || c.window._;
  const d3 = c.d3 || c.window.d3;
  out[key] = {
    lodash: _ ? [_.template("hello <%= user %>!  <% if (n > 1) { %>many<% } %>")({ user: "zg", n: 2 }),
                 _.chunk([1, 2, 3, 4, 5], 2), _.kebabCase("Foo  Bar"), _.escape("<a href='x'>")] : null,
    d3: d3 ? [d3.scale.linear().domain([0, 10]).range([0, 100])(2.5), d3.format(",.2f")(12345.678),
              d3.time.format("%Y-%m-%d")(new Date(Date.UTC(2020, 0, 2, 12)))] : null,
  };
}
process.stdout.write(JSON.stringify(out));
"""


@pytest.mark.parametrize("path", existing("/usr/share/javascript/lodash/lodash.js", "/usr/share/javascript/d3/d3.js"),
                         ids=lambda p: p.name)
def test_javascript_libraries_compute_the_same_values(minify_bin, tmp_path, path):
    minified = tmp_path / path.name
    minified.write_bytes(minify(minify_bin, "js", path.read_bytes()))
    files = json.dumps({"original": str(path), "minified": str(minified)})
    done = subprocess.run(["node", "-e", NODE_VALUES, files], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    values = json.loads(done.stdout)
    assert values["original"] == values["minified"]
    assert values["original"]["lodash"] or values["original"]["d3"]


# --- CSS --------------------------------------------------------------------------------------

CSS_FILES = existing(
    "/usr/share/javascript/bootstrap4/css/bootstrap.css",
    "/usr/share/javascript/bootstrap5/css/bootstrap.css",
    "/usr/share/javascript/sphinxdoc/1.0/basic.css",
) + glob("/usr/share/javascript/jquery-ui/themes/base", "*.css", 8) + glob("/usr/share/javascript/sphinxdoc", "**/*.css", 6)

CSS_FIXTURES = {
    "descendant pseudo class": ".was-validated :valid ~ .valid-feedback { display : block }",
    "escapes": ".a\\:b  :hover, .\\31 23  .x, .c\\  .d { content : 'x  /* y */' }",
    "no-break space in a name": ".a\u00a0b  .c { color : red }",
    "comments as separators": "a/**/b, c /* x */ d { margin : 0  auto }",
    "media": "@media screen and (max-width : 100px) { a > b + c ~ d { e : f } }",
}


def css_tokens(text):
    import tinycss2

    separators = {",", ";", ">", "{", "}"}

    def flatten(nodes, out):
        for node in nodes:
            if node.type == "comment":
                out.append(("ws", None))
            elif node.type == "whitespace":
                out.append(("ws", None))
            elif node.type in ("() block", "[] block", "{} block", "function"):
                opener = {"() block": "(", "[] block": "[", "{} block": "{"}.get(node.type, node.lower_name + "(" if node.type == "function" else "")
                out.append(("open", opener))
                flatten(node.arguments if node.type == "function" else node.content, out)
                out.append(("close", opener))
            else:
                out.append((node.type, node.serialize()))
        return out

    tokens = flatten(tinycss2.parse_component_value_list(text), [])
    # White space that no token needs: runs become one, and none next to a separator, after a
    # colon, inside a block's edges or at either end.
    kept = []
    for i, token in enumerate(tokens):
        if token[0] != "ws":
            kept.append(token)
            continue
        if kept and kept[-1][0] == "ws":
            continue
        kept.append(token)
    result = []
    for i, token in enumerate(kept):
        if token[0] == "ws":
            before = kept[i - 1] if i > 0 else None
            after = kept[i + 1] if i + 1 < len(kept) else None
            if before is None or after is None:
                continue
            if before[0] in ("open", "close") and before[1] == "{" or after[0] in ("open", "close") and after[1] == "{":
                continue
            if before[0] == "literal" and before[1] in separators | {":"}:
                continue
            if after[0] == "literal" and after[1] in separators:
                continue
        result.append(token)
    return result


@pytest.mark.parametrize("path", CSS_FILES, ids=lambda p: p.name)
def test_css_files_keep_their_rules(minify_bin, path):
    pytest.importorskip("tinycss2")
    data = path.read_bytes()
    out = minify(minify_bin, "css", data)
    assert css_tokens(out.decode()) == css_tokens(data.decode())
    assert len(out) < len(data)


@pytest.mark.parametrize("name", sorted(CSS_FIXTURES))
def test_css_fixtures_keep_their_rules(minify_bin, name):
    pytest.importorskip("tinycss2")
    data = CSS_FIXTURES[name].encode()
    out = minify(minify_bin, "css", data)
    assert css_tokens(out.decode()) == css_tokens(data.decode())


def test_css_descendant_space_before_colon_stays(minify_bin):
    assert minify(minify_bin, "css", b".a :hover { x : y }") == b".a :hover{x :y}"


# --- HTML -------------------------------------------------------------------------------------

HTML_FILES = glob("/usr/share/doc/python3-doc/html/library", "*.html", 25) + glob(
    "/usr/share/debian-reference", "*.en.html", 4)

HTML_FIXTURES = {
    "react": '<div id="root"><!--$--><p>Hello<!-- -->, <!-- -->world</p><!--/$--></div><!-- rendered -->',
    "vue": '<div data-server-rendered="true"><!--[--><span>a</span><!--]--><!----></div>',
    "lit": '<my-el><template shadowroot="open"><!--lit-part AbC--><p>x</p><!--/lit-part--></template></my-el>',
    "knockout": '<ul><!-- ko foreach: items --><li data-bind="text: $data"></li><!-- /ko --></ul><!-- note -->',
    "raw text elements": "<title>a <!-- b --></title><textarea><!-- c --></textarea><script>x = '<!-- d -->'</script>"
                         "<style>/* <!-- e --> */</style><noscript><!-- f --></noscript><!-- g -->",
    "comment endings": "a<!-->b<!--->c<!-- d --!>e<!-- f -->g",
    "less-than in text": "<p>3 < 4 et l'autre <!-- x --></p><script><!--\nvar a = 1; //--></script>",
    "self-closing script": "<script src='a.js'/><!-- inside --></script><!-- outside -->",
}


def html_dom(data):
    import html5lib
    from xml.etree import ElementTree

    tree = html5lib.parse(data, treebuilder="etree", namespaceHTMLElements=False)
    comments = []

    def strip(element):
        for child in list(element):
            if child.tag is ElementTree.Comment:
                comments.append(child.text)
                # Keep the text around the comment joined as the parser would without it.
                index = list(element).index(child)
                tail = child.tail or ""
                if index == 0:
                    element.text = (element.text or "") + tail
                else:
                    previous = list(element)[index - 1]
                    previous.tail = (previous.tail or "") + tail
                element.remove(child)
            else:
                strip(child)

    strip(tree)
    return ElementTree.tostring(tree, encoding="unicode"), comments


def check_html(minify_bin, data: bytes):
    out = minify(minify_bin, "html", data)
    dom_in, comments_in = html_dom(data)
    dom_out, comments_out = html_dom(out)
    assert dom_out == dom_in
    remaining = list(comments_in)
    for comment in comments_out:
        assert comment in remaining
        remaining.remove(comment)
    return out, comments_out


@pytest.mark.parametrize("path", HTML_FILES, ids=lambda p: p.name)
def test_html_files_keep_their_document(minify_bin, path):
    pytest.importorskip("html5lib")
    check_html(minify_bin, path.read_bytes())


@pytest.mark.parametrize("name", sorted(HTML_FIXTURES))
def test_html_fixtures_keep_their_document(minify_bin, name):
    pytest.importorskip("html5lib")
    check_html(minify_bin, HTML_FIXTURES[name].encode())


def test_html_keeps_markers_and_drops_prose(minify_bin):
    pytest.importorskip("html5lib")
    _, kept = check_html(minify_bin, HTML_FIXTURES["react"].encode() + HTML_FIXTURES["knockout"].encode())
    assert kept == ["$", " ", " ", "/$", " ko foreach: items ", " /ko "]


# --- SVG --------------------------------------------------------------------------------------

SVG_FILES = glob("/usr/share/icons/Adwaita/scalable", "**/*.svg", 40) + glob("/usr/share/graphviz", "**/*.svg", 10)

SVG_FIXTURES = {
    "cdata": '<svg xmlns="http://www.w3.org/2000/svg"><style><![CDATA[ a { } /* <!-- x --> */ ]]></style>'
             "<!-- c --><g/></svg>",
    "declaration": "<?xml version='1.0' encoding='UTF-8'?>\n<!-- generator -->\n<svg xmlns='http://www.w3.org/2000/svg'>"
                   "\n  <!-- a -->\n  <rect width='1' height='1'/>\n</svg>\n",
}


def svg_c14n(data):
    from lxml import etree

    parser = etree.XMLParser(remove_comments=False, resolve_entities=False, no_network=True)
    root = etree.fromstring(data, parser)
    return etree.tostring(root, method="c14n", with_comments=False)


@pytest.mark.parametrize("path", SVG_FILES, ids=lambda p: p.name)
def test_svg_files_keep_their_document(minify_bin, path):
    pytest.importorskip("lxml")
    data = path.read_bytes()
    assert svg_c14n(minify(minify_bin, "svg", data)) == svg_c14n(data)


@pytest.mark.parametrize("name", sorted(SVG_FIXTURES))
def test_svg_fixtures_keep_their_document(minify_bin, name):
    pytest.importorskip("lxml")
    data = SVG_FIXTURES[name].encode()
    out = minify(minify_bin, "svg", data)
    assert b"<!--" not in out.replace(b"<!-- x -->", b"")
    assert svg_c14n(out) == svg_c14n(data)


# --- JSON -------------------------------------------------------------------------------------

JSON_FILES = glob("/usr/share/iso-codes/json", "*.json", 20)

JSON_FIXTURES = {
    "big integer": '{ "n" : 18446744073709551617 }',
    "duplicates": '{ "a" : 1 , "a" : 2 }',
    "number texts": "[ 1.50 , 1E2 , -0 , 0.1e-7 ]",
    "127 levels": "[" * 127 + " " + "]" * 127,
    "strings": '[ "\\u00e9" , "\\/" , " a  b " ]',
}


def json_read(data):
    return json.loads(data, object_pairs_hook=lambda pairs: ["object", pairs], parse_float=lambda t: ["float", t],
                      parse_int=lambda t: ["int", t], parse_constant=lambda t: ["constant", t])


@pytest.mark.parametrize("path", JSON_FILES, ids=lambda p: p.name)
def test_json_files_read_the_same(minify_bin, path):
    data = path.read_bytes()
    out = minify(minify_bin, "json", data)
    assert json_read(out) == json_read(data)
    assert len(out) < len(data)


@pytest.mark.parametrize("name", sorted(JSON_FIXTURES))
def test_json_fixtures_read_the_same(minify_bin, name):
    data = JSON_FIXTURES[name].encode()
    assert json_read(minify(minify_bin, "json", data)) == json_read(data)


@pytest.mark.parametrize("data", [b"1e400", b"[" * 128 + b"]" * 128, b"[1,]", b'{"a":1} x'])
def test_json_refused_bodies(minify_bin, data):
    done = subprocess.run([minify_bin, "json"], input=data, capture_output=True, timeout=30)
    assert done.returncode == 1
    assert b"parse JSON" in done.stderr
