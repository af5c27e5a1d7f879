// The setup page: the unsupported view, the needs view with its texts and rows, and installs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { assertPaced, deferred, until, useBrowser, visit } from './harness.mjs';

const GIT_SENTENCE = 'Brindlecove needs Git for Windows on this computer. It can install it for you.';
const GIT_FOOT = 'Install puts Git for Windows in your own folder, with no administrator prompt.';
const SYSTEMD_FOOT = 'Background services: Brindlecove keeps each session in its own systemd user scope. ' +
    'Most Linux desktops have it.';

let server;
let tab;
useBrowser((up) => ({ server, tab } = up));

// What the page shows: headings, footer and each row as [classes, icon, status classes, name,
// status, button, detail].
const seen = () => tab.page.evaluate(() => ({
    h1: document.querySelector('#main h1')?.textContent,
    sub: document.querySelector('#main .sub')?.textContent,
    foot: document.getElementById('foot').textContent,
    rows: [...document.querySelectorAll('.list > .chk')].map((row) => {
        const head = row.querySelector('.h');
        const mark = head.querySelector('svg.ico');
        const button = head.querySelector('button.ins');
        return [row.className, mark.querySelector('use').getAttribute('href').replace('icons.svg#', ''),
                [...mark.classList].filter((c) => c !== 'ico').join(' '), head.querySelector('span').textContent,
                head.querySelector('.st')?.textContent ?? null,
                button ? `${button.querySelector('use').getAttribute('href').replace('icons.svg#', '')} ${button.textContent}`
                       : null,
                row.querySelector('.d')?.textContent ?? null];
    }),
    again: document.getElementById('again')?.textContent,
}));

describe('views', () => {
    test('supported false shows only the unsupported view with the system name as text', async () => {
        await visit(tab.page, server, 'setup.html', {
            data: { supported: false, system: 'Plan <9> & "co"', needs: [{ name: 'git', found: false, how: 'x' }] },
        });
        const page = await tab.page.evaluate(() => ({
            title: document.title,
            one: document.getElementById('win').className,
            right: document.querySelectorAll('.right').length,
            h1: document.querySelector('#main h1').textContent,
            sub: document.querySelector('#main .sub').textContent,
            buttons: [...document.querySelectorAll('#main .row.narrow button')].map(
                (b) => [b.id, b.className, b.textContent, b.querySelector('use').getAttribute('href')]),
            list: document.querySelectorAll('.list').length,
            foot: document.getElementById('foot').textContent,
        }));
        assert.deepEqual(page, {
            title: 'Before Brindlecove can start',
            one: 'win one',
            right: 0,
            h1: 'Brindlecove does not run on Plan <9> & "co" yet',
            sub: 'This version of the app runs Brindlecove on Linux and Windows. The Plan <9> & "co" version is on its way.',
            buttons: [['quit', 'ghost', 'Quit', 'icons.svg#ph-x']],
            list: 0,
            foot: '',
        });
        tab.bridge.reset();
        await tab.page.click('#quit');
        await until(() => tab.bridge.calls.length === 1, 'quit_now');
        assert.deepEqual(tab.bridge.calls.map((c) => [c.command, c.args]), [['quit_now', null]]);
    });

    test('sub-heading and footer follow the missing rows', async () => {
        const git = { name: 'git', found: false, how: 'Not found.', install: 'git' };
        const gfw = { name: 'Git for Windows', found: false, how: 'Not found.' };
        const bg = (found) => ({ name: 'Background services', found, how: found ? '' : 'Enable it.' });
        const cases = [
            ['one missing Git for Windows row, even without an install id', [gfw], GIT_SENTENCE, GIT_FOOT],
            ['one missing row with an install id', [git, bg(true)],
             'Brindlecove needs one more thing on this computer. It can install it for you.', SYSTEMD_FOOT],
            ['one missing row without an install id', [{ name: 'git', found: true, how: '' }, bg(false)],
             'Brindlecove needs one more thing on this computer.', SYSTEMD_FOOT],
            ['two missing rows', [git, bg(false)], 'Brindlecove needs 2 more things on this computer.', SYSTEMD_FOOT],
            ['a row without "found" counts as missing', [{ name: 'bash and Python', how: '' }, git],
             'Brindlecove needs 2 more things on this computer.', ''],
            ['Git for Windows among others names the Git install', [gfw, bg(false)],
             'Brindlecove needs 2 more things on this computer.', GIT_FOOT],
            ['a found Git for Windows row is not named in the footer', [{ ...gfw, found: true }, bg(true), git],
             'Brindlecove needs one more thing on this computer. It can install it for you.', SYSTEMD_FOOT],
        ];
        // Only the boolean false selects the unsupported view: true, absent and 0 all show the needs.
        const supportedValues = [true, undefined, 0];
        for (const [index, [what, needs, sub, foot]] of cases.entries()) {
            const supported = supportedValues[index % supportedValues.length];
            await visit(tab.page, server, 'setup.html', { data: { supported, system: 'Linux', needs } });
            const page = await seen();
            assert.deepEqual([page.h1, page.sub, page.foot, page.rows.length, page.again],
                             ['Before Brindlecove can start', sub, foot, needs.length, 'Check again'],
                             `${what} (supported ${supported})`);
        }
        assert.equal(await tab.page.evaluate(() => document.querySelectorAll('.right .why .r').length), 3);
    });

    test('rows show their state, icon, install button and detail; markup stays text', async () => {
        await visit(tab.page, server, 'setup.html', {
            data: {
                supported: true, system: 'Linux',
                needs: [
                    { name: 'Claude Code (preinstalled)', found: false, how: 'Reinstall the app.' },
                    { name: '<img src=x>', found: false, how: 'Read [the guide](https://example.com/g?a=1&b=2) & <b>go</b>' },
                    { name: 'git', found: false, how: 'Not found.', install: 'git' },
                    { name: 'bash and Python', found: true, how: '' },
                ],
            },
        });
        const page = await seen();
        assert.deepEqual(page.rows, [
            ['chk miss', 'ph-x-circle', 'bad', 'Claude Code (preinstalled)', null, null, 'Reinstall the app.'],
            ['chk miss', 'ph-x-circle', 'bad', '<img src=x>', null, null, 'Read the guide & <b>go</b>'],
            ['chk miss', 'ph-x-circle', 'bad', 'git', null, 'ph-download-simple Install', 'Not found.'],
            ['chk', 'ph-check-circle', 'ok', 'bash and Python', null, null, null],
        ]);
        const links = await tab.page.evaluate(() => [...document.querySelectorAll('.d a')].map(
            (a) => [a.getAttribute('href'), a.textContent]));
        assert.deepEqual(links, [['https://example.com/g?a=1&b=2', 'the guide']]);
        assert.equal(await tab.page.evaluate(() => document.querySelectorAll('#main img').length), 0);

        tab.bridge.reset();
        await tab.page.click('#again');
        await until(() => tab.bridge.calls.length === 1, 'check_again');
        assert.deepEqual(tab.bridge.calls.map((c) => [c.command, c.args]), [['check_again', null]]);
        assert.deepEqual(tab.problems, []);
    });
});

describe('install', () => {
    const DATA = {
        supported: true, system: 'Linux',
        needs: [{ name: 'git', found: false, how: 'Not found.', install: 'git' },
                { name: 'Background services', found: true, how: '' }],
    };
    const gitRow = async () => (await seen()).rows[0];
    const progressCalls = () => tab.bridge.called('install_progress').length;

    test('shows Starting, then each new progress line, then checks again', async () => {
        await visit(tab.page, server, 'setup.html', { data: DATA });
        tab.bridge.reset();
        let progress = '';
        const install = deferred();
        tab.bridge.on('install_progress', () => progress);
        tab.bridge.on('install_need', () => install.promise);

        await tab.page.click('button.ins');
        const busy = ['chk miss', 'ph-circle-notch', 'busy spin', 'git', 'Installing…', null];
        assert.deepEqual(await gitRow(), [...busy, 'Starting']);
        await until(() => tab.bridge.called('install_need').length === 1, 'install_need');
        assert.deepEqual(tab.bridge.called('install_need')[0].args, { id: 'git' });

        // An empty progress text leaves "Starting" in place.
        await until(() => progressCalls() >= 2, 'two progress polls');
        assert.deepEqual(await gitRow(), [...busy, 'Starting']);

        progress = "Installing git (asks for this computer's password)";
        await until(async () => (await gitRow())[6] === progress, 'the progress line');
        assert.deepEqual(await gitRow(), [...busy, progress]);

        // The same text again draws nothing: the detail element stays the one drawn before.
        await tab.page.evaluate(() => {
            document.querySelector('.list .d').dataset.mark = 'kept';
        });
        const before = progressCalls();
        await until(() => progressCalls() >= before + 2, 'two more polls');
        assert.equal(await tab.page.evaluate(() => document.querySelector('.list .d').dataset.mark), 'kept');

        // Polls come every 400 ms from the start of the install (never more often).
        assertPaced(tab.bridge.called('install_need')[0].at,
                    tab.bridge.called('install_progress').map((c) => c.at), 400);

        install.resolve(null);
        await until(() => tab.bridge.called('check_again').length === 1, 'check_again');
        assert.deepEqual(tab.bridge.called('check_again')[0].args, null);
        // The row stays busy and the polling has stopped.
        const stopped = progressCalls();
        await tab.page.waitForTimeout(1000);
        assert.equal(progressCalls(), stopped);
        assert.deepEqual((await gitRow()).slice(0, 5), busy.slice(0, 5));
        assert.deepEqual(tab.problems, []);
    });

    test('a failed install shows its text and Try again starts afresh', async () => {
        await visit(tab.page, server, 'setup.html', { data: DATA });
        tab.bridge.reset();
        tab.bridge.on('install_progress', () => 'Installing git (asks for this computer\'s password)');
        let attempt = 0;
        const second = deferred();
        tab.bridge.on('install_need', () => {
            attempt += 1;
            if (attempt === 1) throw 'pkexec: <policy> refused & "stopped"';
            return second.promise;
        });

        await tab.page.click('button.ins');
        await until(async () => (await gitRow())[5] !== null, 'the failure');
        assert.deepEqual(await gitRow(), ['chk miss', 'ph-x-circle', 'bad', 'git', null, 'ph-arrow-clockwise Try again',
                                          'pkexec: <policy> refused & "stopped"']);
        // No progress line overwrites the error after the failure.
        const polls = progressCalls();
        await tab.page.waitForTimeout(900);
        assert.ok(progressCalls() <= polls + 1);
        assert.equal((await gitRow())[6], 'pkexec: <policy> refused & "stopped"');

        await tab.page.click('button.ins');
        assert.deepEqual(await gitRow(), ['chk miss', 'ph-circle-notch', 'busy spin', 'git', 'Installing…', null, 'Starting']);
        await until(() => tab.bridge.called('install_need').length === 2, 'the second install');
        assert.deepEqual(tab.bridge.called('install_need').map((c) => c.args), [{ id: 'git' }, { id: 'git' }]);
        second.reject('The install was cancelled.');
        await until(async () => (await gitRow())[6] === 'The install was cancelled.', 'the second failure');
        assert.deepEqual(tab.problems, []);
    });
});
