// The fake synchronisation service and login token endpoint for the sync client's tests: one
// process on 127.0.0.1, state in memory, the protocol spoken from the server side, and a
// control API under /__fake/ that tests use to seed, play another device and read back what
// was sent. Prints "port <n> pid <pid>" once it listens. See README.md.
//
//   node server.mjs
import http from 'node:http';
import crypto from 'node:crypto';

const fresh = () => ({
  users: {},            // refresh token -> user
  refreshTokens: {},    // refresh token -> { user, resource allowed }
  accessTokens: {},     // access token -> user
  libraries: {},        // library id -> { owner, name, rev, orgId, subjectId, questions, history, media }
  organizations: {},    // user -> [organisation records]
  requests: [],         // every request but the control API's
  credentials: {},      // tmpSecretId -> issued storage credentials and their library
  objects: {},          // object key -> { bytes: Buffer, contentType }
  tokenRequests: 0,
  knobs: {
    syncResource: 'https://sync.test',
    rotate: false,      // the refresh grant returns a new refresh token and retires the old
    rotateEmpty: false, // the refresh grant returns an empty refresh token
    tokenDelayMs: 0,
    minClient: '0.0.0', // X-Kovrin-Client below this gets 426
    changesPageSize: 100,
    changesCursors: [],         // cursors the next change pages carry in place of their own, one per page, each with hasMore true
    manifestPageSize: 100,
    manifestCursor: 'page_end', // or 'header'
    holdMs: 0,                  // every /api/sync/ reply is held back this long
    holdOps: [],                // replies of these ops ('push', …) wait for the control call 'release' (at most 60 s)
    stsLifetimeSec: 1800,       // storage credentials expire this long after they are issued
    stsExpiredTime: null,       // or a fixed expiry (Unix seconds) for the next credentials
    stsToken: null,             // or a fixed security token for the next credentials
    bucket: 'kovrin-media-1250000000',
    region: 'ap-shanghai',
    cosDomain: 'cos.fake.test', // the object store answers for host names under this domain
    cosHost: '{bucket}.{region}.cos.fake.test', // a bucket's host name ({bucket}, {region})
    objectBase: null,
    failManifestAfter: null,
    objectDelayMs: 0,           // every download address answers this much later
    refsRejected: 0,            // every media/refs reply reports this many rejected
    refsDeferred: 0,            // and this many deferred    // media manifest requests after this many answer 500           // scheme and authority of the download addresses (null: as asked)
    failCalls: {},              // op ('push', 'bundle', 'delete', 'manifest') -> call numbers (from 1) that answer 500
    pushDropRows: 0,            // push replies leave out this many of their last rows (the writes still happen)
  },
  calls: {},                    // op -> calls received
  heldCalls: {},                // op -> the call number whose reply waits for 'release' (control 'hold-call')
  counter: 0,
});
let state = fresh();
// The replies waiting for 'release' (holdOps), each a function that lets its reply go.
let held = [];
const holdForRelease = () => new Promise((resolve) => {
  const timer = setTimeout(() => { held = held.filter((h) => h !== go); resolve(); }, 60000);
  const go = () => { clearTimeout(timer); resolve(); };
  held.push(go);
});

const sha256 = (s) => crypto.createHash('sha256').update(s, 'utf8').digest('hex');
// The client's text hash: CR LF, then lone CR, made LF.
const textHash = (s) => sha256(s.replace(/\r\n/g, '\n').replace(/\r/g, '\n'));
const next = (p) => `${p}${++state.counter}`;

const send = (res, status, body, headers = {}) => {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(text);
};
const data = (res, value) => send(res, 200, { data: value });

const readBody = (req) => new Promise((resolve) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => resolve(Buffer.concat(chunks)));
});

// The object store's request signature (HMAC-SHA1 over the method, the path, and the signed
// headers host and x-cos-security-token), recomputed from the issued secret key.
const hmacSha1Hex = (key, msg) => crypto.createHmac('sha1', key).update(msg).digest('hex');
const cosEncode = (s) => Array.from(Buffer.from(s, 'utf8'))
  .map((b) => (/[A-Za-z0-9\-._~]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`))
  .join('');
const cosSignature = (secretKey, keyTime, host, path, token) => {
  const signKey = hmacSha1Hex(secretKey, keyTime);
  const headerString = `host=${cosEncode(host)}&x-cos-security-token=${cosEncode(token)}`;
  const requestText = `put\n${path}\n\n${headerString}\n`;
  const toSign = `sha1\n${keyTime}\n${crypto.createHash('sha1').update(requestText, 'utf8').digest('hex')}\n`;
  return hmacSha1Hex(signKey, toSign);
};
const cosError = (res, status, code, message) => {
  res.writeHead(status, { 'content-type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>\n`);
};
const objectHost = (bucket, region) => state.knobs.cosHost.replace('{bucket}', bucket).replace('{region}', region);
// The host name of a Host header, without its port.
const hostName = (h) => (h || '').replace(/:\d+$/, '');

// PUT /<key> on the bucket's host: checks the signature exactly, the credentials' expiry, the
// key's place under the library's template and that the key's hash names the body's bytes.
const objectStore = (req, res, url, bytes) => {
  const host = req.headers.host;
  if (req.method === 'GET') {
    const key = decodeURIComponent(url.pathname.slice(1));
    const o = state.objects[key];
    if (!o) return cosError(res, 404, 'NoSuchKey', 'no such key');
    res.writeHead(200, { 'content-type': o.contentType, 'content-length': o.bytes.length });
    return res.end(o.bytes);
  }
  if (req.method !== 'PUT') return cosError(res, 405, 'MethodNotAllowed', 'only PUT and GET');
  const auth = Object.fromEntries((req.headers.authorization || '').split('&').map((p) => {
    const i = p.indexOf('='); return i < 0 ? [p, ''] : [p.slice(0, i), p.slice(i + 1)];
  }));
  if (auth['q-sign-algorithm'] !== 'sha1') return cosError(res, 403, 'AccessDenied', 'q-sign-algorithm must be sha1');
  const cred = state.credentials[auth['q-ak']];
  if (!cred) return cosError(res, 403, 'InvalidAccessKeyId', 'unknown q-ak');
  if (objectHost(cred.bucket, cred.region) !== hostName(host)) return cosError(res, 403, 'AccessDenied', 'host is not the credentials\' bucket');
  const token = req.headers['x-cos-security-token'];
  if (token !== cred.token) return cosError(res, 403, 'InvalidToken', 'x-cos-security-token does not match');
  const keyTime = auth['q-key-time'] || '';
  const [start, end] = keyTime.split(';');
  if (auth['q-sign-time'] !== keyTime || !/^\d+$/.test(start || '') || end !== String(cred.expiredTime)) {
    return cosError(res, 403, 'AccessDenied', 'q-sign-time and q-key-time must both be start;expiredTime');
  }
  if (auth['q-header-list'] !== 'host;x-cos-security-token' || auth['q-url-param-list'] !== '') {
    return cosError(res, 403, 'AccessDenied', 'signed header list must be host;x-cos-security-token, no parameters');
  }
  const now = Math.floor(Date.now() / 1000);
  if (now >= cred.expiredTime) return cosError(res, 403, 'ExpiredToken', 'the credentials have expired');
  if (Number(start) > now) return cosError(res, 403, 'RequestTimeTooSkewed', 'sign time starts in the future');
  // The signed path is the key unchanged; Node hands over the target as sent.
  const path = req.url.split('?')[0];
  const expected = cosSignature(cred.tmpSecretKey, keyTime, host, path, token);
  if (auth['q-signature'] !== expected) return cosError(res, 403, 'SignatureDoesNotMatch', 'the request signature does not match');
  const key = path.slice(1);
  const template = `media/${cred.libraryId}/`;
  if (!key.startsWith(template)) return cosError(res, 403, 'AccessDenied', `key outside ${template}`);
  const hash = key.slice(template.length).split('.')[0];
  const actual = crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 12);
  if (hash !== actual) return cosError(res, 400, 'BadDigest', `body hash ${actual} is not the key's ${hash}`);
  state.objects[key] = { bytes, contentType: req.headers['content-type'] || 'application/octet-stream' };
  res.writeHead(200, { etag: `"${crypto.createHash('md5').update(bytes).digest('hex')}"` });
  return res.end();
};

const versionBelow = (v, min) => {
  const a = v.split('.').map(Number); const b = min.split('.').map(Number);
  for (let i = 0; i < 3; i++) { if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) < (b[i] || 0); }
  return false;
};

// What the fake keeps beside a library's JSON state so that no write or page scans the whole
// library: its live questions by local id, its change feed (one entry per question, at the
// question's latest revision, in revision order) and the manifest's order of live questions.
// Kept outside the library's own object, so that /__fake/state shows what it always showed.
const indexes = new WeakMap();
const indexOf = (lib) => {
  let ix = indexes.get(lib);
  if (ix) return ix;
  ix = { live: new Map(), feed: [], feedAt: new Map(), dead: 0, manifest: null };
  for (const q of Object.values(lib.questions)) if (!q.deleted && !ix.live.has(q.localQid)) ix.live.set(q.localQid, q);
  for (const q of Object.values(lib.questions).sort((a, b) => a.rev - b.rev)) {
    ix.feedAt.set(q.questionId, ix.feed.length);
    ix.feed.push({ rev: q.rev, questionId: q.questionId, live: true });
  }
  indexes.set(lib, ix);
  return ix;
};
// The question's change moves to the end of the feed at its new revision; the slot it held is
// dropped, and the feed is compacted once the dropped slots outnumber the kept ones.
const moveToFeedEnd = (lib, q) => {
  const ix = indexOf(lib);
  const at = ix.feedAt.get(q.questionId);
  if (at !== undefined) { ix.feed[at].live = false; ix.dead += 1; }
  ix.feedAt.set(q.questionId, ix.feed.length);
  ix.feed.push({ rev: q.rev, questionId: q.questionId, live: true });
  if (ix.dead > 1024 && ix.dead > ix.feed.length / 2) {
    ix.feed = ix.feed.filter((e) => e.live);
    ix.feedAt = new Map(ix.feed.map((e, i) => [e.questionId, i]));
    ix.dead = 0;
  }
  ix.manifest = null;
};
const liveQuestion = (lib, localQid) => indexOf(lib).live.get(localQid);

// One revision of the library per write.
const writeQuestion = (lib, localQid, sourceTex, meta, deviceId) => {
  lib.rev += 1;
  const ix = indexOf(lib);
  let q = ix.live.get(localQid);
  if (!q) { q = { questionId: next('cq-'), localQid }; lib.questions[q.questionId] = q; ix.live.set(localQid, q); }
  Object.assign(q, { sourceTex, meta, sourceHash: textHash(sourceTex), rev: lib.rev, deleted: false, deviceId });
  lib.history.push({ rev: lib.rev, questionId: q.questionId });
  moveToFeedEnd(lib, q);
  return q;
};
const deleteQuestion = (lib, q, deviceId) => {
  lib.rev += 1;
  Object.assign(q, { deleted: true, rev: lib.rev, deviceId });
  const ix = indexOf(lib);
  if (ix.live.get(q.localQid) === q) ix.live.delete(q.localQid);
  lib.history.push({ rev: lib.rev, questionId: q.questionId });
  moveToFeedEnd(lib, q);
};
// A question another device renamed: found under its new local id from now on, unless a live
// question made before it holds that id already (the older one is found first, as ever).
const created = (q) => Number(q.questionId.slice(3));
const renameQuestion = (lib, q, localQid) => {
  const ix = indexOf(lib);
  if (ix.live.get(q.localQid) === q) ix.live.delete(q.localQid);
  q.localQid = localQid;
  const held = ix.live.get(localQid);
  if (!held || created(held) > created(q)) ix.live.set(localQid, q);
};

// The change feed after (sinceRev, sinceId): each question once, at its latest revision, in
// revision order (a revision holds one question, so the id only orders a position's own
// revision), at most `size` of them, and whether more follow.
const feedPage = (lib, sinceRev, sinceId, size) => {
  const { feed } = indexOf(lib);
  let lo = 0; let hi = feed.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (feed[mid].rev < sinceRev) lo = mid + 1; else hi = mid; }
  while (lo < feed.length && feed[lo].rev === sinceRev && !(feed[lo].questionId > sinceId)) lo += 1;
  const page = [];
  let i = lo;
  for (; i < feed.length && page.length < size; i += 1) if (feed[i].live) page.push(feed[i]);
  while (i < feed.length && !feed[i].live) i += 1;
  return { page, hasMore: i < feed.length };
};
// The live questions ordered by local id, sorted again only after a write.
const manifestOrder = (lib) => {
  const ix = indexOf(lib);
  if (!ix.manifest) {
    ix.manifest = Object.values(lib.questions).filter((q) => !q.deleted)
      .sort((a, b) => (a.localQid < b.localQid ? -1 : 1));
  }
  return ix.manifest;
};

const control = async (req, res, url, body) => {
  const op = url.pathname.slice('/__fake/'.length);
  const args = body ? JSON.parse(body) : {};
  switch (op) {
    case 'reset': state = fresh(); return send(res, 200, {});
    case 'knobs': Object.assign(state.knobs, args); return send(res, 200, state.knobs);
    case 'hold-call': // { op, nth }: the reply of the nth call of op from now on (1: the next) waits for 'release'
      state.heldCalls[args.op] = (state.calls[args.op] || 0) + (args.nth || 1);
      return send(res, 200, { call: state.heldCalls[args.op] });
    case 'release': { // lets every held reply go and holds no more
      const waiting = held.length;
      state.knobs.holdOps = [];
      state.heldCalls = {};
      for (const go of held) go();
      held = [];
      return send(res, 200, { released: waiting });
    }
    case 'seed-user': // { user, refreshToken, organizations }
      state.refreshTokens[args.refreshToken] = { user: args.user };
      state.organizations[args.user] = args.organizations || [];
      return send(res, 200, {});
    case 'seed-library': // { libraryId, owner, name }
      state.libraries[args.libraryId] = { owner: args.owner, name: args.name || '', rev: 0, orgId: null, subjectId: null, questions: {}, history: [], media: { objects: {}, refs: [] } };
      return send(res, 200, {});
    case 'edit': { // another device: { libraryId, localQid, sourceTex } / { ..., rename: newLocalQid[, sourceTex] } / { ..., delete: true }
      const lib = state.libraries[args.libraryId];
      if (!lib) return send(res, 404, { error: 'no library' });
      const q = liveQuestion(lib, args.localQid);
      if (args.delete) { if (q) deleteQuestion(lib, q, 'other-device'); }
      else if (args.rename) { if (q) { renameQuestion(lib, q, args.rename); writeQuestion(lib, args.rename, args.sourceTex ?? q.sourceTex, args.meta ?? q.meta, 'other-device'); } }
      else writeQuestion(lib, args.localQid, args.sourceTex, args.meta || {}, 'other-device');
      return send(res, 200, { rev: lib.rev });
    }
    case 'state': return send(res, 200, { libraries: state.libraries, tokenRequests: state.tokenRequests, refreshTokens: state.refreshTokens });
    case 'requests': return send(res, 200, state.requests);
    case 'reset-requests': state.requests = []; return send(res, 200, {});
    case 'objects': // every stored object: key, size, content type, SHA-256 and the bytes in base64
      return send(res, 200, Object.entries(state.objects).map(([key, o]) => ({
        key, size: o.bytes.length, contentType: o.contentType,
        sha256: crypto.createHash('sha256').update(o.bytes).digest('hex'), base64: o.bytes.toString('base64'),
      })));
    case 'put-object': // { key, base64, contentType }: an object another device uploaded
      state.objects[args.key] = { bytes: Buffer.from(args.base64, 'base64'), contentType: args.contentType || 'application/octet-stream' };
      return send(res, 200, {});
    case 'seed-media-ref': { // { libraryId, ref: MediaRefEntry }: a reference another device registered (in place of one under the same question and file name)
      const lib = state.libraries[args.libraryId];
      if (!lib) return send(res, 404, { error: 'no library' });
      lib.media.refs = lib.media.refs.filter((m) => m.questionId !== args.ref.questionId || m.filename !== args.ref.filename);
      lib.media.refs.push(args.ref);
      lib.media.objects[args.ref.hash] = { size: args.ref.size, mime: args.ref.mime };
      return send(res, 200, {});
    }
    default: return send(res, 404, { error: `unknown control ${op}` });
  }
};

const token = async (req, res, body) => {
  state.tokenRequests += 1;
  const form = new URLSearchParams(body);
  if (state.knobs.tokenDelayMs) await new Promise((r) => setTimeout(r, state.knobs.tokenDelayMs));
  if (form.get('grant_type') !== 'refresh_token') return send(res, 400, { error: 'unsupported_grant_type' });
  const entry = state.refreshTokens[form.get('refresh_token')];
  if (!entry) return send(res, 400, { error: 'invalid_grant', error_description: 'unknown refresh token' });
  if (form.get('resource') !== state.knobs.syncResource) return send(res, 400, { error: 'invalid_target', error_description: 'resource not registered' });
  const access = next('at-');
  state.accessTokens[access] = entry.user;
  const reply = { access_token: access, token_type: 'Bearer', expires_in: 3600 };
  if (state.knobs.rotateEmpty) reply.refresh_token = '';
  else if (state.knobs.rotate) {
    const rotated = next('rt-');
    delete state.refreshTokens[form.get('refresh_token')];
    state.refreshTokens[rotated] = entry;
    reply.refresh_token = rotated;
  }
  return send(res, 200, reply);
};

const sync = async (req, res, url, body) => {
  if (state.knobs.holdMs) await new Promise((r) => setTimeout(r, state.knobs.holdMs));
  const auth = req.headers.authorization || '';
  const user = auth.startsWith('Bearer ') ? state.accessTokens[auth.slice(7)] : undefined;
  if (!user) return send(res, 401, 'unauthorized', { 'content-type': 'text/plain' });
  const client = req.headers['x-kovrin-client'] || '';
  if (!client.startsWith('desktop/') || versionBelow(client.slice(8), state.knobs.minClient)) {
    return send(res, 426, 'client too old', { 'content-type': 'text/plain' });
  }
  const parts = url.pathname.split('/').slice(3); // after /api/sync/
  const json = () => JSON.parse(body);
  if (parts[0] === 'organizations' && req.method === 'GET') return data(res, { organizations: state.organizations[user] || [] });
  if (parts[0] === 'libraries' && req.method === 'POST') {
    const r = json();
    let lib = state.libraries[r.libraryId];
    if (lib && lib.owner !== user) return send(res, 409, 'library belongs to another user', { 'content-type': 'text/plain' });
    if (!lib) lib = state.libraries[r.libraryId] = { owner: user, rev: 0, questions: {}, history: [], media: { objects: {}, refs: [] } };
    Object.assign(lib, { name: r.name, orgId: r.organizationId ?? null, subjectId: r.subjectId ?? null });
    return data(res, { libraryId: r.libraryId, name: r.name, rev: lib.rev, organizationId: lib.orgId, subjectId: lib.subjectId });
  }
  const lib = state.libraries[parts[0]];
  if (!lib) return send(res, 404, 'no such library', { 'content-type': 'text/plain' });
  if (lib.owner !== user) return send(res, 403, 'forbidden', { 'content-type': 'text/plain' });
  const op = parts.slice(1).join('/');
  state.calls[op] = (state.calls[op] || 0) + 1;
  if ((state.knobs.failCalls[op] || []).includes(state.calls[op])) {
    return send(res, 500, `${op} call ${state.calls[op]} failed on purpose`, { 'content-type': 'text/plain' });
  }
  if ((state.knobs.holdOps || []).includes(op) || state.heldCalls[op] === state.calls[op]) {
    await holdForRelease();
  }
  if (op === 'changes' && req.method === 'GET') {
    const sinceRev = Number(url.searchParams.get('sinceRev') || 0);
    const sinceId = url.searchParams.get('sinceId') ?? '';
    const { page, hasMore } = feedPage(lib, sinceRev, sinceId, state.knobs.changesPageSize);
    const changes = page.map((h) => {
      const q = lib.questions[h.questionId];
      return { questionId: q.questionId, localQid: q.localQid, deleted: q.deleted, rev: h.rev, sourceTex: q.deleted ? null : q.sourceTex, meta: q.meta ?? null, sourceHash: q.deleted ? null : q.sourceHash };
    });
    const last = page[page.length - 1];
    const scripted = (state.knobs.changesCursors || []).shift();
    if (scripted) return data(res, { libraryRev: lib.rev, changes, hasMore: true, nextCursor: scripted });
    return data(res, { libraryRev: lib.rev, changes, hasMore, nextCursor: last ? { sinceRev: last.rev, sinceId: last.questionId } : null });
  }
  if (op === 'manifest' && req.method === 'GET') {
    const live = manifestOrder(lib);
    const cursor = url.searchParams.get('cursor');
    let from = 0;
    if (cursor !== null) {
      let hi = live.length;
      while (from < hi) { const mid = (from + hi) >> 1; if (live[mid].localQid > cursor) hi = mid; else from = mid + 1; }
    }
    const page = live.slice(from, from + state.knobs.manifestPageSize);
    const more = live.length - from > page.length ? page[page.length - 1].localQid : null;
    const lines = page.map((q) => JSON.stringify({ localQid: q.localQid, sourceHash: q.sourceHash, rev: q.rev }));
    const headers = { 'content-type': 'application/x-ndjson' };
    if (state.knobs.manifestCursor === 'page_end') lines.push(JSON.stringify({ type: 'page_end', nextCursor: more }));
    else if (more !== null) headers['x-sync-next-cursor'] = encodeURIComponent(more);
    res.writeHead(200, headers);
    return res.end(lines.map((l) => `${l}\n`).join(''));
  }
  if ((op === 'push' || op === 'bundle') && req.method === 'POST') {
    const r = json();
    const results = r.questions.map((q) => {
      const stored = writeQuestion(lib, q.localQid, q.sourceTex, q.meta, r.deviceId);
      return { localQid: stored.localQid, questionId: stored.questionId, rev: stored.rev, sourceHash: stored.sourceHash };
    });
    const shown = op === 'push' ? results.slice(0, Math.max(0, results.length - state.knobs.pushDropRows)) : results;
    return op === 'push' ? data(res, { results: shown, rev: lib.rev }) : data(res, { rev: lib.rev, accepted: results.length });
  }
  if (op === 'delete' && req.method === 'POST') {
    const r = json();
    const results = [];
    for (const id of r.localQids) {
      const q = liveQuestion(lib, id);
      if (q) { deleteQuestion(lib, q, r.deviceId); results.push({ localQid: id, questionId: q.questionId, rev: q.rev }); }
    }
    return data(res, { results, rev: lib.rev });
  }
  if (op === 'media/sts' && req.method === 'GET') {
    const k = state.knobs;
    const cred = {
      tmpSecretId: next('AKIDfake'),
      tmpSecretKey: crypto.randomBytes(20).toString('hex'),
      token: k.stsToken ?? `${next('sts-')}/${crypto.randomBytes(6).toString('hex')} x`,
      expiredTime: k.stsExpiredTime ?? Math.floor(Date.now() / 1000) + k.stsLifetimeSec,
      bucket: k.bucket,
      region: k.region,
    };
    state.credentials[cred.tmpSecretId] = { ...cred, libraryId: parts[0] };
    return data(res, cred);
  }
  if (op === 'media/exists' && req.method === 'POST') {
    const r = json();
    return data(res, { missing: r.hashes.filter((h) => !lib.media.objects[h]), cosKeyTemplate: `media/${parts[0]}/` });
  }
  if (op === 'media/manifest' && req.method === 'POST') {
    state.manifestRequests = (state.manifestRequests || 0) + 1;
    if (state.knobs.failManifestAfter !== null && state.manifestRequests > state.knobs.failManifestAfter) {
      return send(res, 500, 'manifest unavailable', { 'content-type': 'text/plain' });
    }
    const r = json();
    const asked = new Set(r.questionIds);
    const refs = lib.media.refs.filter((m) => asked.has(m.questionId))
      .map((m) => ({ ...m, url: `${state.knobs.objectBase ?? `http://${req.headers.host}`}/__objects/media/${parts[0]}/${m.hash}${m.ext ? `.${m.ext}` : ''}` }));
    return data(res, { refs });
  }
  if (op === 'media/refs' && req.method === 'POST') {
    const r = json();
    if (r.replaceQuestionIds) {
      const replaced = new Set(r.replaceQuestionIds);
      lib.media.refs = lib.media.refs.filter((m) => !replaced.has(m.questionId));
    }
    let created = 0;
    for (const m of r.refs) {
      if (!lib.media.objects[m.hash]) { lib.media.objects[m.hash] = { size: m.size, mime: m.mime }; created += 1; }
      lib.media.refs.push(m);
    }
    return data(res, { accepted: r.refs.length, objectCreated: created, rejected: state.knobs.refsRejected, deferred: state.knobs.refsDeferred });
  }
  return send(res, 404, 'no such endpoint', { 'content-type': 'text/plain' });
};

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://fake');
  const bytes = await readBody(req);
  const body = bytes.toString('utf8');
  try {
    if (url.pathname.startsWith('/__fake/')) return await control(req, res, url, body);
    const isObjectStore = hostName(req.headers.host).endsWith(`.${state.knobs.cosDomain}`);
    // Uploads are recorded without their bytes (read them back through /__fake/objects).
    state.requests.push({ method: req.method, target: req.url, headers: req.headers, body: isObjectStore ? `<${bytes.length} bytes>` : body });
    if (isObjectStore) return objectStore(req, res, url, bytes);
    // The download address the media manifest lists: the object's bytes, no sync token needed.
    if (url.pathname.startsWith('/__objects/') && req.method === 'GET') {
      if (state.knobs.objectDelayMs) await new Promise((r) => setTimeout(r, state.knobs.objectDelayMs));
      const o = state.objects[decodeURIComponent(url.pathname.slice('/__objects/'.length))];
      if (!o) return send(res, 404, 'no such object', { 'content-type': 'text/plain' });
      res.writeHead(200, { 'content-type': o.contentType, 'content-length': o.bytes.length });
      return res.end(o.bytes);
    }
    if (url.pathname === '/oidc/token' && req.method === 'POST') return await token(req, res, body);
    if (url.pathname.startsWith('/api/sync/')) return await sync(req, res, url, body);
    return send(res, 404, 'not found', { 'content-type': 'text/plain' });
  } catch (e) {
    return send(res, 500, `fake cloud failed: ${e.stack}`, { 'content-type': 'text/plain' });
  }
});
// KOVRIN_FAKE_CLOUD_HOST: where to listen (a test in a network namespace of its own listens on
// every address of it).
server.listen(0, process.env.KOVRIN_FAKE_CLOUD_HOST || '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port} pid ${process.pid}\n`);
});
