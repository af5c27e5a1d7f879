// The quit confirmation: the sessions sentence, Quit, Cancel and Escape, and
// a focus that Tab keeps on the two buttons.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until, useBrowser, visit } from './harness.mjs';

const LATER = 'They will be there when you open Brindlecove again.';

let server;
let tab;
useBrowser((up) => ({ server, tab } = up));

test('the sentence follows the number of sessions', async () => {
    const cases = [
        [{ sessions: 1 }, '1 session keeps running in the background.'],
        [{ sessions: 2 }, '2 sessions keep running in the background.'],
        [{ sessions: 3 }, '3 sessions keep running in the background.'],
        [{}, '0 sessions keep running in the background.'],
        [{ sessions: 'many' }, '0 sessions keep running in the background.'],
    ];
    for (const [data, first] of cases) {
        await visit(tab.page, server, 'quit.html', { data });
        const page = await tab.page.evaluate(() => ({
            title: document.title,
            heading: document.querySelector('main.quit .t').textContent,
            line: document.getElementById('b').textContent,
            focus: document.activeElement.textContent,
        }));
        assert.deepEqual(page, { title: 'Quit Brindlecove?', heading: 'Quit Brindlecove?', line: `${first} ${LATER}`,
                                 focus: 'Quit' }, JSON.stringify(data));
    }
    // The address exactly as the application writes it for two sessions.
    await visit(tab.page, server, 'quit.html', { fragment: '{%22sessions%22:2}' });
    assert.match(await tab.page.textContent('#b'), /^2 sessions keep running/);
    assert.deepEqual(tab.problems, []);
});

test('Enter and Quit call quit_now; Cancel and Escape call cancel_quit', async () => {
    await visit(tab.page, server, 'quit.html', { data: { sessions: 2 } });
    tab.bridge.reset();
    await tab.page.keyboard.press('Enter');
    await tab.page.getByRole('button', { name: 'Cancel' }).click();
    await tab.page.keyboard.press('Escape');
    await tab.page.getByRole('button', { name: 'Quit' }).click();
    await until(() => tab.bridge.calls.length === 4, 'four calls');
    assert.deepEqual(tab.bridge.calls.map((c) => [c.command, c.args]),
                     [['quit_now', null], ['cancel_quit', null], ['cancel_quit', null], ['quit_now', null]]);
    assert.deepEqual(tab.problems, []);
});

test('Tab and Shift+Tab go round the two buttons', async () => {
    await visit(tab.page, server, 'quit.html', { data: { sessions: 2 } });
    const focused = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await tab.page.keyboard.press(key);
        focused.push(await tab.page.evaluate(() => document.activeElement?.textContent ?? null));
    }
    assert.deepEqual(focused, ['Cancel', 'Quit', 'Cancel', 'Quit', 'Cancel', 'Quit']);
    assert.deepEqual(tab.problems, []);
});
