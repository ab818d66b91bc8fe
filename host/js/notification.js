// The page's notification object, served by the host.
(() => {
  const host = window.__GYM_HOST__;
  if (!host) return;
  let permission = 'default';
  const fromGranted = (v) => (v === true ? 'granted' : v === false ? 'denied' : 'default');
  const fromRequest = (v) => (v === 'granted' || v === 'denied' ? v : 'default');
  host.invoke('plugin:notification|is_permission_granted').then(
    (v) => { permission = fromGranted(v); },
    () => {},
  );

  class HostNotification extends EventTarget {
    constructor(title, options = {}) {
      super();
      this.title = String(title);
      this.body = options.body ?? '';
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
      host.invoke('plugin:notification|notify', { options: { ...options, title: this.title } }).then(
        () => { if (this.onshow) this.onshow(new Event('show')); },
        () => { if (this.onerror) this.onerror(new Event('error')); },
      );
    }
    close() {}
    static get permission() {
      return permission;
    }
    static async requestPermission(callback) {
      const answer = await host.invoke('plugin:notification|request_permission');
      permission = fromRequest(answer);
      if (typeof callback === 'function') callback(permission);
      return permission;
    }
  }
  Object.defineProperty(window, 'Notification', { value: HostNotification, configurable: true, writable: true });
})();
