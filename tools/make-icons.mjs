#!/usr/bin/env node
// Writes pages/icons.svg: one hidden SVG of <symbol>s taken from the Phosphor
// icon set in node_modules, each icon in its regular form ("ph-<name>") and its
// filled form ("ph-fill-<name>"). Run it again after changing NAMES and commit
// the result: the icon sheet is part of the embedded page set.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const NAMES = [
    'arrow-circle-up', 'arrow-clockwise', 'arrow-counter-clockwise', 'check', 'check-circle',
    'circle-notch', 'download-simple', 'folder', 'folder-open', 'keyboard', 'moon', 'prohibit',
    'terminal-window', 'warning-circle', 'x', 'x-circle',
];

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const assets = join(root, 'node_modules', '@phosphor-icons', 'core', 'assets');

// The source files are one <svg viewBox="0 0 256 256" fill="currentColor"> each;
// the symbol keeps only the drawing, and the page colours it through `fill`.
function body(file) {
    const text = readFileSync(file, 'utf8');
    if (!/viewBox="0 0 256 256"/.test(text)) throw new Error(`${file}: unexpected view box`);
    const m = /^<svg[^>]*>([\s\S]*)<\/svg>\s*$/.exec(text.trim());
    if (!m || /<script|<style|\son\w+=/i.test(m[1])) throw new Error(`${file}: unexpected content`);
    return m[1].trim();
}

const symbols = [];
for (const name of NAMES) {
    symbols.push(`<symbol id="ph-${name}" viewBox="0 0 256 256">${body(join(assets, 'regular', `${name}.svg`))}</symbol>`);
}
for (const name of NAMES) {
    symbols.push(`<symbol id="ph-fill-${name}" viewBox="0 0 256 256">${body(join(assets, 'fill', `${name}-fill.svg`))}</symbol>`);
}

const sheet = '<svg xmlns="http://www.w3.org/2000/svg" aria-hidden="true" width="0" height="0" display="none">\n' +
    symbols.join('\n') + '\n</svg>\n';
writeFileSync(join(root, 'pages', 'icons.svg'), sheet);
console.log(`pages/icons.svg: ${symbols.length} symbols, ${Buffer.byteLength(sheet)} bytes`);
