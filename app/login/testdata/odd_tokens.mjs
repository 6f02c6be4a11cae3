// Identity tokens made by npm jose for the verification table: an ES256 key set and tokens
// that are odd in one way each. Prints one JSON object {"jwks": …, "tokens": {name: token}}.
//
//   node odd_tokens.mjs <node_modules folder> <issuer> <client id> <now, Unix seconds>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, issuer, clientId, nowText] = process.argv.slice(2);
const { SignJWT, exportJWK, generateKeyPair } = await import(
  pathToFileURL(path.join(modules, 'jose/dist/webapi/index.js')).href);
const now = Number(nowText);
const { privateKey, publicKey } = await generateKeyPair('ES256', { extractable: true });
const jwk = { ...(await exportJWK(publicKey)), kid: 'j1', alg: 'ES256' };

const sign = (claims, { alg = 'ES256', key = privateKey } = {}) =>
  new SignJWT({ sub: 'u-jose', ...claims }).setProtectedHeader({ alg, kid: 'j1' }).sign(key);
const base = { iss: issuer, aud: clientId, exp: now + 3600, iat: now };

const tokens = {
  good: await sign(base),
  hs256: await sign(base, { alg: 'HS256', key: new TextEncoder().encode('a shared secret of 32 bytes!!!!!') }),
  expired: await sign({ ...base, exp: now - 86400 }),
  nbf_61: await sign({ ...base, nbf: now + 61 }),
  nbf_59: await sign({ ...base, nbf: now + 59 }),
  aud_list: await sign({ ...base, aud: ['other-client', clientId] }),
  iss_slash: await sign({ ...base, iss: `${issuer}/` }),
};
process.stdout.write(JSON.stringify({ jwks: { keys: [jwk] }, tokens }));
