// Added to every full page by the dev proxy (scripts/dev/proxy.py), never by the server.
// Reloads the page when the site it shows has been rebuilt, and lays what failed over it.
(() => {
  if (window.quillmoorDev) return; // a page swapped in by htmx brings this script again
  window.quillmoorDev = true;
  const generation = __GENERATION__;
  let overlay = null;

  function show(text) {
    if (!text) {
      overlay?.remove();
      overlay = null;
      return;
    }
    if (!overlay) {
      overlay = document.createElement('quillmoor-dev-overlay');
      // A shadow root keeps the site's stylesheet off the overlay and the overlay's off the site.
      const root = overlay.attachShadow({ mode: 'open' });
      root.innerHTML = `<style>
        div { position: fixed; inset: 0; z-index: 2147483647; overflow: auto; padding: 2rem;
              background: rgba(20, 0, 0, 0.92); color: #ffd7d7; font: 14px/1.5 monospace; }
        h1 { font: bold 16px monospace; color: #ff8080; margin: 0 0 1rem; }
        pre { white-space: pre-wrap; margin: 0; }
      </style><div role="alert"><h1>Build failed: the page shows the last good build</h1><pre></pre></div>`;
      document.documentElement.append(overlay);
    }
    overlay.shadowRoot.querySelector('pre').textContent = text;
  }

  const events = new EventSource('/__dev/events?generation=' + generation);
  let reload = false;
  events.addEventListener('reloaded', (e) => {
    reload = JSON.parse(e.data).generation !== generation;
  });
  // The proxy ends the stream after telling the page to reload; reloading only then leaves no
  // request cut off. The address bar holds the page's address, also after a boosted navigation.
  events.addEventListener('error', async () => {
    if (!reload) return;
    events.close();
    // Nor does a page still loading lose a request to the reload: it finishes first.
    if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
    await document.fonts.ready;
    location.reload();
  });
  events.addEventListener('failed', (e) => show(JSON.parse(e.data).text));
})();
