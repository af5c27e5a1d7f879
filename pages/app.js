// Page kit shared by the local pages. The application injects window.__BRINDLECOVE__ into
// every page it serves: invoke(command, args) gives a promise of the answer, listen/unlisten.

// The page's data: the address's fragment, percent-decoded JSON, read once per load.
export const data = (() => {
    try {
        return JSON.parse(decodeURIComponent(location.hash.slice(1)) || '{}');
    } catch {
        return {};
    }
})();

// Calls an application command; gives nothing when the page runs outside the application.
export function call(command, args) {
    const bridge = window.__BRINDLECOVE__;
    if (typeof bridge?.invoke !== 'function') return undefined;
    return bridge.invoke(command, args);
}

// The logo: a tile in the accent colour with three rows of switches. Holes are cut out of
// the tile (even-odd fill), so the page background shows through them.
export const APP_ICON =
    '<svg viewBox="0 0 32 32" aria-hidden="true" focusable="false">' +
    '<path class="bc-tile" fill="var(--accent)" fill-rule="evenodd" d="M7 0h18a7 7 0 0 1 7 7v18' +
    'a7 7 0 0 1-7 7H7a7 7 0 0 1-7-7V7a7 7 0 0 1 7-7z' +
    'M6.5 9.5a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0-5 0z' +
    'M16.5 7h7a2.5 2.5 0 0 1 0 5h-7a2.5 2.5 0 0 1 0-5z' +
    'M20.5 16a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0-5 0z' +
    'M6.5 22.5a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0-5 0z' +
    'M16.5 20h7a2.5 2.5 0 0 1 0 5h-7a2.5 2.5 0 0 1 0-5z"/>' +
    '<rect x="6" y="13.5" width="12" height="5" rx="2.5" fill="#e2b462"/>' +
    '<g class="bc-dot" fill="var(--accent)">' +
    '<circle cx="23.5" cy="9.5" r="1.5"/><circle cx="8.5" cy="16" r="1.5"/>' +
    '<circle cx="23.5" cy="22.5" r="1.5"/></g></svg>';

// Escapes a text for use in markup and in double-quoted attributes.
export function esc(text) {
    return String(text).replace(
        /[&<>"]/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;'})[c]);
}

// One icon as markup: the logo for "bc-icon", otherwise a symbol of icons.svg.
export function icon(name, cls = '') {
    if (name === 'bc-icon') {
        return APP_ICON.replace('<svg', () => `<svg class="app-icon ${esc(cls)}"`);
    }
    return `<svg class="ico ${esc(cls)}" aria-hidden="true" focusable="false">` +
        `<use href="icons.svg#${esc(name)}"></use></svg>`;
}

// Escapes a text and turns each [label](https://address) in it into a link. Only https
// addresses qualify; the address holds no ")" and no white space.
export function linked(text) {
    return esc(text).replace(
        /\[([^\]]+)\]\((https:\/\/[^)\s]+)\)/g, (_, label, href) => `<a href="${href}">${label}</a>`);
}

for (const el of document.querySelectorAll('[data-icon]')) {
    el.outerHTML = icon(el.getAttribute('data-icon'), el.getAttribute('class') ?? '');
}

for (const button of document.querySelectorAll('button[data-call]')) {
    const command = button.getAttribute('data-call');
    button.addEventListener('click', () => {
        // The answer is not used; a refused command must not surface as an unhandled rejection.
        Promise.resolve(call(command)).catch(() => {});
    });
}
