// The extraction script on fixture pages in jsdom; the formulas are real KaTeX and MathJax 3
// output made here from their TeX. Run by CTest: node --test, with NODE_PATH at ui/node_modules.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const katex = require('katex');

const SCRIPT = fs.readFileSync(path.join(__dirname, 'web_extract.js'), 'utf8');
const PAGE_URL = 'https://example.com/dir/page.html';

function load(html, { internals } = {}) {
  const dom = new JSDOM(html, { runScripts: 'outside-only', url: PAGE_URL });
  if (internals) dom.window.__KOVRIN_INTERNALS__ = internals;
  dom.window.eval(SCRIPT);
  return dom.window;
}

function extract(body, { head = '', sourceUrl = PAGE_URL } = {}) {
  const win = load(`<!doctype html><html><head>${head}</head><body>${body}</body></html>`);
  // Plain objects of this realm, so deepEqual compares values only.
  return JSON.parse(JSON.stringify(win.__kvWebExtractMain(win.document, sourceUrl)));
}

// MathJax 3 (TeX in, CommonHTML out, assistive MathML) on a whole page. With `semantics`, the
// assistive MathML carries the TeX as its annotation, as MathJax's own MathML serialiser writes
// it when its menu asks for it.
function mathjaxPage(body, { semantics }) {
  const { mathjax } = require('mathjax-full/js/mathjax.js');
  const { TeX } = require('mathjax-full/js/input/tex.js');
  const { CHTML } = require('mathjax-full/js/output/chtml.js');
  const { liteAdaptor } = require('mathjax-full/js/adaptors/liteAdaptor.js');
  const { RegisterHTMLHandler } = require('mathjax-full/js/handlers/html.js');
  const { AssistiveMmlHandler } = require('mathjax-full/js/a11y/assistive-mml.js');
  const { MmlVisitor } = require('mathjax-full/js/ui/menu/MmlVisitor.js');
  const adaptor = liteAdaptor();
  const handler = RegisterHTMLHandler(adaptor);
  AssistiveMmlHandler(handler);
  const doc = mathjax.document(`<!doctype html><html><head></head><body>${body}</body></html>`, {
    InputJax: new TeX(),
    OutputJax: new CHTML({ fontURL: 'https://example.com/fonts' }),
  });
  doc.render();
  let html = adaptor.outerHTML(adaptor.root(doc.document));
  mathjax.handlers.unregister(handler);
  if (semantics) {
    const items = Array.from(doc.math);
    assert.equal(items.length, 1);
    const mml = new MmlVisitor().visitTree(items[0].root, items[0], { semantics: true });
    assert.match(mml, /application\/x-tex/);
    html = html.replace(/(<mjx-assistive-mml[^>]*>)[\s\S]*?(<\/mjx-assistive-mml>)/, `$1${mml}$2`);
  }
  assert.match(html, /<mjx-container/);
  return html;
}

test('the main container: the first selector whose first match has text', () => {
  const table = [
    ['<main>主要</main><article>文章</article>', '文章'],
    ['<article>  \n </article><main>主要</main>', '主要'],
    ['<div role="main">角色</div><div class="content">内容</div>', '角色'],
    ['<div class="content">内容</div><div id="content">编号</div>', '内容'],
    ['<article>第一</article><article>第二</article>', '第一'],
    ['<nav>菜单菜单菜单菜单</nav><div>正文</div>', '正文'],
    ['<nav>菜单</nav>正文<footer>页脚</footer>', '正文'],
    ['<div><a>一</a><a>二</a><a>三</a>文</div><div>短文</div>', '短文'],
    ['<div>甲乙</div><div>丙丁</div>', '甲乙'],
    ['<div></div><div></div>', ''],
  ];
  for (const [body, text] of table) assert.equal(extract(body).text, text, body);
});

test('a body-less document falls back to its root element', () => {
  const win = load('<!doctype html><html><head><title> 题 </title></head></html>');
  const doc = win.document;
  doc.documentElement.removeChild(doc.body);
  const r = win.__kvWebExtractMain(doc, PAGE_URL);
  assert.equal(r.text, '题');
  assert.equal(r.title, '题');
});

test('TeX scripts become their TeX; empty ones disappear', () => {
  const r = extract('<article><p>求 <script type="math/tex; mode=display">x^2</script> 与' +
    '<script type="math/tex"> </script><script>var noise = 1;</script>。</p></article>');
  assert.equal(r.text, '求 $x^2$ 与。');
});

test('KaTeX output becomes its TeX once, inline and display', () => {
  const inline = katex.renderToString('a+b');
  const display = katex.renderToString('\\frac{1}{2}', { displayMode: true });
  const r = extract(`<article><p>设 ${inline} 为和，</p><div>${display}</div></article>`);
  // Paragraphs split only by tags run together: the DOM's text joins text nodes as they are.
  assert.equal(r.text, '设 $a+b$ 为和，$\\frac{1}{2}$');
});

test('MathJax 3 output becomes its TeX when it carries it, and stays otherwise', () => {
  const body = '<article><p>求 \\(x^2+1\\) 的最小值</p></article>';
  const withTex = mathjaxPage(body, { semantics: true });
  const win = load(withTex);
  assert.equal(win.__kvWebExtractMain(win.document, PAGE_URL).text, '求 $x^2+1$ 的最小值');
  const plain = mathjaxPage(body, { semantics: false });
  const win2 = load(plain);
  const r = win2.__kvWebExtractMain(win2.document, PAGE_URL);
  assert.ok(!r.text.includes('$'), r.text);
  assert.ok(r.text.startsWith('求 ') && r.text.endsWith(' 的最小值'), r.text);
  assert.equal(win2.document.querySelectorAll('mjx-container').length, 1, 'live page untouched');
});

test('pictures: resolved against the page, named by their path, replaced by placeholders', () => {
  const r = extract(
    '<article><p>一<img src=" img/p1.jpg?x=1#top ">二<img src="/pics/">三' +
      '<img src="noext">四<img src=".hidden">五<img>六<img srcset="a.png 2x">' +
      '<img data-src="lazy.png">七<img src="http://[bad/x.png">八' +
      '<img src="https://cdn.example.org/a/p1.jpg">九<img src="https://h.example/a%20b.png"></p></article>',
    { head: '<base href="https://elsewhere.example/base/">' });
  assert.deepEqual(r.images, [
    { url: 'https://example.com/dir/img/p1.jpg?x=1#top', filename: 'p1.jpg' },
    { url: 'https://example.com/pics/', filename: 'image-2.png' },
    { url: 'https://example.com/dir/noext', filename: 'image-3.png' },
    { url: 'https://example.com/dir/.hidden', filename: 'image-4.png' },
    { url: 'https://cdn.example.org/a/p1.jpg', filename: 'p1.jpg' },
    { url: 'https://h.example/a%20b.png', filename: 'a%20b.png' },
  ]);
  assert.equal(r.text, '一[图片: p1.jpg]二[图片: image-2.png]三[图片: image-3.png]四' +
    '[图片: image-4.png]五六七八[图片: p1.jpg]九[图片: a%20b.png]');
});

test('only the first ten pictures with an address are named and replaced', () => {
  let pictures = '<img>';
  for (let i = 1; i <= 12; i += 1) pictures += `<img src="p${i}.png">图${i}`;
  const r = extract(`<article>${pictures}</article>`);
  assert.deepEqual(r.images.map((i) => i.filename),
    ['p1.png', 'p2.png', 'p3.png', 'p4.png', 'p5.png', 'p6.png', 'p7.png', 'p8.png', 'p9.png',
      'p10.png']);
  let text = '';
  for (let i = 1; i <= 12; i += 1) text += (i <= 10 ? `[图片: p${i}.png]` : '') + `图${i}`;
  assert.equal(r.text, text);
});

// In a browser the document and forms expose their named elements as their own properties,
// before the members of their interfaces (<form name="querySelector"> is document.querySelector);
// jsdom does not, so the test puts them there as the browser would.
test('elements named like members of the document or of a form hide nothing', () => {
  const win = load('<!doctype html><html><head><title> 题目 </title></head><body>' +
    '<form name="querySelector"></form><img name="title"><form name="baseURI"></form>' +
    '<form class="content" id="f"><p>1. 求 <script type="math/tex">x</script></p>' +
    '<input name="textContent"><input name="cloneNode"><input name="parentNode">' +
    '<img src="p.png"></form></body></html>');
  const doc = win.document;
  const named = (name) => doc.querySelector(`[name="${name}"]`);
  const shadows = [
    [doc, ['querySelector', 'title', 'baseURI'].map((n) => [n, named(n)])],
    [doc, ['querySelectorAll', 'body', 'documentElement', 'createTextNode', 'textContent',
      'implementation', 'importNode', 'cloneNode']
      .map((n) => [n, doc.createElement('img')])],
    [doc.getElementById('f'), ['textContent', 'cloneNode', 'parentNode']
      .map((n) => [n, named(n)])],
  ];
  for (const [node, pairs] of shadows) {
    for (const [name, el] of pairs) Object.defineProperty(node, name, { value: el });
  }
  const r = JSON.parse(JSON.stringify(win.__kvWebExtractMain(doc, '')));
  assert.deepEqual(r, {
    text: '1. 求 $x$[图片: p.png]',
    images: [{ url: 'https://example.com/dir/p.png', filename: 'p.png' }],
    title: '题目',
  });
});

test('without a source address pictures resolve against the document base', () => {
  const r = extract('<article>图<img src="a.png"></article>',
    { head: '<base href="https://base.example/x/">', sourceUrl: '' });
  assert.deepEqual(r.images, [{ url: 'https://base.example/x/a.png', filename: 'a.png' }]);
});

test('text: runs of blanks become one, empty lines collapse, ends are trimmed', () => {
  const r = extract('<article>\n\n  第一段\u00a0\u00a0甲 \t乙\r\n\n\n\n第二段\n\n</article>' +
    '<p>相邻</p>');
  assert.equal(r.text, '第一段 甲 乙\n\n第二段');
  assert.equal(extract('<article><p>甲</p><p>乙</p></article>').text, '甲乙');
});

test('the end guard reports once, after the settle time, with the shell-given label', async () => {
  const calls = [];
  const started = Date.now();
  const win = load('<!doctype html><html><head><title> 标题 </title></head>' +
    '<body><article>内容<img src="p.png"></article></body></html>', {
    internals: {
      metadata: { currentWindow: { label: 'import-web-065wzsb800c1s' } },
      invoke: (cmd, args) => calls.push({ cmd, args, at: Date.now() - started }),
    },
  });
  assert.equal(win.__kvWebExtractMain, undefined);
  await new Promise((r) => setTimeout(r, 900));
  assert.equal(calls.length, 1);
  assert.ok(calls[0].at >= 590, `reported after ${calls[0].at} ms`);
  assert.equal(calls[0].cmd, 'plugin:event|emit');
  assert.deepEqual(JSON.parse(JSON.stringify(calls[0].args)), {
    event: 'import-web-result',
    payload: {
      label: 'import-web-065wzsb800c1s',
      payload: {
        text: '内容[图片: p.png]',
        images: [{ url: 'https://example.com/dir/p.png', filename: 'p.png' }],
        title: '标题',
      },
    },
  });
});

// The settle time counts from the script's start; a parse that took longer does not add it
// again, so a page's queued picture failures never come before the report.
test('a page parsed after the settle time is reported as soon as it is parsed', async () => {
  const calls = [];
  const started = Date.now();
  const dom = new JSDOM('<!doctype html><body><article>慢</article></body>',
    { runScripts: 'outside-only', url: PAGE_URL });
  dom.window.__KOVRIN_INTERNALS__ = {
    metadata: { currentWindow: { label: 'import-web-slow' } },
    invoke: (cmd, args) => calls.push({ args, at: Date.now() - started }),
  };
  dom.window.eval(SCRIPT);
  while (Date.now() - started < 800) { /* the parse goes on */ }
  let parsedAt = -1;
  dom.window.document.addEventListener('DOMContentLoaded', () => { parsedAt = Date.now() - started; });
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(calls.length, 1);
  assert.ok(parsedAt >= 800, `parsed after ${parsedAt} ms`);
  assert.ok(calls[0].at <= parsedAt, `reported after ${calls[0].at} ms, parsed after ${parsedAt} ms`);
  assert.equal(calls[0].args.payload.payload.text, '慢');
});

test('an extraction that throws reports the empty payload; no label gives an empty one', async () => {
  const calls = [];
  const dom = new JSDOM('<!doctype html><body><article>x</article></body>',
    { runScripts: 'outside-only', url: PAGE_URL });
  // The script takes its members from the prototypes, so break one there, before it starts.
  dom.window.Document.prototype.querySelector = () => { throw new Error('broken'); };
  dom.window.__KOVRIN_INTERNALS__ = { invoke: (cmd, args) => calls.push(args) };
  dom.window.eval(SCRIPT);
  await new Promise((r) => setTimeout(r, 800));
  assert.equal(calls.length, 1);
  assert.deepEqual(JSON.parse(JSON.stringify(calls[0].payload)),
    { label: '', payload: { text: '', images: [], title: '' } });
});

test('internals without invoke: nothing runs and nothing is exposed', async () => {
  const win = load('<!doctype html><body>x</body>', { internals: { metadata: {} } });
  assert.equal(win.__kvWebExtractMain, undefined);
});
