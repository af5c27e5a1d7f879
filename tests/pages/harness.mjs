// Shared set-up for the pages' tests: a small HTTP server for pages/ that sends the HTML pages
// under the application's content security policy (with their script hashes), Chromium through
// playwright-core, and a stand-in command bridge whose answers the test decides.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const PAGES_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'pages');

export const POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
    "font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; " +
    "frame-ancestors 'none'";

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.svg': 'image/svg+xml',
    '.woff2': 'font/woff2',
    '.txt': 'text/plain; charset=utf-8',
};

const sha256 = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

// The text of a page's single inline module script, exactly as it stands between the tags.
export function inlineScript(html) {
    const m = /<script type="module">([\s\S]*?)<\/script>/.exec(html);
    if (!m) throw new Error('no inline module script');
    return m[1];
}

// The policy for one page: script sources extended by the page's hash and that of app.js.
export function policyFor(html) {
    const shared = sha256(readFileSync(join(PAGES_DIR, 'app.js')));
    return POLICY.replace("script-src 'self'",
                          `script-src 'self' ${sha256(inlineScript(html))} ${shared}`);
}

// Serves pages/ on 127.0.0.1 at a random port. `tamper(name, html)` may change a page's text
// after its policy has been computed (to check that a changed script is refused).
export async function startServer({ tamper } = {}) {
    const server = createServer(async (req, res) => {
        let path;
        try {
            path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
        } catch {
            res.writeHead(400).end();
            return;
        }
        const rel = normalize(path === '/' ? 'index.html' : path.slice(1));
        const file = join(PAGES_DIR, rel);
        if (rel.startsWith('..') || !file.startsWith(PAGES_DIR + sep)) {
            res.writeHead(404).end();
            return;
        }
        let body;
        try {
            body = await readFile(file);
        } catch {
            res.writeHead(404).end();
            return;
        }
        const headers = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
                          'cache-control': 'no-store' };
        if (extname(file) === '.html') {
            const html = body.toString('utf8');
            headers['content-security-policy'] = policyFor(html);
            if (tamper) body = Buffer.from(tamper(rel, html));
        }
        res.writeHead(200, headers).end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((resolve) => {
            server.close(resolve);
            server.closeAllConnections();
        }),
    };
}

// The page address encoding of the application: the fragment percent-encode set, "%" and every
// non-ASCII byte, each as "%" and two capital hex digits.
export function encodeFragment(value) {
    let out = '';
    for (const byte of Buffer.from(JSON.stringify(value), 'utf8')) {
        const c = String.fromCharCode(byte);
        out += byte <= 0x20 || byte >= 0x7f || '"<>`%'.includes(c)
            ? `%${byte.toString(16).toUpperCase().padStart(2, '0')}`
            : c;
    }
    return out;
}

// Playwright gives every launch a fresh temporary profile of its own (it refuses --user-data-dir).
export async function launchBrowser() {
    const browser = await chromium.launch({
        executablePath: '/usr/bin/chromium',
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    return { browser, close: () => browser.close() };
}

// One server, one Chromium and one page with the stand-in bridge for a whole test file: registers
// the file's before and after hooks, and gives `ready({ server, chrome, tab })` what they started.
export function useBrowser(ready) {
    let server;
    let chrome;
    before(async () => {
        server = await startServer();
        chrome = await launchBrowser();
        ready({ server, chrome, tab: await openPage(chrome.browser) });
    });
    after(async () => {
        await chrome?.close();
        await server?.close();
    });
}

// A stand-in for the application's bridge. Every call is recorded; `on(command, fn)` decides the
// answer: fn(args) gives the value (or a promise of it), and throwing a text rejects the call with
// that text, as the real bridge does. A command without a handler answers null.
export class Bridge {
    constructor() {
        this.reset();
    }

    reset() {
        this.calls = [];
        this.handlers = new Map();
    }

    on(command, fn) {
        this.handlers.set(command, fn);
    }

    called(command) {
        return this.calls.filter((c) => c.command === command);
    }

    // `at` is the page's clock (performance.now()) when the page made the call; `doc` names the
    // document that made it (its performance.timeOrigin), whose clock that is.
    async answer(command, args, at, doc) {
        this.calls.push({ command, args, at, doc });
        const fn = this.handlers.get(command);
        try {
            return { value: fn ? ((await fn(args)) ?? null) : null };
        } catch (error) {
            return { error: String(error) };
        }
    }
}

// A value whose promise the test settles later.
export function deferred() {
    let resolve;
    let reject;
    const promise = new Promise((res, rej) => {
        resolve = res;
        reject = rej;
    });
    return { promise, resolve, reject };
}

// A page with the stand-in bridge (or without one, `bridge: false`). Page errors, console errors
// and security policy violations are collected in `problems`.
export async function openPage(browser, { bridge = true, colorScheme = 'dark' } = {}) {
    const context = await browser.newContext({ colorScheme, viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (msg) => {
        // The browser asks for /favicon.ico by itself; the pages never refer to one.
        if (msg.type() === 'error' && !msg.location().url?.endsWith('/favicon.ico')) {
            problems.push(`console: ${msg.text()}`);
        }
    });
    const stand = new Bridge();
    if (bridge) {
        await page.exposeFunction('__bridgeAnswer',
                                  (command, args, at, doc) => stand.answer(command, args, at, doc));
        await page.addInitScript(() => {
            window.__BRINDLECOVE__ = {
                invoke: (command, args) =>
                    window.__bridgeAnswer(command, args === undefined ? null : args, performance.now(),
                                          performance.timeOrigin)
                        .then((r) => ('error' in r ? Promise.reject(r.error) : r.value)),
                listen() {},
                unlisten() {},
            };
        });
    }
    return { context, page, bridge: stand, problems };
}

// Loads a page afresh (a change of fragment alone would not reload it), with `data` in the
// fragment when given, or with the raw `fragment` text.
export async function visit(page, server, name, { data, fragment } = {}) {
    await page.goto('about:blank');
    const hash = data !== undefined ? `#${encodeFragment(data)}` : fragment !== undefined ? `#${fragment}` : '';
    await page.goto(`${server.url}/${name}${hash}`);
}

// Waits until `predicate()` holds, checking often; fails after `timeout` ms with `what`.
export async function until(predicate, what, timeout = 10000) {
    const end = Date.now() + timeout;
    for (;;) {
        if (await predicate()) return;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 20));
    }
}

// Checks that calls made by a timer of `interval` ms that started at `start` (page clock) never
// came early: the k-th call is at least k intervals after the start. A timer may run late under
// load, so no upper bound is checked. `start` is read by the page a moment after it set the
// timer, and a loaded page can pause between the two (a collection, a slow frame), so the bound
// allows a few frames; a timer a tenth faster still fails it by the second call.
export function assertPaced(start, times, interval) {
    times.forEach((t, i) => {
        if (t - start < (i + 1) * interval - 50) {
            throw new Error(`call ${i + 1} came ${Math.round(t - start)} ms after the start`);
        }
    });
}
