// The bridge between the program's pages and the Claude Code command-line agent: a small HTTP
// service on 127.0.0.1. GET /health answers that it runs; POST /prompt runs `claude -p` with the
// prompt and answers its output.
//
// The agent runs commands as this user, so only the program and its pages may drive it. Host and
// Origin keep out pages of other sites; every request must also carry the program's launch secret
// as a bearer token, which keeps out other local accounts (and any local program the user did not
// hand the secret to): a loopback port is open to every account on the machine. The program hands
// the secret over in the environment (NORVU_LAUNCH_SECRET), never on a command line, which every
// account can read.
import http from 'node:http';
import { spawn } from 'node:child_process';
import { createHash, timingSafeEqual } from 'node:crypto';

const port = Number.parseInt(process.argv[2] ?? '8237', 10);
const allowedOrigins = new Set(['http://localhost:8555', 'http://127.0.0.1:8555']);
const allowedHosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`]);
const maxBody = 1024 * 1024;
const maxOutput = 16 * 1024 * 1024;
const promptTimeoutMs = 10 * 60 * 1000;

const secret = process.env.NORVU_LAUNCH_SECRET ?? '';
// The agent and whatever it runs never see it.
delete process.env.NORVU_LAUNCH_SECRET;
if (!/^[0-9A-Fa-f]{64}$/.test(secret)) {
  console.error('NORVU_LAUNCH_SECRET is missing or malformed: the bridge does not start without it');
  process.exit(1);
}
// Compared as digests of equal length, so neither the content nor the length of a wrong token
// shows in the time the comparison takes.
const secretDigest = createHash('sha256').update(secret).digest();

function authorized(req) {
  const header = req.headers.authorization ?? '';
  const match = /^Bearer +(\S+) *$/i.exec(header);
  const given = createHash('sha256').update(match ? match[1] : '').digest();
  return timingSafeEqual(given, secretDigest) && match !== null;
}

function reply(res, status, value, origin, extra = {}) {
  const headers = { 'Content-Type': 'application/json; charset=utf-8', ...extra };
  if (origin) {
    headers['Access-Control-Allow-Origin'] = origin;
    headers.Vary = 'Origin';
  }
  res.writeHead(status, headers);
  res.end(JSON.stringify(value));
}

// Runs the agent with the prompt after "--", so a prompt that begins with "-" is never read as an
// option, and with its standard input on /dev/null: in print mode it reads its input to the end
// before it starts, and an open pipe never ends.
function runAgent(prompt, done) {
  let child;
  try {
    child = spawn('claude', ['-p', '--', prompt], {
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
  } catch (error) {
    done(error, '', '');
    return;
  }
  const out = [];
  const err = [];
  let size = 0;
  let failure = null;
  let finished = false;
  const end = (error) => {
    if (finished) return;
    finished = true;
    clearTimeout(timer);
    done(error, Buffer.concat(out).toString('utf8'), Buffer.concat(err).toString('utf8'));
  };
  // The agent's own children go with it: it leads a process group of its own.
  const stop = (why) => {
    if (failure === null) failure = new Error(why);
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  };
  const collect = (into) => (chunk) => {
    size += chunk.length;
    if (size > maxOutput) {
      stop(`the agent's output exceeded ${maxOutput} bytes`);
      return;
    }
    into.push(chunk);
  };
  child.stdout.on('data', collect(out));
  child.stderr.on('data', collect(err));
  const timer = setTimeout(() => stop(`the agent did not finish within ${promptTimeoutMs / 1000}s`),
    promptTimeoutMs);
  child.on('error', (error) => end(error));
  child.on('close', (code, signal) => {
    if (failure) return end(failure);
    if (code !== 0) return end(new Error(`the agent ended with ${signal ?? `exit code ${code}`}`));
    end(null);
  });
}

const server = http.createServer((req, res) => {
  const origin = req.headers.origin;
  // A name that resolves here by a trick (DNS rebinding) carries another Host.
  if (!allowedHosts.has(req.headers.host ?? '')) return reply(res, 403, { error: 'host refused' });
  if (origin !== undefined && !allowedOrigins.has(origin)) {
    return reply(res, 403, { error: 'origin refused' });
  }
  // A browser asks before a request with a token and sends no token with the question; the
  // answer runs nothing.
  if (req.method === 'OPTIONS' && origin !== undefined) {
    res.writeHead(204, {
      'Access-Control-Allow-Origin': origin,
      'Access-Control-Allow-Methods': 'GET, POST',
      'Access-Control-Allow-Headers': 'Authorization, Content-Type',
      Vary: 'Origin',
    });
    return res.end();
  }
  if (!authorized(req)) {
    return reply(res, 401, { error: 'launch secret required' }, origin, {
      'WWW-Authenticate': 'Bearer',
    });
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
    runAgent(prompt, (error, stdout, stderr) => {
      if (error) return reply(res, 502, { error: error.message, stderr }, origin);
      reply(res, 200, { output: stdout }, origin);
    });
  });
});

server.listen(port, '127.0.0.1', () => {
  console.log(`Claude Code bridge listening on 127.0.0.1:${port}`);
});
