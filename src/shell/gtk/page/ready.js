// Tells the shell when the page's scripts have run: DOMContentLoaded comes after every deferred and module
// script, so the page's event handlers are in place by then. WebKit's own end of the load can come earlier.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornaReady;
  if (!handler) return;
  const ready = () => handler.postMessage(null);
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();
