// Accessibility of every page in each of its states, in the dark and the light colour scheme,
// checked by axe-core (WCAG 2 A and AA rules and best practices) under the pages' own policy.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { deferred, until, useBrowser, visit } from './harness.mjs';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];

// Findings accepted on purpose, by case and rule. The update window is empty in the idle state
// (nothing on offer; the window is closing), so it has no heading then.
const ACCEPTED = new Set(['update idle: page-has-heading-one']);

let server;
let tab;
let axeAdded;
useBrowser((up) => {
    ({ server, tab } = up);
    // axe is put into every document the tab loads, before the page's own script runs.
    axeAdded = tab.page.addInitScript({ content: AXE });
});

// Runs axe on the page as it stands; gives "rule (impact): targets" for each finding.
async function findings() {
    const result = await tab.page.evaluate(
        (tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } }), TAGS);
    return result.violations.map((v) => ({
        rule: v.id,
        impact: v.impact,
        text: `${v.id} (${v.impact}): ${v.nodes.map((n) => `${n.target.join(' ')} ${n.failureSummary ?? ''}`)
            .join(' | ')}`,
    }));
}

// The page background carries a soft glow of the accent, which axe cannot measure text against.
// The second look paints the body with the glow's strongest colour, the hardest background any
// text of the page can have.
async function paintGlow() {
    return tab.page.evaluate(() => {
        if (document.body.classList.contains('plain')) return false;
        document.body.style.background = 'color-mix(in srgb, var(--accent) 10%, var(--bg))';
        return true;
    });
}

const drawn = () => tab.page.evaluate(() => document.getElementById('up').childElementCount > 0);

async function showUpdate(status) {
    tab.bridge.on('update_state', () => status);
    await visit(tab.page, server, 'update.html');
    if (status.state === 'idle') await until(() => tab.bridge.called('update_state').length >= 2, 'two polls');
    else await until(drawn, 'the drawing');
}

const LONG_LOG = Array.from({ length: 40 }, (_, i) =>
    `2026-01-01T00:00:${String(i).padStart(2, '0')}Z service: a long line of the service log ${'x'.repeat(120)}`);
const NEEDS = {
    supported: true, system: 'Linux',
    needs: [{ name: 'git', found: false, how: 'Install it from [git-scm.com](https://git-scm.com/).', install: 'git' },
            { name: 'Background services', found: true, how: '' },
            { name: 'Git for Windows', found: false, how: 'Not found.' }],
};
const PULLED = { from: '1.4.0', to: '1.3.2', why: 'It lost logins.' };

// Each case brings the page into one of its states.
const CASES = [
    // Before it shows, the splash is transparent: there is nothing to read yet.
    ['splash', async () => {
        await visit(tab.page, server, 'index.html');
        await until(() => tab.page.evaluate(() => document.getElementById('splash').classList.contains('shown')),
                    'the splash to show');
        await tab.page.waitForTimeout(300); // the fade-in
    }],
    ['quit', () => visit(tab.page, server, 'quit.html', { data: { sessions: 2 } })],
    ['stopped did-not-start', () => visit(tab.page, server, 'stopped.html', {
        data: { kind: 'did-not-start', why: 'It did not answer within 15 seconds.', log: ['one'] } })],
    ['stopped with a long log', () => visit(tab.page, server, 'stopped.html', {
        data: { kind: 'stopped', why: 'it stopped (exit code: 1)', log: LONG_LOG } })],
    ['stopped with an empty log', () => visit(tab.page, server, 'stopped.html')],
    ['setup unsupported', () => visit(tab.page, server, 'setup.html', {
        data: { supported: false, system: 'Plan 9', needs: [] } })],
    ['setup needs', () => visit(tab.page, server, 'setup.html', { data: NEEDS })],
    ['setup installing', async () => {
        tab.bridge.on('install_progress', () => 'Installing git');
        tab.bridge.on('install_need', () => deferred().promise);
        await visit(tab.page, server, 'setup.html', { data: NEEDS });
        await tab.page.click('button.ins');
        await until(() => tab.page.evaluate(() => document.querySelector('.list .d').textContent === 'Installing git'),
                    'the progress line');
    }],
    ['setup install failed', async () => {
        tab.bridge.on('install_need', () => {
            throw 'The download failed.';
        });
        await visit(tab.page, server, 'setup.html', { data: NEEDS });
        await tab.page.click('button.ins');
        await until(() => tab.page.evaluate(() => document.querySelector('button.ins').textContent === 'Try again'),
                    'the failure');
    }],
    ...[
        { state: 'ready', version: '1.5.0', current: '1.4.0', channel: 'beta', title: 'Faster starts',
          points: ['Sessions open faster', 'and 3 smaller changes'], fixes: ['The tray icon came back'] },
        { state: 'ready', version: '1.5.0', current: '1.4.0', notes: '- one\n- two' },
        { state: 'going-back', ...PULLED, waiting: true },
        { state: 'going-back', ...PULLED, secs: 4, sessions: 2 },
        { state: 'went-back', ...PULLED },
        { state: 'go-back-failed', ...PULLED, error: 'The download failed.' },
        { state: 'pulled-nothing', current: '1.4.0', why: 'It lost logins.' },
        { state: 'ahead', current: '1.6.0', channel: 'stable', channel_version: '1.5.0' },
        { state: 'downloading', version: '1.5.0', got: 12e6, total: 40e6 },
        { state: 'restart', version: '1.5.0', sessions: 1 },
        { state: 'failed', version: '1.5.0', current: '1.4.0', why: 'It could not be installed (disk full).' },
        { state: 'failed', why: 'The release list could not be read.' },
        { state: 'newest', current: '1.4.0' },
        { state: 'idle' },
    ].map((status) => [`update ${status.state}`, () => showUpdate(status)]),
];

for (const scheme of ['dark', 'light']) {
    test(`no page state breaks an accessibility rule (${scheme})`, async () => {
        await axeAdded;
        await tab.page.emulateMedia({ colorScheme: scheme });
        const problems = [];
        for (const [name, show] of CASES) {
            tab.bridge.reset();
            await show();
            const looks = [await findings()];
            if (await paintGlow()) looks.push(await findings());
            for (const found of looks.flat()) {
                if (!ACCEPTED.has(`${name}: ${found.rule}`)) problems.push(`${name}: ${found.text}`);
            }
        }
        assert.deepEqual([...new Set(problems)], []);
        assert.deepEqual(tab.problems, []);
    });
}
