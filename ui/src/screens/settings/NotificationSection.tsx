// The settings page's notification preferences: the e-mail keys and, by role,
// the gym and service alert kinds. Each switch saves at once through the
// session store (only the changed entries reach the backend); after a failed
// save the switch shows the saved value again.
import { useEffect, useState } from 'preact/hooks';
import { Bell, CalendarClock, Mail } from 'lucide-preact';
import { t } from '../../state/i18n';
import { authState, callStore, gymState } from '../../state/stores';
import type { PrefSwitch, PrefSwitches } from '../../state/types';
import './notificationSection.css';

type Prefs = Record<string, unknown>;

function SettingsToggle({
  label,
  description,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  description?: string;
  checked: boolean;
  disabled: boolean;
  onChange: () => void;
}) {
  return (
    <div class="settings-toggle">
      <div class="settings-toggle-text">
        <span>{label}</span>
        {description && <span class="text-sm text-secondary">{description}</span>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        class={checked ? 'switch is-on' : 'switch'}
        disabled={disabled}
        onClick={onChange}
      >
        <span class="switch-thumb" />
      </button>
    </div>
  );
}

export function NotificationSection() {
  const profile = authState.value?.profile ?? null;
  const role = gymState.value?.membership?.role ?? null;
  const saved: Prefs = (profile?.notificationPrefs as Prefs | null | undefined) ?? {};
  const savedKey = JSON.stringify(saved);
  const [working, setWorking] = useState<Prefs>(saved);
  const [switches, setSwitches] = useState<PrefSwitches | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);

  // The working copy follows the stored preferences whenever they change.
  useEffect(() => setWorking(JSON.parse(savedKey) as Prefs), [savedKey]);
  useEffect(() => {
    let live = true;
    callStore('inboxStore', 'prefSwitches', { prefs: working, role })
      .then((s) => live && setSwitches(s))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [working, role]);

  const toggle = async (key: string) => {
    let next: Prefs;
    try {
      next = await callStore('inboxStore', 'togglePref', { prefs: working, key });
    } catch {
      return;
    }
    setWorking(next);
    setBusy(true);
    setMessage(null);
    try {
      await callStore('authStore', 'updateProfile', { patch: { notification_prefs: next } });
      setMessage({ kind: 'ok', text: t('settings.notificationsSaved') });
    } catch (err) {
      console.error('[settings] notif update failed:', err);
      setWorking(JSON.parse(savedKey) as Prefs);
      setMessage({ kind: 'error', text: t('errors.generic') });
    } finally {
      setBusy(false);
    }
  };

  const row = (s: PrefSwitch, labelKey: string, descriptionKey?: string) => (
    <SettingsToggle
      key={s.key}
      label={t(labelKey)}
      description={descriptionKey ? t(descriptionKey) : undefined}
      checked={s.checked}
      disabled={busy}
      onChange={() => void toggle(s.key)}
    />
  );

  return (
    <section
      class="card settings-section"
      data-settings-section="notifications"
      aria-labelledby="settings-notifications-title"
    >
      <h2 id="settings-notifications-title" class="settings-section-title">
        <Bell size={18} aria-hidden="true" />
        {t('settings.notifications')}
      </h2>
      <h3 class="settings-group-title">
        <Mail size={16} aria-hidden="true" />
        {t('settings.emailNotifications')}
      </h3>
      {switches?.email.map((s) => row(s, `settings.notification_${s.key}`))}
      {(switches?.gym.length ?? 0) > 0 && (
        <>
          <h3 class="settings-group-title">
            <Bell size={16} aria-hidden="true" />
            {t('settings.gymAlerts')}
          </h3>
          {switches!.gym.map((s) => row(s, `settings.notif.${s.key}.label`, `settings.notif.${s.key}.description`))}
        </>
      )}
      {(switches?.service.length ?? 0) > 0 && (
        <>
          <h3 class="settings-group-title">
            <CalendarClock size={16} aria-hidden="true" />
            {t('settings.gymAlertsService')}
          </h3>
          {switches!.service.map((s) => row(s, `settings.notif.${s.key}.label`, `settings.notif.${s.key}.description`))}
        </>
      )}
      {message && (
        <p
          class={message.kind === 'ok' ? 'text-sm text-success' : 'text-sm text-danger'}
          role="status"
          data-testid="notification-prefs-message"
        >
          {message.text}
        </p>
      )}
    </section>
  );
}
