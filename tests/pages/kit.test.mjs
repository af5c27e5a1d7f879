// The page kit (app.js), its stylesheet, icon sheet and fonts, and the splash page.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import {
    PAGES_DIR, encodeFragment, inlineScript, openPage, startServer, until, useBrowser, visit,
} from './harness.mjs';

const PAGES = ['index.html', 'stopped.html', 'quit.html', 'setup.html', 'update.html'];
const ICONS = [
    'arrow-circle-up', 'arrow-clockwise', 'arrow-counter-clockwise', 'check', 'check-circle',
    'circle-notch', 'download-simple', 'folder', 'folder-open', 'keyboard', 'moon', 'prohibit',
    'terminal-window', 'warning-circle', 'x', 'x-circle',
];

let server;
let chrome;
let tab;
useBrowser((up) => ({ server, chrome, tab } = up));

// Runs `fn(arg)` in the page with the page's own instance of the kit in window.__kit.
async function kit(fn, arg) {
    await tab.page.evaluate(async () => {
        window.__kit ??= await import(`${location.origin}/app.js`);
    });
    return tab.page.evaluate(fn, arg);
}

describe('page files', () => {
    test('each page has one inline module script importing ./app.js and nothing the policy blocks', () => {
        for (const name of PAGES) {
            const html = readFileSync(join(PAGES_DIR, name), 'utf8');
            assert.equal(html.match(/<script\b/g).length, 1, name);
            assert.match(inlineScript(html), /^\s*import\b[^;]*from '\.\/app\.js';|^\s*import '\.\/app\.js';/, name);
            assert.doesNotMatch(html, /\sstyle\s*=|<style\b|\son[a-z]+\s*=|javascript:/i, name);
            assert.match(html, /<html lang="en">/, name);
            assert.match(html, /<meta charset="utf-8">/, name);
            assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1">/, name);
            assert.match(html, /<link rel="stylesheet" href="app.css">/, name);
        }
    });

    test('the icon sheet holds the 32 Phosphor symbols as they stand in the icon set', () => {
        const sheet = readFileSync(join(PAGES_DIR, 'icons.svg'), 'utf8');
        const symbols = [...sheet.matchAll(/<symbol id="([^"]+)" viewBox="0 0 256 256">(.*?)<\/symbol>/g)];
        const expected = [...ICONS.map((n) => `ph-${n}`), ...ICONS.map((n) => `ph-fill-${n}`)];
        assert.deepEqual(symbols.map((s) => s[1]).sort(), expected.sort());
        assert.equal((sheet.match(/<symbol\b/g) ?? []).length, 32);
        const assets = join(PAGES_DIR, '..', 'node_modules', '@phosphor-icons', 'core', 'assets');
        for (const [, id, body] of symbols) {
            const fill = id.startsWith('ph-fill-');
            const name = id.slice(fill ? 8 : 3);
            const source = readFileSync(join(assets, fill ? 'fill' : 'regular', `${name}${fill ? '-fill' : ''}.svg`), 'utf8');
            assert.ok(source.includes(body), `${id} differs from the icon set`);
        }
    });

    test('fonts and licences are in place', () => {
        for (const f of ['fonts/inter-latin-wght-normal.woff2', 'fonts/jetbrains-mono-latin-400-normal.woff2',
                         'fonts/jetbrains-mono-latin-500-normal.woff2']) {
            assert.equal(readFileSync(join(PAGES_DIR, f)).subarray(0, 4).toString('latin1'), 'wOF2', f);
        }
        for (const f of ['icons.LICENSE.txt', 'fonts/inter.LICENSE.txt', 'fonts/jetbrains-mono.LICENSE.txt']) {
            assert.ok(existsSync(join(PAGES_DIR, f)), f);
        }
        assert.match(readFileSync(join(PAGES_DIR, 'icons.LICENSE.txt'), 'utf8'), /MIT License/);
        assert.match(readFileSync(join(PAGES_DIR, 'fonts/inter.LICENSE.txt'), 'utf8'), /SIL Open Font License/);
    });
});

describe('data', () => {
    const cases = [
        ['no fragment', undefined, {}],
        ['empty fragment', '', {}],
        ['broken percent-encoding', '%E0%A4%A', {}],
        ['not JSON', '{sessions:2}', {}],
        ['a number', '5', 5],
        ['null', 'null', null],
        ['an array', '[1,%222%22]', [1, '2']],
        ['the quit example', '{%22sessions%22:2}', { sessions: 2 }],
        ['percent signs, markup and non-ASCII text',
         encodeFragment({ line: 'at 50% done', url: 'https://x.test/a%20b', who: 'Zoë <b>"' }),
         { line: 'at 50% done', url: 'https://x.test/a%20b', who: 'Zoë <b>"' }],
    ];
    for (const [what, fragment, expected] of cases) {
        test(what, async () => {
            await visit(tab.page, server, 'index.html', { fragment });
            assert.deepEqual(await kit(() => __kit.data), expected);
        });
    }
});

describe('esc, linked and icon', () => {
    before(() => visit(tab.page, server, 'index.html'));

    test('esc replaces the four markup characters and keeps the apostrophe', async () => {
        assert.equal(await kit(() => __kit.esc(`a & <b> "c" 'd'`)), `a &amp; &lt;b&gt; &quot;c&quot; 'd'`);
        assert.equal(await kit(() => __kit.esc(42)), '42');
    });

    test('linked makes links of [label](https://address) only', async () => {
        const cases = [
            ['See [the guide](https://example.com/a?b=1&c=2).',
             'See <a href="https://example.com/a?b=1&amp;c=2">the guide</a>.'],
            ['[one](https://a.test) and [two](https://b.test/x)',
             '<a href="https://a.test">one</a> and <a href="https://b.test/x">two</a>'],
            ['[plain](http://example.com)', '[plain](http://example.com)'],
            ['[mail](mailto:a@b.test)', '[mail](mailto:a@b.test)'],
            ['[a]b](https://example.com)', '[a]b](https://example.com)'],
            ['[gap](https://exa mple.com)', '[gap](https://exa mple.com)'],
            ['[bare](https://)', '[bare](https://)'],
            ['<i>[x](https://e.test)</i>', '&lt;i&gt;<a href="https://e.test">x</a>&lt;/i&gt;'],
        ];
        for (const [input, expected] of cases) {
            assert.equal(await kit((t) => __kit.linked(t), input), expected, input);
        }
    });

    test('a quote in a linked address cannot leave the attribute', async () => {
        const found = await kit(() => {
            const div = document.createElement('div');
            div.innerHTML = __kit.linked('[x](https://e.test/"onclick="alert(1))');
            const a = div.querySelector('a');
            return { href: a.getAttribute('href'), attrs: a.getAttributeNames(), text: a.textContent };
        });
        assert.deepEqual(found, { href: 'https://e.test/"onclick="alert(1', attrs: ['href'], text: 'x' });
    });

    test('icon gives a sheet icon or the logo with the extra class', async () => {
        const parsed = await kit(() => {
            const div = document.createElement('div');
            div.innerHTML = __kit.icon('ph-x', 'bad') + __kit.icon('bc-icon', 'big');
            const [sheet, logo] = div.children;
            return {
                sheet: [sheet.tagName, [...sheet.classList], sheet.getAttribute('aria-hidden'),
                        sheet.querySelectorAll('use').length, sheet.querySelector('use').getAttribute('href')],
                logo: [logo.tagName, [...logo.classList], logo.getAttribute('aria-hidden'),
                       logo.getAttribute('viewBox')],
                plain: __kit.APP_ICON.startsWith('<svg ') && !/class="app-icon/.test(__kit.APP_ICON) &&
                    __kit.APP_ICON.includes('var(--accent)'),
                withoutClass: __kit.icon('ph-x'),
            };
        });
        assert.deepEqual(parsed.sheet, ['svg', ['ico', 'bad'], 'true', 1, 'icons.svg#ph-x']);
        assert.deepEqual(parsed.logo, ['svg', ['app-icon', 'big'], 'true', '0 0 32 32']);
        assert.ok(parsed.plain);
        assert.match(parsed.withoutClass, /^<svg class="ico ?"/);
    });

    test('call gives the bridge promise with the command and its arguments', async () => {
        tab.bridge.reset();
        tab.bridge.on('echo', (args) => ({ got: args }));
        tab.bridge.on('refuse', () => {
            throw 'Not allowed here.';
        });
        const out = await kit(async () => [await __kit.call('echo', { a: 1 }),
                                            await __kit.call('refuse').catch((e) => `rejected: ${e}`)]);
        assert.deepEqual(out, [{ got: { a: 1 } }, 'rejected: Not allowed here.']);
        assert.deepEqual(tab.bridge.calls.map((c) => [c.command, c.args]), [['echo', { a: 1 }], ['refuse', null]]);
    });
});

describe('load-time wiring', () => {
    test('data-icon placeholders become icons and data-call buttons call their command', async () => {
        tab.bridge.reset();
        tab.bridge.on('open_logs', () => {
            throw 'The folder could not be opened.';
        });
        await visit(tab.page, server, 'stopped.html');
        const shape = await tab.page.evaluate(() => ({
            left: document.querySelectorAll('[data-icon]').length,
            mark: [...document.querySelector('.brand .mark').firstElementChild.classList],
            retry: document.querySelector('button.go svg.ico use')?.getAttribute('href'),
            logs: document.querySelector('button.ghost svg.ico use')?.getAttribute('href'),
        }));
        assert.deepEqual(shape, { left: 0, mark: ['app-icon'], retry: 'icons.svg#ph-arrow-clockwise',
                                  logs: 'icons.svg#ph-folder-open' });
        await tab.page.click('button.go');
        await tab.page.click('button.ghost');
        await until(() => tab.bridge.calls.length === 2, 'two calls');
        assert.deepEqual(tab.bridge.calls.map((c) => [c.command, c.args]), [['retry', null], ['open_logs', null]]);
        // A refused command is swallowed, not left as an unhandled rejection.
        await tab.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
        assert.deepEqual(tab.problems, []);
    });

    test('the icons draw from the sheet in the text colour', async () => {
        await visit(tab.page, server, 'index.html');
        await until(() => tab.page.evaluate(() => document.querySelector('.s svg use').getBBox().width > 0),
                    'the spinner icon to be drawn');
        const colours = await tab.page.evaluate(() => {
            const svg = document.querySelector('.s svg');
            const tile = document.querySelector('.app-icon path');
            const probe = document.createElement('b');
            probe.style.color = 'var(--accent)';
            document.body.append(probe);
            return [getComputedStyle(svg).fill, getComputedStyle(svg).color, getComputedStyle(tile).fill,
                    getComputedStyle(probe).color];
        });
        assert.equal(colours[0], colours[1]);
        assert.equal(colours[2], colours[3]);
    });

    test('outside the application call gives nothing and buttons still do no harm', async () => {
        const bare = await openPage(chrome.browser, { bridge: false });
        try {
            await visit(bare.page, server, 'quit.html', { data: { sessions: 2 } });
            const result = await bare.page.evaluate(async () => (await import(`${location.origin}/app.js`)).call('retry') === undefined);
            assert.ok(result);
            await bare.page.click('button.go');
            await bare.page.keyboard.press('Escape');
            assert.deepEqual(bare.problems, []);
        } finally {
            await bare.context.close();
        }
    });
});

describe('stylesheet', () => {
    const TOKENS = {
        '--bg': ['#161826', '#f4f4f8'],
        '--surface': ['#232532', '#ffffff'],
        '--line': ['rgba(233, 233, 237, 0.09)', 'rgba(28, 29, 43, 0.08)'],
        '--line2': ['rgba(233, 233, 237, 0.16)', 'rgba(28, 29, 43, 0.15)'],
        '--text': ['#d6d7de', '#1d1e2c'],
        '--muted': ['#b2b6ca', '#565a6e'],
        '--faint': ['#8b8fa3', '#616579'],
        '--accent': ['#9184d9', '#5d52b0'],
        '--accent-ink': ['#d2cefd', '#463c96'],
        '--accent-tint': ['#2b2741', '#ecebfa'],
        '--ok': ['oklch(0.78 0.1 158)', 'oklch(0.52 0.11 155)'],
        '--danger': ['oklch(0.72 0.12 25)', 'oklch(0.54 0.16 25)'],
        '--warn': ['oklch(0.8 0.11 78)', 'oklch(0.56 0.13 65)'],
        '--warn-tint': ['oklch(0.32 0.05 78)', 'oklch(0.95 0.04 80)'],
        '--code': ['#12131d', '#f3f3f8'],
    };

    test('every token takes its dark or light value with the system scheme', async () => {
        await visit(tab.page, server, 'index.html');
        for (const [scheme, column] of [['dark', 0], ['light', 1]]) {
            await tab.page.emulateMedia({ colorScheme: scheme });
            const got = await tab.page.evaluate((names) => {
                const style = getComputedStyle(document.documentElement);
                return [style.colorScheme, ...names.map((n) => style.getPropertyValue(n).trim())];
            }, Object.keys(TOKENS));
            assert.deepEqual(got, [scheme, ...Object.values(TOKENS).map((v) => v[column])], scheme);
        }
        await tab.page.emulateMedia({ colorScheme: 'dark' });
    });

    test('both font faces load from the pages folder', async () => {
        await visit(tab.page, server, 'stopped.html', { data: { log: ['a line'] } });
        const loaded = await tab.page.evaluate(async () => {
            const faces = [...(await document.fonts.load('14px Inter')),
                           ...(await document.fonts.load('12px "JetBrains Mono"'))];
            return faces.map((f) => [f.family, f.status]);
        });
        assert.deepEqual(loaded, [['Inter', 'loaded'], ['JetBrains Mono', 'loaded']]);
        const log = await tab.page.evaluate(() => {
            const s = getComputedStyle(document.getElementById('log'));
            return [s.fontFamily.split(',')[0], s.fontSize, s.maxHeight, s.overflowY, s.whiteSpace];
        });
        assert.deepEqual(log, ['"JetBrains Mono"', '12px', '200px', 'auto', 'pre-wrap']);
    });

    test('a window 1000 px wide or less shows one column without the side panel', async () => {
        await visit(tab.page, server, 'setup.html', { data: { supported: true, system: 'Linux',
                                                              needs: [{ name: 'git', found: false, how: '' }] } });
        const layout = () => tab.page.evaluate(() => ({
            columns: getComputedStyle(document.getElementById('win')).gridTemplateColumns.split(' ').length,
            right: getComputedStyle(document.querySelector('.right')).display,
            h1: getComputedStyle(document.querySelector('h1')).fontSize,
        }));
        for (const [width, expected] of [[1280, { columns: 2, right: 'flex', h1: '34px' }],
                                         [1001, { columns: 2, right: 'flex', h1: '34px' }],
                                         [1000, { columns: 1, right: 'none', h1: '26px' }],
                                         [640, { columns: 1, right: 'none', h1: '26px' }]]) {
            await tab.page.setViewportSize({ width, height: 800 });
            assert.deepEqual(await layout(), expected, `${width} px`);
        }
        await tab.page.setViewportSize({ width: 1280, height: 800 });
    });

    test('spinners turn, and stand still when the system asks for reduced motion', async () => {
        await visit(tab.page, server, 'index.html');
        const spin = () => tab.page.evaluate(() => {
            const s = getComputedStyle(document.querySelector('.spin'));
            return [s.animationName, s.animationDuration, s.animationTimingFunction, s.animationIterationCount];
        });
        assert.deepEqual(await spin(), ['spin', '1s', 'linear', 'infinite']);
        await tab.page.emulateMedia({ reducedMotion: 'reduce' });
        assert.equal((await spin())[0], 'none');
        await tab.page.emulateMedia({ reducedMotion: 'no-preference' });
    });
});

describe('splash page', () => {
    test('shows its content only 300 ms after the kit has run', async () => {
        const watched = await openPage(chrome.browser);
        try {
            await watched.page.addInitScript(() => {
                const seen = (window.__splash = {});
                new MutationObserver(() => {
                    const splash = document.getElementById('splash');
                    if (!splash) return;
                    if (seen.wiredAt === undefined && splash.querySelector('svg.app-icon')) {
                        seen.wiredAt = performance.now();
                        seen.classAtWiring = splash.className;
                        seen.opacityAtWiring = getComputedStyle(splash).opacity;
                    }
                    if (seen.shownAt === undefined && splash.classList.contains('shown')) {
                        seen.shownAt = performance.now();
                    }
                }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
            });
            await visit(watched.page, server, 'index.html');
            await watched.page.waitForFunction(
                () => getComputedStyle(document.getElementById('splash')).opacity === '1');
            const seen = await watched.page.evaluate(() => window.__splash);
            assert.equal(seen.classAtWiring, 'splash');
            assert.equal(seen.opacityAtWiring, '0');
            assert.ok(seen.shownAt - seen.wiredAt >= 290, `shown after ${seen.shownAt - seen.wiredAt} ms`);

            const shape = await watched.page.evaluate(() => {
                const splash = document.getElementById('splash');
                return {
                    title: document.title,
                    plain: document.body.className,
                    tag: splash.tagName,
                    live: splash.getAttribute('aria-live'),
                    logo: splash.querySelector('.big > svg.app-icon') !== null,
                    logoSize: getComputedStyle(splash.querySelector('.big > svg')).width,
                    lines: [...splash.querySelectorAll('.t, .s')].map((e) => e.textContent.trim()),
                    spinner: splash.querySelector('.s > svg.ico.spin use')?.getAttribute('href'),
                    transition: getComputedStyle(splash).transitionDuration,
                };
            });
            assert.deepEqual(shape, {
                title: 'Brindlecove', plain: 'plain', tag: 'MAIN', live: 'polite', logo: true, logoSize: '56px',
                lines: ['Starting Brindlecove', 'On this computer'], spinner: 'icons.svg#ph-circle-notch',
                transition: '0.15s',
            });
            assert.deepEqual(watched.bridge.calls, []);
            assert.deepEqual(watched.problems, []);
        } finally {
            await watched.context.close();
        }
    });

    test('a page whose inline script was changed after hashing does not run it', async () => {
        const tampered = await startServer({ tamper: (name, html) => html.replace('300)', '301)') });
        const probe = await openPage(chrome.browser);
        try {
            await probe.page.goto(`${tampered.url}/index.html`);
            await until(() => probe.problems.some((p) => /Content Security Policy/.test(p)), 'a refused script');
            assert.equal(await probe.page.evaluate(() => document.querySelectorAll('[data-icon]').length), 2);
        } finally {
            await probe.context.close();
            await tampered.close();
        }
    });
});

test('no page showed an error', () => {
    assert.deepEqual(tab.problems, []);
});
