// Added to every full page by the dev proxy (scripts/dev/proxy.py), never by the server.
// Reloads the page when the site it shows has been rebuilt, lays what failed over it, and shows
// warnings in a strip along its foot.
(() => {
  if (window.quillmoorDev) return; // a page swapped in by htmx brings this script again
  window.quillmoorDev = true;
  const generation = __GENERATION__;
  const panels = {};

  // One element per kind, each with a shadow root that keeps the site's stylesheet off it and
  // its own off the site; no text takes it away.
  function show(tag, box, title, text) {
    if (!text) {
      panels[tag]?.remove();
      delete panels[tag];
      return;
    }
    if (!panels[tag]) {
      const panel = document.createElement(tag);
      panel.attachShadow({ mode: 'open' }).innerHTML = `<style>
        div { position: fixed; z-index: 2147483647; overflow: auto; padding: 2rem; font: 14px/1.5 monospace; ${box} }
        h1 { font: bold 16px monospace; margin: 0 0 1rem; }
        pre { white-space: pre-wrap; margin: 0; }
      </style><div role="alert"><h1>${title}</h1><pre></pre></div>`;
      document.documentElement.append(panel);
      panels[tag] = panel;
    }
    panels[tag].shadowRoot.querySelector('pre').textContent = text;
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
  events.addEventListener('failed', (e) => {
    const { text, warnings } = JSON.parse(e.data);
    show('quillmoor-dev-overlay', 'inset: 0; background: rgba(20, 0, 0, 0.92); color: #ffd7d7;',
      'Build failed: the page shows the last good build', text);
    show('quillmoor-dev-warnings', 'inset: auto 0 0 0; max-height: 40vh; padding: 1rem 2rem; background: rgba(40, 30, 0, 0.94); color: #ffe9a8;',
      'Warnings', warnings);
  });
})();
