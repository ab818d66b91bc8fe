// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import en from '../../../../i18n/en.json';
import { setTransport } from '../../bridge';
import { catalogue } from '../../state/i18n';
import { authState, gymState } from '../../state/stores';
import type { AuthState, GymState } from '../../state/types';
import { NotificationSection } from './NotificationSection';

const settle = () => new Promise<void>((r) => setTimeout(r, 0));

// A core that computes the switches from the preferences and fails or accepts the save.
function fakeCore(saveFails: boolean) {
  const saves: unknown[] = [];
  setTransport({
    transformCallback: () => 1,
    unregisterCallback: () => {},
    invoke: async (cmd, args) => {
      const a = args as { prefs: Record<string, boolean>; key: string; patch: unknown };
      if (cmd === 'plugin:inboxStore|prefSwitches')
        return {
          email: [{ key: 'email_marketing', checked: a.prefs.email_marketing ?? false }],
          gym: [],
          service: [],
        };
      if (cmd === 'plugin:inboxStore|togglePref') return { ...a.prefs, [a.key]: !(a.prefs[a.key] ?? false) };
      if (cmd === 'plugin:authStore|updateProfile') {
        saves.push(a.patch);
        if (saveFails) throw new Error('offline');
        return null;
      }
      return 1;
    },
  });
  return saves;
}

const toggle = () => document.querySelector('[role="switch"]') as HTMLButtonElement;

beforeEach(() => {
  catalogue.value = { language: 'en', table: en, fallback: en };
  authState.value = { profile: { id: 'u1', email: 'u@example.com', notificationPrefs: {} } } as AuthState;
  gymState.value = { membership: { role: 'owner' } } as unknown as GymState;
});
afterEach(() => {
  document.body.innerHTML = '';
  setTransport(null);
  vi.restoreAllMocks();
});

describe('NotificationSection', () => {
  it.each([
    [false, 'true', en.settings.notificationsSaved],
    [true, 'false', en.errors.generic],
  ])('a save that fails=%s leaves the switch at %s', async (fails, checked, message) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const saves = fakeCore(fails);
    const root = document.createElement('div');
    document.body.appendChild(root);
    await act(async () => render(<NotificationSection />, root));
    await act(settle);
    expect(toggle().getAttribute('aria-checked')).toBe('false');
    await act(async () => {
      toggle().click();
      for (let i = 0; i < 5; i++) await settle();
    });
    expect(saves).toEqual([{ notification_prefs: { email_marketing: true } }]);
    await act(settle);
    expect(toggle().getAttribute('aria-checked')).toBe(checked);
    expect(document.querySelector('[data-testid="notification-prefs-message"]')?.textContent).toBe(message);
    if (fails) expect(error).toHaveBeenCalledWith('[settings] notif update failed:', expect.any(Error));
  });
});
