// The object store SDK's own request signer as an oracle: reads a JSON array of vectors
// {secretId, secretKey, keyTime, key, host, token} on standard input and prints one JSON array
// of the Authorization values that COS.getAuthorization gives for a PUT of each.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const COS = require('cos-nodejs-sdk-v5');

let input = '';
process.stdin.on('data', (c) => { input += c; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((v) => COS.getAuthorization({
    SecretId: v.secretId,
    SecretKey: v.secretKey,
    Method: 'put',
    Key: v.key,
    KeyTime: v.keyTime,
    Headers: { host: v.host, 'x-cos-security-token': v.token },
  }));
  process.stdout.write(JSON.stringify(out));
});
