// Node.js clients against the running server: the built-in fetch (a strict
// response parser) and http.get must both accept every kind of reply the
// server sends and read the right body. Usage: node node_clients.mjs WORKDIR
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const BASE = 'http://127.0.0.1:18123';
const scripts = path.join(process.argv[2], 'scripts');
const data = fs.readFileSync(path.join(scripts, 'data.bin'));
const appJs = fs.readFileSync(path.join(scripts, 'app.js'));

// Both clients give the same shape: status, lower-case headers, body bytes.
async function viaFetch(target, { method = 'GET', headers = {} } = {}) {
  const res = await fetch(BASE + target, {
    method,
    headers,
    redirect: 'manual',
    signal: AbortSignal.timeout(10000),
  });
  const body = Buffer.from(await res.arrayBuffer());
  return { status: res.status, headers: Object.fromEntries(res.headers), body };
}

function viaHttpGet(target, { method = 'GET', headers = {}, setHost = true } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: 18123, path: target, method, headers, setHost, timeout: 10000 },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }),
        );
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end();
  });
}

// A small multipart/byteranges parser: the parts' headers and bodies.
function parseByteranges(contentType, body) {
  const m = /^multipart\/byteranges; boundary=(.+)$/.exec(contentType);
  assert.ok(m, `not multipart/byteranges: ${contentType}`);
  const delimiter = Buffer.from(`--${m[1]}`);
  const parts = [];
  let pos = body.indexOf(delimiter);
  assert.equal(pos, 0, 'body must start with the first delimiter');
  for (;;) {
    pos += delimiter.length;
    if (body.subarray(pos, pos + 2).toString() === '--') {
      assert.equal(body.subarray(pos + 2).toString(), '\r\n', 'closing delimiter ends the body');
      return parts;
    }
    assert.equal(body.subarray(pos, pos + 2).toString(), '\r\n');
    const headEnd = body.indexOf('\r\n\r\n', pos);
    assert.ok(headEnd > 0, 'part head not terminated');
    const headers = {};
    for (const line of body.subarray(pos + 2, headEnd).toString().split('\r\n')) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
    }
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), headEnd + 4);
    assert.ok(next > 0, 'part not followed by a delimiter');
    parts.push({ headers, body: body.subarray(headEnd + 4, next) });
    pos = next + 2;
  }
}

const plainText = 'text/plain; charset=utf-8';
const longName = 'a'.repeat(3000) + '.js';

// Each case: a request and what a client must read from the reply. The
// long-path redirect has a body above the server's 2 KiB buffer, so HTTP/1.1
// gets it chunked; the raw rejection replies have no length and end when the
// server closes the connection.
const cases = [
  {
    name: '200 full body',
    target: '/scripts/data.bin',
    check(r) {
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-length'], String(data.length));
      assert.ok(r.body.equals(data));
    },
  },
  {
    name: '206 single range',
    target: '/scripts/data.bin',
    headers: { Range: 'bytes=100-199' },
    check(r) {
      assert.equal(r.status, 206);
      assert.equal(r.headers['content-range'], `bytes 100-199/${data.length}`);
      assert.ok(r.body.equals(data.subarray(100, 200)));
    },
  },
  {
    name: '206 multipart/byteranges',
    target: '/scripts/app.js',
    headers: { Range: 'bytes=0-4,10-14,-3' },
    check(r) {
      assert.equal(r.status, 206);
      assert.equal(r.headers['content-length'], String(r.body.length));
      const parts = parseByteranges(r.headers['content-type'], r.body);
      const n = appJs.length;
      const want = [
        [0, 4],
        [10, 14],
        [n - 3, n - 1],
      ];
      assert.equal(parts.length, want.length);
      want.forEach(([first, last], i) => {
        assert.equal(parts[i].headers['content-range'], `bytes ${first}-${last}/${n}`);
        assert.equal(parts[i].headers['content-type'], 'text/javascript; charset=utf-8');
        assert.ok(parts[i].body.equals(appJs.subarray(first, last + 1)));
      });
    },
  },
  {
    name: '304 not modified',
    target: '/scripts/app.js',
    headers: { 'If-Modified-Since': fs.statSync(path.join(scripts, 'app.js')).mtime.toUTCString() },
    check(r) {
      assert.equal(r.status, 304);
      assert.equal(r.body.length, 0);
    },
  },
  {
    name: '404 missing script',
    target: '/scripts/missing.js',
    check(r) {
      assert.equal(r.status, 404);
      assert.equal(r.headers['content-type'], plainText);
      assert.equal(r.headers['x-content-type-options'], 'nosniff');
      assert.equal(r.body.toString(), '脚本未找到\n');
    },
  },
  {
    name: '404 outside the script route',
    target: '/index.html',
    check(r) {
      assert.equal(r.status, 404);
      assert.equal(r.body.toString(), '404 page not found\n');
    },
  },
  {
    name: '405 method refused',
    target: '/scripts/app.js',
    method: 'DELETE',
    check(r) {
      assert.equal(r.status, 405);
      assert.equal(r.headers['content-type'], plainText);
      assert.equal(r.body.toString(), '不支持的方法\n');
    },
  },
  {
    name: '416 range not satisfiable',
    target: '/scripts/data.bin',
    headers: { Range: `bytes=${data.length}-` },
    check(r) {
      assert.equal(r.status, 416);
      assert.equal(r.headers['content-range'], `bytes */${data.length}`);
      assert.equal(r.body.toString(), 'invalid range: failed to overlap\n');
    },
  },
  {
    name: '301 redirect',
    target: '/scripts',
    check(r) {
      assert.equal(r.status, 301);
      assert.equal(r.headers.location, '/scripts/');
      assert.equal(r.body.toString(), '<a href="/scripts/">Moved Permanently</a>.\n\n');
    },
  },
  {
    name: 'chunked (long redirect)',
    target: `/scripts//${longName}`,
    check(r) {
      assert.equal(r.status, 301);
      assert.equal(r.headers['transfer-encoding'], 'chunked');
      assert.equal(r.headers['content-length'], undefined);
      assert.equal(r.headers.location, `/scripts/${longName}`);
      assert.equal(
        r.body.toString(),
        `<a href="/scripts/${longName}">Moved Permanently</a>.\n\n`,
      );
    },
  },
  {
    name: 'close-delimited (rejected target)',
    target: '/scripts/%zz',
    check(r) {
      assert.equal(r.status, 400);
      assert.equal(r.headers.connection, 'close');
      assert.equal(r.headers['content-length'], undefined);
      assert.equal(r.headers['transfer-encoding'], undefined);
      assert.equal(r.body.toString(), '400 Bad Request');
    },
  },
];

let failed = 0;
let passed = 0;
async function run(client, c, fn) {
  try {
    c.check(await fn(c.target, c));
    passed++;
    console.log(`  ok: ${client}: ${c.name}`);
  } catch (e) {
    failed++;
    console.log(`  FAILED: ${client}: ${c.name}: ${e.message}`);
  }
}

for (const c of cases) {
  await run('fetch', c, viaFetch);
  await run('http.get', c, viaHttpGet);
}
// http.get can leave out Host, which HTTP/1.1 requires: another raw,
// close-delimited rejection, this one with a reason.
await run(
  'http.get',
  {
    name: 'close-delimited (no Host)',
    target: '/scripts/app.js',
    setHost: false,
    check(r) {
      assert.equal(r.status, 400);
      assert.equal(r.headers['content-length'], undefined);
      assert.equal(r.body.toString(), '400 Bad Request: missing required Host header');
    },
  },
  viaHttpGet,
);

console.log(`  ${passed + failed} checks, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
