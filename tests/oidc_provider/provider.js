// An OpenID provider (the `oidc-provider` package) on 127.0.0.1 for the
// server's sign-in tests. It listens on a free port, prints
// "listening <port>" on its first line, and serves discovery and its key set
// as any provider does. Its signing keys are made at start-up: an RSA key
// (kid "rsa1", first in the set) and a P-256 key (kid "ec1").
//
// The tests get ID tokens without a browser from GET /test/id-token, which
// has the provider itself issue one:
//   client    the client id (default "trov"; "trov-es" signs with ES256,
//             "trov-hs" with HS256 and its client secret)
//   sub, email, email_verified ("true"/"false"), preferred_username
//   expires   seconds from now until `exp` (negative: already expired)
// The provider stops when its standard input closes.

import { createServer } from 'node:http';
import { generateKeyPairSync } from 'node:crypto';
import Provider from 'oidc-provider';

const server = createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const issuer = `http://127.0.0.1:${port}`;

function signingKey(type, options, kid, alg) {
  const { privateKey } = generateKeyPairSync(type, options);
  return { ...privateKey.export({ format: 'jwk' }), kid, alg, use: 'sig' };
}

const client = (id, alg) => ({
  client_id: id,
  client_secret: `${id}-secret-that-is-long-enough-for-hmac-sha256-keys`,
  redirect_uris: ['https://client.example/callback'],
  id_token_signed_response_alg: alg,
});

const claims = new Map();
const provider = new Provider(issuer, {
  clients: [client('trov', 'RS256'), client('trov-es', 'ES256'), client('trov-hs', 'HS256')],
  jwks: {
    keys: [
      signingKey('rsa', { modulusLength: 2048 }, 'rsa1', 'RS256'),
      signingKey('ec', { namedCurve: 'P-256' }, 'ec1', 'ES256'),
    ],
  },
  enabledJWA: { idTokenSigningAlgValues: ['RS256', 'ES256', 'HS256'] },
  claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['preferred_username'] },
  findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => claims.get(sub) ?? { sub } }),
});

async function mint(url) {
  const q = url.searchParams;
  const found = await provider.Client.find(q.get('client') ?? 'trov');
  if (!found) throw new Error('no such client');
  const sub = q.get('sub') ?? 'subject-1';
  const available = { sub };
  if (q.has('email')) available.email = q.get('email');
  if (q.has('email_verified')) available.email_verified = q.get('email_verified') === 'true';
  if (q.has('preferred_username')) available.preferred_username = q.get('preferred_username');
  claims.set(sub, available);
  const token = new provider.IdToken(available, { client: found });
  token.scope = 'openid email profile';
  const expires = Number(q.get('expires') ?? '600');
  return token.issue({ use: 'idtoken', expiresAt: Math.floor(Date.now() / 1000) + expires });
}

const handle = provider.callback();
server.on('request', async (req, res) => {
  const url = new URL(req.url, issuer);
  if (url.pathname !== '/test/id-token') return handle(req, res);
  try {
    const jwt = await mint(url);
    res.writeHead(200, { 'content-type': 'text/plain' }).end(jwt);
  } catch (e) {
    res.writeHead(500, { 'content-type': 'text/plain' }).end(String(e && e.stack ? e.stack : e));
  }
});

process.stdout.write(`listening ${port}\n`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
