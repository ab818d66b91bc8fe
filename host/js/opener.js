// Sends clicked external links to the system's default application: a
// primary-button click nobody cancelled, without Meta or Alt, on an anchor with
// an href and either target "_blank" or a held Ctrl/Shift, whose scheme is
// http, https, mailto or tel.
(() => {
  const host = window.__GYM_HOST__;
  if (!host) return;
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [e.target];
    const a = path.find((el) => el instanceof HTMLAnchorElement);
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href);
    } catch {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    e.preventDefault();
    host.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
