// A loopback stand-in for the window shell's page server: it serves a built
// folder, answers unknown paths with the page, and sends the page with the
// shell's content security policy extended by the script's hash.
import { createHash } from "node:crypto";
import { readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, sep } from "node:path";

// The stored policy of the application context; the shell adds script-src.
export const STORED_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src ipc: http://ipc.localhost";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

export function scriptPath(html: string): string {
  const m = html.match(/<script\b[^>]*\bsrc="([^"]+)"/);
  if (!m) throw new Error("the page loads no script");
  return m[1];
}

export function scriptHash(script: Buffer): string {
  return `'sha256-${createHash("sha256").update(script).digest("base64")}'`;
}

export function servedPolicy(dir: string): string {
  const html = readFileSync(join(dir, "index.html"), "utf8");
  const script = readFileSync(join(dir, scriptPath(html)));
  return `${STORED_POLICY}; script-src 'self' ${scriptHash(script)}`;
}

export interface PageServer {
  url: string;
  policy: string;
  close(): Promise<void>;
}

function fileIn(dir: string, urlPath: string): string | null {
  const rel = normalize(decodeURIComponent(urlPath).replace(/^\/+/, ""));
  if (rel === "" || rel === "." || rel.startsWith("..")) return null;
  const full = join(dir, rel);
  if (!full.startsWith(dir + sep)) return null;
  try {
    return statSync(full).isFile() ? full : null;
  } catch {
    return null;
  }
}

export function startServer(dir: string): Promise<PageServer> {
  const policy = servedPolicy(dir);
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://localhost").pathname;
    const file = fileIn(dir, path) ?? join(dir, "index.html");
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as AddressInfo;
      resolve({
        url: `http://127.0.0.1:${port}`,
        policy,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}
