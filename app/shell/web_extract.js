// The web import's extraction script, run in the hidden extraction view before the isolated copy
// of a fetched page is parsed. extractMain is pure: it picks the page's main content, turns its
// formulas into TeX between dollar signs and its first ten pictures into placeholders, and
// returns {text, images, title}. The end guard at the bottom runs only inside the program's extraction
// view and reports once; in any other DOM it only exposes extractMain as __kvWebExtractMain.
// It makes no request of its own: picture addresses are reported, the program downloads them.
(() => {
  'use strict';

  const NOISE_TAGS = ['nav', 'header', 'footer', 'aside', 'script', 'style', 'noscript', 'form',
    'button'];
  const MAIN_SELECTORS = ['article', 'main', '[role="main"]', '.content', '#content'];
  const SETTLE_MS = 600;
  // The program downloads the first ten pictures of a page and no more, so only those are named
  // and replaced: a page of a hundred thousand pictures costs what one of ten does. A picture
  // past the tenth is left as it is and, having no text, leaves nothing in the result.
  const IMAGE_LIMIT = 10;

  // The page's elements shadow members of the document and of forms by their name or id
  // (<img name="title">, <form name="querySelectorAll">, <input name="textContent">), so no
  // member is looked up on a node: each is taken from its interface's prototype, as it was when
  // the script started.
  function member(proto, name) {
    for (let p = proto; p; p = Object.getPrototypeOf(p)) {
      const d = Object.getOwnPropertyDescriptor(p, name);
      if (d) return d;
    }
    throw new TypeError('no member ' + name);
  }
  const getter = (proto, name) => {
    const get = member(proto, name).get;
    return (node) => get.call(node);
  };
  const method = (proto, name) => {
    const fn = member(proto, name).value;
    return (node, ...args) => fn.apply(node, args);
  };
  const nodeTypeOf = getter(Node.prototype, 'nodeType');
  const textContentOf = getter(Node.prototype, 'textContent');
  const parentOf = getter(Node.prototype, 'parentNode');
  const ownerOf = getter(Node.prototype, 'ownerDocument');
  const baseUriOf = getter(Node.prototype, 'baseURI');
  const cloneNode = method(Node.prototype, 'cloneNode');
  const replaceChild = method(Node.prototype, 'replaceChild');
  const removeChild = method(Node.prototype, 'removeChild');
  const bodyOf = getter(Document.prototype, 'body');
  const documentElementOf = getter(Document.prototype, 'documentElement');
  const titleOf = getter(Document.prototype, 'title');
  const readyStateOf = getter(Document.prototype, 'readyState');
  const createTextNode = method(Document.prototype, 'createTextNode');
  const importNode = method(Document.prototype, 'importNode');
  const implementationOf = getter(Document.prototype, 'implementation');
  const createHTMLDocument = method(DOMImplementation.prototype, 'createHTMLDocument');
  const addEventListener = method(EventTarget.prototype, 'addEventListener');
  const tagNameOf = getter(Element.prototype, 'tagName');
  const getAttribute = method(Element.prototype, 'getAttribute');
  const childrenOf = getter(Element.prototype, 'children');
  // The selector queries of a document (node type 9), a fragment (11) and an element (1).
  const QUERIES = new Map([[9, Document], [11, DocumentFragment], [1, Element]].map(
    ([type, iface]) => [type, {
      one: method(iface.prototype, 'querySelector'),
      all: method(iface.prototype, 'querySelectorAll'),
    }]));
  const queries = (root) => QUERIES.get(nodeTypeOf(root)) || QUERIES.get(1);
  const queryOne = (root, selector) => queries(root).one(root, selector);
  const queryAll = (root, selector) => Array.from(queries(root).all(root, selector));

  const trimmedText = (node) => (node ? textContentOf(node) || '' : '').trim();

  // Characters of text per character of link text, so menus and link lists score low.
  function textDensity(el) {
    const length = trimmedText(el).length;
    if (length === 0) return 0;
    let links = 0;
    for (const a of queryAll(el, 'a')) links += trimmedText(a).length;
    return length / (1 + links);
  }

  function pickMainContainer(doc) {
    for (const selector of MAIN_SELECTORS) {
      const el = queryOne(doc, selector);
      if (el && trimmedText(el) !== '') return el;
    }
    const body = bodyOf(doc);
    if (!body) return documentElementOf(doc) || doc;
    let best = null;
    let bestScore = -1;
    for (const child of Array.from(childrenOf(body))) {
      if (NOISE_TAGS.includes(tagNameOf(child).toLowerCase())) continue;
      const score = textDensity(child);
      if (score > bestScore) {
        best = child;
        bestScore = score;
      }
    }
    return best || body;
  }

  function removeNode(el) {
    const parent = parentOf(el);
    if (parent) removeChild(parent, el);
  }

  function stripNoise(root) {
    for (const el of queryAll(root, NOISE_TAGS.join(','))) removeNode(el);
  }

  function replaceWithText(el, text) {
    const parent = parentOf(el);
    if (parent) replaceChild(parent, createTextNode(ownerOf(el), text), el);
  }

  function replaceWithTex(el, tex) {
    if (tex) replaceWithText(el, '$' + tex + '$');
  }

  const isTexScript = (el) => (getAttribute(el, 'type') || '').toLowerCase().startsWith('math/tex');

  function texAnnotation(el) {
    for (const a of queryAll(el, 'annotation')) {
      if (getAttribute(a, 'encoding') === 'application/x-tex') return trimmedText(a);
    }
    return '';
  }

  function extractMathTexScripts(root) {
    for (const s of queryAll(root, 'script')) {
      if (isTexScript(s)) replaceWithTex(s, trimmedText(s));
    }
  }

  function extractKatexAnnotations(root) {
    for (const el of queryAll(root, '.katex')) replaceWithTex(el, texAnnotation(el));
  }

  function extractMathJaxV3(root) {
    for (const el of queryAll(root, 'mjx-container')) {
      let tex = texAnnotation(el);
      if (!tex) {
        const script = queryAll(el, 'script').find(isTexScript);
        if (script) tex = trimmedText(script);
      }
      replaceWithTex(el, tex);
    }
  }

  // The last piece of the address's path when it looks like a file name, else image-<seq>.png.
  function filenameFromUrl(url, seq) {
    let rest = url;
    const q = rest.indexOf('?');
    if (q >= 0) rest = rest.slice(0, q);
    const h = rest.indexOf('#');
    if (h >= 0) rest = rest.slice(0, h);
    const pieces = rest.split(/[/\\]/);
    const last = pieces[pieces.length - 1];
    if (last.includes('.') && !last.startsWith('.')) return last;
    return 'image-' + seq + '.png';
  }

  // The first IMAGE_LIMIT pictures with an address become placeholders and entries; a picture
  // without a usable address is dropped before them.
  function collectImages(root, doc, sourceUrl) {
    const images = [];
    const base = sourceUrl || baseUriOf(doc);
    const all = queries(root).all(root, 'img');
    for (let i = 0; i < all.length && images.length < IMAGE_LIMIT; i += 1) {
      const img = all[i];
      const src = (getAttribute(img, 'src') || '').trim();
      let url = '';
      if (src) {
        try {
          url = new URL(src, base).href;
        } catch (e) {
          url = '';
        }
      }
      if (!url) {
        removeNode(img);
        continue;
      }
      const filename = filenameFromUrl(url, images.length + 1);
      images.push({ url, filename });
      replaceWithText(img, '[图片: ' + filename + ']');
    }
    return images;
  }

  function normalizeText(raw) {
    const kept = [];
    for (const line of raw.split('\n')) {
      const clean = line.replace(/[ \t\u00a0]+/g, ' ').trim();
      if (clean !== '') {
        kept.push(clean);
      } else if (kept.length > 0 && kept[kept.length - 1] !== '') {
        kept.push('');
      }
    }
    return kept.join('\n').trim();
  }

  // A deep copy of `node` in a document of its own, which has no window: its pictures load
  // nothing and fail nothing, where a copy beside the page would ask for each one again.
  function inertCopy(doc, node) {
    if (nodeTypeOf(node) === 9) return cloneNode(node, true);
    return importNode(createHTMLDocument(implementationOf(doc), ''), node, true);
  }

  function extractMain(doc, sourceUrl) {
    const container = pickMainContainer(doc);
    const clone = inertCopy(doc, container);
    extractMathTexScripts(clone);
    stripNoise(clone);
    extractKatexAnnotations(clone);
    extractMathJaxV3(clone);
    const images = collectImages(clone, doc, sourceUrl);
    const text = normalizeText(textContentOf(clone) || '');
    const title = (titleOf(doc) || '').trim();
    return { text, images, title };
  }

  const internals = typeof window !== 'undefined' ? window.__KOVRIN_INTERNALS__ : undefined;
  if (typeof window !== 'undefined' && internals && typeof internals.invoke === 'function') {
    const meta = internals.metadata && internals.metadata.currentWindow;
    const label = meta && typeof meta.label === 'string' ? meta.label : '';
    const emitResult = (payload) =>
      internals.invoke('plugin:event|emit', { event: 'import-web-result', payload: { label, payload } });
    const runAndReport = () => {
      let result;
      try {
        result = extractMain(window.document, globalThis.__KOVRIN_IMPORT_SOURCE_URL__);
      } catch (e) {
        result = { text: '', images: [], title: '' };
      }
      try {
        emitResult(result);
      } catch (e) {
        // Nothing more to try: the program's wait ends on its own.
      }
    };
    // The page's own scripts never run in this view, so its document is final once parsed. The
    // report waits SETTLE_MS from here, and not past the end of the parse: a page that took
    // longer to parse is read at once, before the failures of its refused pictures (one event
    // each, all queued ahead of any timer; seconds for a hundred thousand) are dispatched.
    const started = Date.now();
    const whenParsed = () => {
      const left = SETTLE_MS - (Date.now() - started);
      if (left <= 0) {
        runAndReport();
      } else {
        setTimeout(runAndReport, left);
      }
    };
    if (readyStateOf(window.document) === 'loading') {
      addEventListener(window.document, 'DOMContentLoaded', whenParsed, { once: true });
    } else {
      whenParsed();
    }
  }
  if (typeof window !== 'undefined' && !internals) window.__kvWebExtractMain = extractMain;
})();
