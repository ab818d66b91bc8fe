// System notifications the core hands to the page (when the desktop offers no
// notification service of its own, as in a browser): shown with the page's
// notification object. Permission is asked one check at a time; a refusal
// silences them for the rest of the page's life. Never throws.
import { listen, type UnlistenFn } from '../../bridge';

export const SYSTEM_NOTIFICATION_EVENT = 'inbox://system-notification';

interface Payload {
  title: string;
  body: string;
}

export interface NotificationApi {
  permission: string;
  requestPermission(): Promise<string>;
  new (title: string, options?: { body?: string }): unknown;
}

export function systemNotifier(api: () => NotificationApi | undefined) {
  let denied = false;
  let check: Promise<boolean> | null = null;
  const allowed = () => {
    const n = api();
    if (!n) return Promise.resolve(false);
    if (n.permission === 'granted') return Promise.resolve(true);
    check ??= n
      .requestPermission()
      .then((answer) => {
        if (answer === 'denied') denied = true;
        return answer === 'granted';
      })
      .catch(() => false)
      .finally(() => {
        check = null;
      });
    return check;
  };
  return async ({ title, body }: Payload) => {
    if (denied) return;
    try {
      if (!(await allowed())) return;
      const N = api();
      if (N) new N(title, { body });
    } catch {
      // a notification that cannot be shown is only missed
    }
  };
}

export function followSystemNotifications(): Promise<UnlistenFn> {
  const show = systemNotifier(() => (globalThis as { Notification?: NotificationApi }).Notification);
  return listen<Payload>(SYSTEM_NOTIFICATION_EVENT, (e) => {
    if (e.payload && typeof e.payload.title === 'string') void show(e.payload);
  });
}
