// A real OpenID Connect provider (npm oidc-provider) on 127.0.0.1 for the sign-in's end-to-end
// test: mounted under /oidc, one public native client with PKCE and the refresh grant,
// resource indicators for the API and sync resources, ES256 identity tokens, and the
// provider's own development login and consent pages. Prints "port <n> pid <pid>" when it
// listens; counts token and key-set requests at /count and /jwks-count; /rotate replaces the
// signing key (a new kid) and with it the published key set.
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
const newKey = async (kid) => {
  const { privateKey } = await generateKeyPair('ES256', { extractable: true });
  return { ...(await exportJWK(privateKey)), kid, alg: 'ES256', use: 'sig' };
};

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const issuer = `http://127.0.0.1:${port}/oidc`;
  const makeProvider = (jwk) => new Provider(issuer, {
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
  let generation = 1;
  let callback;
  const start = async () => {
    const provider = makeProvider(await newKey(`k${generation}`));
    provider.on('server_error', (ctx, err) => console.error('server_error', err));
    callback = provider.callback();
  };
  let tokenRequests = 0;
  let jwksRequests = 0;
  server.on('request', async (req, res) => {
    if (req.url === '/count' || req.url === '/jwks-count') {
      res.end(String(req.url === '/count' ? tokenRequests : jwksRequests));
      return;
    }
    if (req.url === '/rotate') {
      ++generation;
      await start();
      res.end(`k${generation}`);
      return;
    }
    if (req.url.startsWith('/oidc/jwks')) ++jwksRequests;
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
  start().then(() => process.stdout.write(`port ${port} pid ${process.pid}\n`));
});
