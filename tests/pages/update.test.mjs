// The update window: every state's drawing, the notes rules, the sums, redraws and keys.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { assertPaced, until, useBrowser, visit } from './harness.mjs';

let server;
let tab;
useBrowser((up) => ({ server, tab } = up));

// The drawing as lines, one per block of #up, in order.
const drawn = () => tab.page.evaluate(() => {
    const iconOf = (el) => el?.querySelector('use')?.getAttribute('href').replace('icons.svg#', '') ?? '';
    const text = (el) => el?.textContent ?? '';
    const lines = [...document.getElementById('up').children].map((el) => {
        switch (el.className) {
            case 'head': {
                const mark = el.querySelector('.mark');
                return `head ${mark.className} ${iconOf(mark)} | ${text(el.querySelector('.t'))} | ${text(el.querySelector('.s'))}`;
            }
            case 't': case 'b': case 's':
                return `${el.className}: ${text(el)}`;
            case 'err': case 'wait':
                return `${el.className} ${iconOf(el)}: ${text(el.querySelector('span'))}`;
            case 'prog':
                return `prog ${el.querySelector('#bar').style.width}`;
            case 'reason':
                return `reason ${text(el.querySelector('.k'))}: ${el.lastChild.textContent}`;
            case 'row':
                return 'row ' + [...el.children].map((b) => (b.tagName === 'BUTTON'
                    ? `[${b.className} ${b.textContent} ${iconOf(b) || '-'} ${b.dataset.call}]`
                    : `(${b.className}: ${text(b)})`)).join(' ');
            default: {
                const items = [...el.querySelectorAll('li')].map((li) => li.textContent);
                const more = el.querySelector('.more');
                return `list ${text(el.querySelector('.k'))}: ${JSON.stringify(items)}${more ? ` more: ${text(more)}` : ''}`;
            }
        }
    });
    const focus = document.activeElement?.tagName === 'BUTTON' ? document.activeElement.textContent : null;
    return { lines, focus };
});

// Loads the window with `status` as the answer of update_state and gives its drawing.
async function show(status) {
    tab.bridge.reset();
    tab.bridge.on('update_state', () => status);
    await visit(tab.page, server, 'update.html');
    // A drawing appears whole; an empty page is judged after a second poll.
    await until(async () => tab.bridge.called('update_state').length >= 2 ||
                    (await tab.page.evaluate(() => document.getElementById('up').childElementCount)) > 0,
                'a drawing or two polls');
    return drawn();
}

const LATER = '[ghost Later - update_later]';
const CLOSE = '[ghost Close - update_later]';
const TRY = '[go Try again ph-arrow-clockwise update_now]';
const REASON = 'reason Why it was pulled: It lost <logins> & "more"';
const PULLED = { from: '1.4.0', to: '1.3.2', why: 'It lost <logins> & "more"' };

describe('states', () => {
    const cases = [
        ['ready with structured notes',
         { state: 'ready', version: '1.4.0', current: '1.3.2', channel: 'beta', notes: '- ignored', title: 'Faster <starts>',
           points: ['Sessions open faster', 'and 3 smaller changes', 'Quieter logs', 'and 5 smaller things'],
           fixes: ['A crash on quit'] },
         ['head mark ph-arrow-circle-up | Brindlecove 1.4.0 is ready | Faster <starts>',
          'list What\'s new: ["Sessions open faster","Quieter logs"] more: and 3 smaller changes',
          'list Fixes: ["A crash on quit"]',
          `row (have: You have 1.3.2 · Beta) ${LATER} [go Update ph-download-simple update_now]`],
         'Update'],
        ['ready with plain notes',
         { state: 'ready', version: '1.4.0', current: '1.3.2', channel: 'stable', title: '', points: [], fixes: [],
           notes: '- Dash line  \n  * Star line\n\n   \n and 2 smaller fixes\n• Bullet\n-tight\nplain' },
         ['head mark ph-arrow-circle-up | Brindlecove 1.4.0 is ready | You have 1.3.2',
          'list What\'s new: ["Dash line","Star line","Bullet","tight","plain"]',
          `row ${LATER} [go Update ph-download-simple update_now]`],
         'Update'],
        ['ready again after it could not start here',
         { state: 'ready', version: '1.4.0', current: '1.3.2', channel: 'stable', notes: '', title: '', points: [],
           fixes: [], before: 'Brindlecove 1.4.0 could not start here before. Update tries it again.' },
         ['head mark ph-arrow-circle-up | Brindlecove 1.4.0 is ready | You have 1.3.2',
          'b: Brindlecove 1.4.0 could not start here before. Update tries it again.',
          `row ${LATER} [go Update ph-download-simple update_now]`],
         'Update'],
        ['ready whose only point is a count line, on another channel',
         { state: 'ready', version: '1.4.0', current: '1.3.2', channel: 'nightly', notes: '', title: 'T',
           points: ['and 4 smaller fixes'], fixes: [] },
         ['head mark ph-arrow-circle-up | Brindlecove 1.4.0 is ready | T',
          `row (have: You have 1.3.2 · Stable) ${LATER} [go Update ph-download-simple update_now]`],
         'Update'],
        ['going back, waiting for typing to stop',
         { state: 'going-back', ...PULLED, sessions: 2, waiting: true, secs: 30 },
         ['head mark warn ph-arrow-counter-clockwise | Brindlecove 1.4.0 was pulled | Going back to 1.3.2', REASON,
          'wait ph-keyboard: Waiting until you stop typing, then Brindlecove restarts on 1.3.2.'],
         null],
        ['going back, counting down with one session',
         { state: 'going-back', ...PULLED, sessions: 1, waiting: false, secs: 7 },
         ['head mark warn ph-arrow-counter-clockwise | Brindlecove 1.4.0 was pulled | Going back to 1.3.2', REASON,
          'prog 100%', 'wait ph-circle-notch: Brindlecove restarts in 7 s. 1 session keeps running.'],
         null],
        ['going back at zero seconds with two sessions',
         { state: 'going-back', ...PULLED, sessions: 2, waiting: false, secs: 0 },
         ['head mark warn ph-arrow-counter-clockwise | Brindlecove 1.4.0 was pulled | Going back to 1.3.2', REASON,
          'prog 100%', 'wait ph-circle-notch: Brindlecove restarts in 1 s. 2 sessions keep running.'],
         null],
        ['going back without sessions',
         { state: 'going-back', ...PULLED, sessions: 0, waiting: false, secs: 3 },
         ['head mark warn ph-arrow-counter-clockwise | Brindlecove 1.4.0 was pulled | Going back to 1.3.2', REASON,
          'prog 100%', 'wait ph-circle-notch: Brindlecove restarts in 3 s.'],
         null],
        ['went back', { state: 'went-back', ...PULLED },
         ['head mark warn ph-arrow-counter-clockwise | Brindlecove went back to 1.3.2 | Because 1.4.0 was pulled', REASON,
          'b: Your sessions kept running. The fixed version comes as a normal update.',
          'row [go Dismiss ph-check update_later]'],
         'Dismiss'],
        ['going back failed in the download', { state: 'go-back-failed', ...PULLED, error: 'The download failed (404).' },
         ['t: Brindlecove 1.4.0 was pulled', REASON,
          'err ph-warning-circle: Going back to 1.3.2 did not work: the download failed (404). 1.4.0 keeps running; it tries again at the next check.',
          `row ${CLOSE} ${TRY}`],
         'Try again'],
        ['going back failed otherwise', { state: 'go-back-failed', ...PULLED, error: 'No room left on <disk>' },
         ['t: Brindlecove 1.4.0 was pulled', REASON,
          'err ph-warning-circle: Going back to 1.3.2 did not work: No room left on <disk>. 1.4.0 keeps running; it tries again at the next check.',
          `row ${CLOSE} ${TRY}`],
         'Try again'],
        ['pulled with nothing to go back to', { state: 'pulled-nothing', current: '1.4.0', why: PULLED.why },
         ['head mark warn ph-prohibit | Brindlecove 1.4.0 was pulled | There is no earlier version to go back to', REASON,
          'b: 1.4.0 keeps running. The fixed version is offered as soon as it is out.', `row ${CLOSE}`],
         null],
        ['ahead of beta', { state: 'ahead', current: '1.5.0-beta.2', channel: 'beta', channel_version: '1.5.0-beta.1' },
         ['head mark ph-check-circle | You are on 1.5.0-beta.2, newer than beta | Beta is 1.5.0-beta.1. You will get beta\'s next version.',
          `row ${CLOSE}`],
         null],
        ['ahead of stable', { state: 'ahead', current: '1.5.0', channel: 'stable', channel_version: '1.4.0' },
         ['head mark ph-check-circle | You are on 1.5.0, newer than stable | Stable is 1.4.0. You will get stable\'s next version.',
          `row ${CLOSE}`],
         null],
        ['downloading, rounding half up', { state: 'downloading', version: '1.4.0', got: 5_500_000, total: 8_000_000 },
         ['t: Downloading Brindlecove 1.4.0', 'prog 69%', 's: 6 of 8 MB', 'row [ghost Cancel - update_later]'], null],
        ['downloading, a half per cent', { state: 'downloading', version: '1.4.0', got: 5_000_000, total: 8_000_000 },
         ['t: Downloading Brindlecove 1.4.0', 'prog 63%', 's: 5 of 8 MB', 'row [ghost Cancel - update_later]'], null],
        ['downloading more than announced', { state: 'downloading', version: '1.4.0', got: 3_000_000, total: 2_000_000 },
         ['t: Downloading Brindlecove 1.4.0', 'prog 100%', 's: 3 of 2 MB', 'row [ghost Cancel - update_later]'], null],
        ['downloading without a length', { state: 'downloading', version: '1.4.0', got: 2_499_999, total: 0 },
         ['t: Downloading Brindlecove 1.4.0', 'prog 0%', 's: 2 MB', 'row [ghost Cancel - update_later]'], null],
        ['ready to restart with two sessions', { state: 'restart', version: '1.4.0', sessions: 2 },
         ['t: Restart Brindlecove to update?',
          'b: Brindlecove closes for a moment and opens on 1.4.0. 2 sessions keep running in the background.',
          `row ${LATER} [go Restart and update - update_restart]`],
         'Restart and update'],
        ['ready to restart with one session', { state: 'restart', version: '1.4.0', sessions: 1 },
         ['t: Restart Brindlecove to update?',
          'b: Brindlecove closes for a moment and opens on 1.4.0. 1 session keeps running in the background.',
          `row ${LATER} [go Restart and update - update_restart]`],
         'Restart and update'],
        ['ready to restart without sessions', { state: 'restart', version: '1.4.0' },
         ['t: Restart Brindlecove to update?', 'b: Brindlecove closes for a moment and opens on 1.4.0.',
          `row ${LATER} [go Restart and update - update_restart]`],
         'Restart and update'],
        ['an install that failed', { state: 'failed', version: '1.4.0', current: '1.3.2', why: 'The signature is <bad>.' },
         ['t: Brindlecove 1.4.0 could not be installed',
          'err ph-warning-circle: The signature is <bad>. Brindlecove 1.3.2 keeps running.', `row ${CLOSE} ${TRY}`],
         'Try again'],
        ['a version that could not start', { state: 'failed', version: '1.4.0', current: '1.3.2',
                                              why: 'Brindlecove 1.4.0 could not start, so Brindlecove stayed on 1.3.2.' },
         ['t: Brindlecove 1.4.0 could not start',
          'err ph-warning-circle: Brindlecove 1.4.0 could not start, so Brindlecove stayed on 1.3.2. Brindlecove 1.3.2 keeps running.',
          `row ${CLOSE} ${TRY}`],
         'Try again'],
        ['a check that failed', { state: 'failed', version: '', current: '1.3.2', why: 'The list could not be read.' },
         ['t: Brindlecove could not look for updates', 'err ph-warning-circle: The list could not be read.',
          `row ${CLOSE} ${TRY}`],
         'Try again'],
        ['newest', { state: 'newest', current: '1.3.2' },
         ['head mark ph-check-circle | Brindlecove 1.3.2 is the newest | It looks again every six hours.', `row ${CLOSE}`],
         null],
        ['idle', { state: 'idle' }, [], null],
        ['a null answer', null, [], null],
        ['an unknown state', { state: 'sideways', current: '1.0' }, [], null],
    ];
    for (const [what, status, lines, focus] of cases) {
        test(what, async () => {
            const got = await show(status);
            assert.deepEqual(got, { lines, focus });
        });
    }

    test('no page error', () => assert.deepEqual(tab.problems, []));
});

describe('behaviour', () => {
    test('polls every 500 ms and redraws only when the answer changes', async () => {
        let status = { state: 'newest', current: '1.3.2' };
        tab.bridge.reset();
        tab.bridge.on('update_state', () => status);
        await visit(tab.page, server, 'update.html');
        await tab.page.waitForSelector('#up .head');
        await tab.page.evaluate(() => {
            document.querySelector('#up .head').dataset.mark = 'kept';
        });
        const before = tab.bridge.called('update_state').length;
        await until(() => tab.bridge.called('update_state').length >= before + 2, 'two more polls');
        assert.equal(await tab.page.evaluate(() => document.querySelector('#up .head')?.dataset.mark), 'kept');

        // A failed poll changes nothing either.
        tab.bridge.on('update_state', () => {
            throw 'The window is closing.';
        });
        const failing = tab.bridge.called('update_state').length;
        await until(() => tab.bridge.called('update_state').length >= failing + 2, 'two failed polls');
        assert.equal(await tab.page.evaluate(() => document.querySelector('#up .head')?.dataset.mark), 'kept');

        status = { state: 'newest', current: '1.3.3' };
        tab.bridge.on('update_state', () => status);
        await until(() => tab.page.evaluate(() => document.querySelector('#up .t').textContent.includes('1.3.3')),
                    'the redraw');
        assert.equal(await tab.page.evaluate(() => document.querySelector('#up .head').dataset.mark), undefined);

        // One poll at load, then one every 500 ms. A poll of the page visited before may still
        // come in after the reset, on its own document's clock: only this page's count.
        const polls = tab.bridge.called('update_state');
        const [first, ...later] = polls.filter((c) => c.doc === polls.at(-1).doc).map((c) => c.at);
        assert.ok(later.length >= 5);
        assertPaced(first, later, 500);
        assert.deepEqual(tab.problems, []);
    });

    test('a long release title wraps inside the window, long words too', async () => {
        const titles = [['a long word', `Brindlecove${'x'.repeat(120)}`],
                        ['a long sentence', 'This release brings faster starts, steadier sessions, a clearer '.repeat(4)]];
        await tab.page.setViewportSize({ width: 420, height: 300 }); // the window's inner size
        try {
            for (const [what, releaseTitle] of titles) {
                await show({ state: 'ready', version: '1.4.0', current: '1.3.2', channel: 'stable', title: releaseTitle,
                             notes: '', points: [], fixes: [] });
                const box = await tab.page.evaluate(() => {
                    const line = document.querySelector('#up .head .s');
                    const rect = line.getBoundingClientRect();
                    return { text: line.textContent, inside: rect.right <= window.innerWidth - 18,
                             lines: Math.round(rect.height / parseFloat(getComputedStyle(line).lineHeight)),
                             sideways: document.documentElement.scrollWidth > window.innerWidth };
                });
                assert.equal(box.text, releaseTitle, what);
                assert.ok(box.inside && !box.sideways, `${what}: ${JSON.stringify(box)}`);
                assert.ok(box.lines >= 2, `${what}: ${JSON.stringify(box)}`);
            }
        } finally {
            await tab.page.setViewportSize({ width: 1280, height: 800 });
        }
        assert.deepEqual(tab.problems, []);
    });

    test('buttons call their commands and Escape calls update_later', async () => {
        const clicks = [
            [{ state: 'ready', version: '1.4.0', current: '1.3.2', channel: 'stable', notes: '', title: '', points: [], fixes: [] },
             ['Later', 'Update'], ['update_later', 'update_now']],
            [{ state: 'restart', version: '1.4.0', sessions: 0 }, ['Restart and update'], ['update_restart']],
            [{ state: 'failed', version: '', current: '1.3.2', why: 'x' }, ['Try again', 'Close'], ['update_now', 'update_later']],
        ];
        for (const [status, labels, commands] of clicks) {
            await show(status);
            for (const label of labels) await tab.page.getByRole('button', { name: label, exact: true }).click();
            await until(() => tab.bridge.calls.filter((c) => c.command !== 'update_state').length === commands.length,
                        `calls of ${status.state}`);
            const made = tab.bridge.calls.filter((c) => c.command !== 'update_state');
            assert.deepEqual(made.map((c) => [c.command, c.args]), commands.map((c) => [c, null]), status.state);
        }

        // Escape works in a state without buttons too.
        await show({ state: 'going-back', ...PULLED, sessions: 0, waiting: true, secs: 0 });
        await tab.page.keyboard.press('Escape');
        await until(() => tab.bridge.called('update_later').length === 1, 'update_later');
        assert.deepEqual(tab.problems, []);
    });
});
