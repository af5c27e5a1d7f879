// Renders config/icons/icon.svg into the bundle icons: 32x32.png, 128x128.png,
// 128x128@2x.png, icon.ico (16, 24, 32, 48, 64 and 256 pixels, 32 bits each,
// through ImageMagick) and icon.icns (PNG entries from 16 to 1024 pixels in
// the ICNS container, written here); and the sizes the icon theme is also
// asked for by menus, docks and task switchers: 16x16.png, 22x22.png,
// 24x24.png, 48x48.png and 64x64.png. Run by hand after changing the drawing:
//   node tools/render-app-icon.mjs
// Needs Chromium at /usr/bin/chromium and ImageMagick's convert.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const icons = join(dirname(fileURLToPath(import.meta.url)), '..', 'config', 'icons');
const svg = readFileSync(join(icons, 'icon.svg'), 'utf8');
const sizes = [16, 22, 24, 32, 48, 64, 128, 256, 512, 1024];
const work = mkdtempSync(join(tmpdir(), 'app-icon-'));

const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const png = {};
try {
    const page = await browser.newPage({ deviceScaleFactor: 1 });
    for (const size of sizes) {
        await page.setViewportSize({ width: size, height: size });
        const sized = svg.replace(/width="32" height="32"/, `width="${size}" height="${size}"`);
        await page.setContent(`<html><body style="margin:0;background:transparent">${sized}</body></html>`);
        png[size] = await page.locator('svg').screenshot({ omitBackground: true });
        writeFileSync(join(work, `${size}.png`), png[size]);
    }
} finally {
    await browser.close();
}

// Strips ancillary chunks so the committed files do not change from run to run.
const strip = (file) => execFileSync('convert', [file, '-strip', `PNG32:${file}`]);
for (const size of sizes) strip(join(work, `${size}.png`));
const stripped = (size) => readFileSync(join(work, `${size}.png`));

writeFileSync(join(icons, '32x32.png'), stripped(32));
writeFileSync(join(icons, '128x128.png'), stripped(128));
writeFileSync(join(icons, '128x128@2x.png'), stripped(256));
for (const size of [16, 22, 24, 48, 64]) writeFileSync(join(icons, `${size}x${size}.png`), stripped(size));

execFileSync('convert', [16, 24, 32, 48, 64, 256].map((s) => join(work, `${s}.png`))
    .concat(['-strip', join(icons, 'icon.ico')]));

// ICNS: "icns", the total length, then entries of a type, a length (header
// included) and PNG data; all lengths are big-endian 32-bit.
const icnsTypes = [['icp4', 16], ['icp5', 32], ['icp6', 64], ['ic07', 128], ['ic08', 256],
    ['ic09', 512], ['ic10', 1024]];
const entries = icnsTypes.map(([type, size]) => {
    const data = stripped(size);
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
});
const body = Buffer.concat(entries);
const head = Buffer.alloc(8);
head.write('icns', 0, 'ascii');
head.writeUInt32BE(body.length + 8, 4);
writeFileSync(join(icons, 'icon.icns'), Buffer.concat([head, body]));

rmSync(work, { recursive: true, force: true });
console.log('icons written to', icons);
