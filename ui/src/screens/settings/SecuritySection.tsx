// The password change: the core checks the form, proves the current password
// and sets the new one.
import { useState } from 'preact/hooks';
import { Button, useIsOnline } from '../../kit';
import { PasswordInput } from '../../kit/PasswordInput';
import { t } from '../../state/i18n';
import { userMessage } from '../../state/errors';
import { callStore } from '../../state/stores';
import { SettingsSection } from './SettingsSection';
import { failureField } from './errors';

export function SecuritySection() {
  const online = useIsOnline();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [fieldErrors, setFieldErrors] = useState<{ newPassword?: string; confirmPassword?: string }>({});

  const submit = async (e: Event) => {
    e.preventDefault();
    setSuccess(null);
    setError(null);
    setBusy(true);
    try {
      await callStore('authStore', 'changePassword', {
        currentPassword: current,
        newPassword: next,
        confirmPassword: confirm,
      });
      setSuccess(t('settings.passwordChanged'));
      setCurrent('');
      setNext('');
      setConfirm('');
    } catch (err) {
      const field = failureField(err);
      if (field === 'newPassword' || field === 'confirmPassword') {
        setFieldErrors({ [field]: userMessage(err) });
      } else {
        console.error('[settings] change password failed:', err);
        setError(userMessage(err));
      }
    } finally {
      setBusy(false);
    }
  };

  const labels = { showPasswordLabel: t('auth.showPassword'), hidePasswordLabel: t('auth.hidePassword') };
  return (
    <SettingsSection id="security" title={t('settings.security')}>
      <form class="stack gap-3" onSubmit={submit} data-testid="password-form">
        <PasswordInput
          {...labels}
          id="settings-current-password"
          label={t('settings.currentPassword')}
          value={current}
          {...({ autoComplete: 'current-password' } as object)}
          onInput={(e) => setCurrent((e.currentTarget as HTMLInputElement).value)}
        />
        <PasswordInput
          {...labels}
          id="settings-new-password"
          label={t('settings.newPassword')}
          value={next}
          error={fieldErrors.newPassword}
          {...({ autoComplete: 'new-password' } as object)}
          onInput={(e) => {
            setNext((e.currentTarget as HTMLInputElement).value);
            setFieldErrors({});
          }}
        />
        <PasswordInput
          {...labels}
          id="settings-confirm-password"
          label={t('settings.confirmPassword')}
          value={confirm}
          error={fieldErrors.confirmPassword}
          {...({ autoComplete: 'new-password' } as object)}
          onInput={(e) => {
            setConfirm((e.currentTarget as HTMLInputElement).value);
            setFieldErrors((f) => ({ ...f, confirmPassword: undefined }));
          }}
        />
        {success && (
          <p class="settings-message" role="status" data-testid="password-success">
            {success}
          </p>
        )}
        {error && (
          <p class="settings-error" role="alert" data-testid="password-error">
            {error}
          </p>
        )}
        {!online && <p class="settings-note">{t('offline.needsConnection')}</p>}
        <div>
          <Button
            type="submit"
            loading={busy}
            disabled={busy || !online || !current || !next || !confirm}
            data-testid="password-submit"
          >
            {busy ? t('settings.saving') : t('settings.changePassword')}
          </Button>
        </div>
      </form>
    </SettingsSection>
  );
}
