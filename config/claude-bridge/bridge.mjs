// The bridge between the program's pages and the Claude Code command-line agent: a small HTTP
// service on 127.0.0.1. GET /health answers that it runs; POST /prompt runs `claude -p` with the
// prompt and answers its output. Only the engine's pages may use it: a browser page of any other
// site must not be able to drive an agent that can run commands on this machine.
import http from 'node:http';
import { execFile } from 'node:child_process';

const port = Number.parseInt(process.argv[2] ?? '8237', 10);
const allowedOrigins = new Set(['http://localhost:8555', 'http://127.0.0.1:8555']);
const allowedHosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`]);
const maxBody = 1024 * 1024;
const promptTimeoutMs = 10 * 60 * 1000;

function reply(res, status, value, origin) {
  const headers = { 'Content-Type': 'application/json; charset=utf-8' };
  if (origin) {
    headers['Access-Control-Allow-Origin'] = origin;
    headers.Vary = 'Origin';
  }
  res.writeHead(status, headers);
  res.end(JSON.stringify(value));
}

const server = http.createServer((req, res) => {
  const origin = req.headers.origin;
  // A name that resolves here by a trick (DNS rebinding) carries another Host.
  if (!allowedHosts.has(req.headers.host ?? '')) return reply(res, 403, { error: 'host refused' });
  if (origin !== undefined && !allowedOrigins.has(origin)) {
    return reply(res, 403, { error: 'origin refused' });
  }
  if (req.method === 'OPTIONS') {
    res.writeHead(204, {
      'Access-Control-Allow-Origin': origin ?? '',
      'Access-Control-Allow-Methods': 'GET, POST',
      'Access-Control-Allow-Headers': 'Content-Type',
      Vary: 'Origin',
    });
    return res.end();
  }
  if (req.method === 'GET' && req.url === '/health') {
    return reply(res, 200, { status: 'ok', port }, origin);
  }
  if (req.method !== 'POST' || req.url !== '/prompt') return reply(res, 404, { error: 'not found' }, origin);
  if (!(req.headers['content-type'] ?? '').startsWith('application/json')) {
    return reply(res, 415, { error: 'JSON expected' }, origin);
  }
  let body = '';
  let size = 0;
  req.setEncoding('utf8');
  req.on('data', (chunk) => {
    size += Buffer.byteLength(chunk);
    if (size > maxBody) {
      reply(res, 413, { error: 'request too large' }, origin);
      req.destroy();
      return;
    }
    body += chunk;
  });
  req.on('end', () => {
    if (res.writableEnded) return;
    let prompt;
    try {
      prompt = JSON.parse(body).prompt;
    } catch {
      return reply(res, 400, { error: 'malformed JSON' }, origin);
    }
    if (typeof prompt !== 'string' || prompt.length === 0) {
      return reply(res, 400, { error: 'prompt must be a non-empty string' }, origin);
    }
    // An argument vector, never a shell: the prompt is text for the agent, not for a shell.
    execFile('claude', ['-p', prompt], { timeout: promptTimeoutMs, maxBuffer: 16 * 1024 * 1024 },
      (error, stdout, stderr) => {
        if (error) return reply(res, 502, { error: error.message, stderr }, origin);
        reply(res, 200, { output: stdout }, origin);
      });
  });
});

server.listen(port, '127.0.0.1', () => {
  console.log(`Claude Code bridge listening on 127.0.0.1:${port}`);
});
