// The stopped page: its texts for each kind, the log box (open at its last
// lines) and its two buttons.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until, useBrowser, visit } from './harness.mjs';

const KEEP = 'Your sessions keep running; they will be there when it starts again.';
const GAVE_UP = `It stopped four times in the last minute, so the app stopped restarting it. ${KEEP}`;

let server;
let tab;
useBrowser((up) => ({ server, tab } = up));

const shown = () => tab.page.evaluate(() => ({
    title: document.title,
    head: document.getElementById('head').textContent,
    what: document.getElementById('what').textContent,
    log: document.getElementById('log').textContent,
    focus: document.activeElement?.textContent.trim(),
}));

test('kind, reason and log lines are shown as text', async () => {
    const cases = [
        ['did not start', { kind: 'did-not-start', why: 'It did not answer within 15 seconds.', log: ['one', 'two'] },
         { head: 'Brindlecove did not start', what: `It did not answer within 15 seconds. ${KEEP}`, log: 'one\ntwo' }],
        ['did not start without a reason', { kind: 'did-not-start' },
         { head: 'Brindlecove did not start', what: KEEP, log: 'The log is empty.' }],
        ['the restarts gave up; the reason is not shown', { kind: 'stopped', why: 'it stopped (exit code: 1)',
                                                            log: ['desktop: at 100% <b>&amp;</b>', 'a%20b'] },
         { head: 'Brindlecove stopped', what: GAVE_UP, log: 'desktop: at 100% <b>&amp;</b>\na%20b' }],
        ['the page did not load: the reason is shown', { kind: 'did-not-load',
                                                          why: "Brindlecove's page did not load (Connection refused)." },
         { head: 'Brindlecove stopped', what: `Brindlecove's page did not load (Connection refused). ${KEEP}`,
           log: 'The log is empty.' }],
        ['the window\'s page stopped working while the service runs', { kind: 'page-stopped',
            why: 'Its page ended three times in a minute (it crashed), so it is not loaded again by itself for five minutes.',
            log: ['desktop: the window\'s page stopped working (it crashed)'] },
         { head: "Brindlecove's page stopped working",
           what: `Its page ended three times in a minute (it crashed), so it is not loaded again by itself for five minutes. ${KEEP}`,
           log: "desktop: the window's page stopped working (it crashed)" }],
        ['no data', undefined, { head: 'Brindlecove stopped', what: GAVE_UP, log: 'The log is empty.' }],
        ['data that is not an object', null, { head: 'Brindlecove stopped', what: GAVE_UP, log: 'The log is empty.' }],
        ['an empty log', { kind: 'stopped', log: [] }, { head: 'Brindlecove stopped', what: GAVE_UP,
                                                         log: 'The log is empty.' }],
    ];
    for (const [what, data, expected] of cases) {
        await visit(tab.page, server, 'stopped.html', { data });
        assert.deepEqual(await shown(), { title: 'Brindlecove stopped', focus: 'Try again', ...expected }, what);
    }
    assert.equal(await tab.page.getAttribute('#log', 'aria-label'), "The last lines of Brindlecove's log");
    assert.equal(await tab.page.evaluate(() => document.querySelector('#log').tagName), 'PRE');
    assert.deepEqual(tab.problems, []);
});

test('Try again calls retry and the log button calls open_logs; the page stays', async () => {
    await visit(tab.page, server, 'stopped.html', { data: { kind: 'stopped', log: ['x'] } });
    tab.bridge.reset();
    await tab.page.keyboard.press('Enter'); // "Try again" has the focus
    await tab.page.getByRole('button', { name: 'Open log folder' }).click();
    await until(() => tab.bridge.calls.length === 2, 'both calls');
    assert.deepEqual(tab.bridge.calls.map((c) => [c.command, c.args]), [['retry', null], ['open_logs', null]]);
    assert.equal(await tab.page.evaluate(() => document.getElementById('log').textContent), 'x');
});

test('a long log opens scrolled to its last lines', async () => {
    const log = Array.from({ length: 80 }, (_, i) => `line ${i + 1}`);
    await visit(tab.page, server, 'stopped.html', { data: { kind: 'stopped', log } });
    await tab.page.evaluate(() => document.fonts.ready);
    const box = await tab.page.evaluate(() => {
        const el = document.getElementById('log');
        return { scrolls: el.scrollHeight > el.clientHeight + 100,
                 atEnd: el.scrollHeight - el.scrollTop - el.clientHeight < 2 };
    });
    assert.deepEqual(box, { scrolls: true, atEnd: true });
    assert.deepEqual(tab.problems, []);
});
