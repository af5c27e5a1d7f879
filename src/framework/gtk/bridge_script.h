#pragma once
// The script injected into the top frame of every page before its own scripts:
// window.__BRINDLECOVE__ with invoke(command, args), listen(event, handler)
// and unlisten(event, handler). Calls travel as POST ipc://localhost/<command>
// with the JSON arguments as body; the engine adds the page's Origin.
namespace bc::fw::gtk {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__BRINDLECOVE__) return;
  const handlers = new Map();
  const invoke = (command, args) =>
    fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify(args === undefined || args === null ? {} : args),
    })
      .then((r) => r.json(), () => Promise.reject('The application did not answer.'))
      .then((m) => (m.ok ? m.value : Promise.reject(m.error)));
  const listen = (event, handler) =>
    invoke('core:event|listen', { event }).then(() => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => unlisten(event, handler);
    });
  const unlisten = (event, handler) => {
    const set = handlers.get(event);
    if (!set || !set.delete(handler)) return Promise.resolve();
    return invoke('core:event|unlisten', { event });
  };
  const dispatch = (event, payload) => {
    for (const h of handlers.get(event) || []) {
      try { h({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__BRINDLECOVE__', {
    value: Object.freeze({ invoke, listen, unlisten, __dispatch: dispatch }),
    writable: false,
    configurable: false,
  });
})();)JS";

}  // namespace bc::fw::gtk
