// A real OpenID Connect provider (npm oidc-provider) on 127.0.0.1 for the sign-in's end-to-end
// test: mounted under /oidc, one public native client with PKCE and the refresh grant,
// resource indicators for the API and sync resources, ES256 identity tokens, and the
// provider's own development login and consent pages. Prints "port <n> pid <pid>" when it
// listens, and counts token requests at /count.
//
//   node oidc_peer.mjs <node_modules folder> <client id> <api resource> <sync resource>
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = process.argv[2];
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { default: Provider } = await load('oidc-provider/lib/index.js');
const { exportJWK, generateKeyPair } = await load('jose/dist/webapi/index.js');

const [clientId, apiResource, syncResource] = process.argv.slice(3);
const { privateKey } = await generateKeyPair('ES256', { extractable: true });
const jwk = { ...(await exportJWK(privateKey)), kid: 'k1', alg: 'ES256', use: 'sig' };

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const issuer = `http://127.0.0.1:${port}/oidc`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['kovrin://callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      id_token_signed_response_alg: 'ES256',
    }],
    jwks: { keys: [jwk] },
    pkce: { required: () => true },
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: { email: ['email'], profile: ['name', 'picture'] },
    async findAccount(ctx, sub) {
      return { accountId: sub, claims: async () => ({ sub, email: `${sub}@example.test`, name: '测试老师' }) };
    },
    features: {
      devInteractions: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => apiResource,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, resource) => {
          if (resource !== apiResource && resource !== syncResource) throw new Error('unknown resource');
          return { scope: 'openid profile email offline_access', audience: resource, accessTokenFormat: 'jwt', jwt: { sign: { alg: 'ES256' } } };
        },
      },
    },
    rotateRefreshToken: true,
    issueRefreshToken: async (ctx, client, code) => client.grantTypeAllowed('refresh_token'),
  });
  provider.proxy = false;
  provider.on('server_error', (ctx, err) => console.error('server_error', err));
  let tokenRequests = 0;
  const callback = provider.callback();
  server.on('request', (req, res) => {
    if (req.url === '/count') {
      res.end(String(tokenRequests));
      return;
    }
    if (!req.url.startsWith('/oidc')) {
      res.statusCode = 404;
      res.end();
      return;
    }
    if (req.url.startsWith('/oidc/token')) ++tokenRequests;
    req.originalUrl = req.url;
    req.url = req.url.slice('/oidc'.length) || '/';
    callback(req, res);
  });
  process.stdout.write(`port ${port} pid ${process.pid}\n`);
});
