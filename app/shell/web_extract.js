// The web import's extraction script, run in the hidden extraction view before the isolated copy
// of a fetched page is parsed. extractMain is pure: it picks the page's main content, turns its
// formulas into TeX between dollar signs and its pictures into placeholders, and returns
// {text, images, title}. The end guard at the bottom runs only inside the program's extraction
// view and reports once; in any other DOM it only exposes extractMain as __kvWebExtractMain.
// It makes no request of its own: picture addresses are reported, the program downloads them.
(() => {
  'use strict';

  const NOISE_TAGS = ['nav', 'header', 'footer', 'aside', 'script', 'style', 'noscript', 'form',
    'button'];
  const MAIN_SELECTORS = ['article', 'main', '[role="main"]', '.content', '#content'];
  const SETTLE_MS = 600;

  const trimmedText = (node) => (node && node.textContent ? node.textContent : '').trim();

  // Characters of text per character of link text, so menus and link lists score low.
  function textDensity(el) {
    const length = trimmedText(el).length;
    if (length === 0) return 0;
    let links = 0;
    for (const a of el.querySelectorAll('a')) links += trimmedText(a).length;
    return length / (1 + links);
  }

  function pickMainContainer(doc) {
    for (const selector of MAIN_SELECTORS) {
      const el = doc.querySelector(selector);
      if (el && trimmedText(el) !== '') return el;
    }
    const body = doc.body;
    if (!body) return doc.documentElement || doc;
    let best = null;
    let bestScore = -1;
    for (const child of Array.from(body.children)) {
      if (NOISE_TAGS.includes(child.tagName.toLowerCase())) continue;
      const score = textDensity(child);
      if (score > bestScore) {
        best = child;
        bestScore = score;
      }
    }
    return best || body;
  }

  function stripNoise(root) {
    for (const el of Array.from(root.querySelectorAll(NOISE_TAGS.join(',')))) el.remove();
  }

  function replaceWithTex(el, tex) {
    if (!tex || !el.parentNode) return;
    el.parentNode.replaceChild(el.ownerDocument.createTextNode('$' + tex + '$'), el);
  }

  const isTexScript = (el) => (el.getAttribute('type') || '').toLowerCase().startsWith('math/tex');

  function texAnnotation(el) {
    for (const a of el.querySelectorAll('annotation')) {
      if (a.getAttribute('encoding') === 'application/x-tex') return trimmedText(a);
    }
    return '';
  }

  function extractMathTexScripts(root) {
    for (const s of Array.from(root.querySelectorAll('script'))) {
      if (isTexScript(s)) replaceWithTex(s, trimmedText(s));
    }
  }

  function extractKatexAnnotations(root) {
    for (const el of Array.from(root.querySelectorAll('.katex'))) replaceWithTex(el, texAnnotation(el));
  }

  function extractMathJaxV3(root) {
    for (const el of Array.from(root.querySelectorAll('mjx-container'))) {
      let tex = texAnnotation(el);
      if (!tex) {
        const script = Array.from(el.querySelectorAll('script')).find(isTexScript);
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

  function removeNode(el) {
    if (el.parentNode) el.parentNode.removeChild(el);
  }

  function collectImages(root, doc, sourceUrl) {
    const images = [];
    let seq = 0;
    for (const img of Array.from(root.querySelectorAll('img'))) {
      const src = (img.getAttribute('src') || '').trim();
      if (!src) {
        removeNode(img);
        continue;
      }
      let url;
      try {
        url = new URL(src, sourceUrl || doc.baseURI).href;
      } catch (e) {
        removeNode(img);
        continue;
      }
      seq += 1;
      const filename = filenameFromUrl(url, seq);
      images.push({ url, filename });
      if (img.parentNode) {
        img.parentNode.replaceChild(doc.createTextNode('[图片: ' + filename + ']'), img);
      }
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

  function extractMain(doc, sourceUrl) {
    const container = pickMainContainer(doc);
    const clone = container.cloneNode(true);
    extractMathTexScripts(clone);
    stripNoise(clone);
    extractKatexAnnotations(clone);
    extractMathJaxV3(clone);
    const images = collectImages(clone, doc, sourceUrl);
    const text = normalizeText(clone.textContent || '');
    const title = (doc.title || '').trim();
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
    if (window.document.readyState === 'loading') {
      window.document.addEventListener('DOMContentLoaded', () => setTimeout(runAndReport, SETTLE_MS),
        { once: true });
    } else {
      setTimeout(runAndReport, SETTLE_MS);
    }
  }
  if (typeof window !== 'undefined' && !internals) window.__kvWebExtractMain = extractMain;
})();
