// Starts the jotpane binary on a free loopback port. Shared by the browser
// tests, the typing benchmark and the screenshot script.
import { spawn } from 'node:child_process';
import net from 'node:net';
import http from 'node:http';

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function answers(url) {
  return new Promise((resolve) => {
    const request = http.get(url, (response) => {
      response.resume();
      resolve(response.statusCode === 200);
    });
    request.on('error', () => resolve(false));
    request.setTimeout(1000, () => {
      request.destroy();
      resolve(false);
    });
  });
}

// Resolves to { url, stop } once "/" answers 200; rejects with the binary's
// standard error if it exits or does not answer within `timeoutMs`.
export async function startServer(binary, timeoutMs = 15000) {
  const port = await freePort();
  const child = spawn(binary, ['-port', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  const spawnError = new Promise((_, reject) => child.on('error', reject));
  const url = `http://127.0.0.1:${port}/`;
  const stop = () => {
    if (exited === null && child.pid !== undefined) {
      try {
        process.kill(child.pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
  };
  process.on('exit', stop);

  const deadline = Date.now() + timeoutMs;
  const ready = (async () => {
    for (;;) {
      if (exited) {
        throw new Error(`${binary} exited (${JSON.stringify(exited)}) before answering; stderr:\n${stderr}`);
      }
      if (await answers(url)) return;
      if (Date.now() > deadline) {
        stop();
        throw new Error(`${binary} did not answer ${url} within ${timeoutMs} ms; stderr:\n${stderr}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  await Promise.race([ready, spawnError]);
  return { url, port, pid: child.pid, stop, stderr: () => stderr };
}
