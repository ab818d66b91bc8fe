// Account deletion: the confirm word of the interface language, online only;
// the only owner of a gym is refused; a deleted account is signed out.
import { useEffect, useState } from 'preact/hooks';
import { Trash2 } from 'lucide-preact';
import { Button, Input } from '../../kit';
import { t } from '../../state/i18n';
import { userMessage } from '../../state/errors';
import { authState, callStore } from '../../state/stores';
import { SettingsSection } from './SettingsSection';
import { settingsRules } from './rules';

export function DangerZoneSection() {
  const profileId = authState.value?.profile?.id ?? '';
  const word = t('settings.deleteAccountIrreversible');
  const [typed, setTyped] = useState('');
  const [matches, setMatches] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    settingsRules
      .confirmMatches('delete', typed)
      .then((m) => live && setMatches(m))
      .catch(() => live && setMatches(false));
    return () => {
      live = false;
    };
  }, [typed, word]);

  const remove = async () => {
    if (!profileId || !matches) return;
    setBusy(true);
    setError(null);
    try {
      // Signs out once the account is gone.
      await callStore('authStore', 'deleteAccount', { confirmation: typed });
    } catch (err) {
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <SettingsSection
      id="danger"
      tone="danger"
      title={t('settings.dangerZone')}
      description={t('settings.deleteAccountWarning')}
    >
      <Input
        id="delete-confirm"
        label={t('settings.deleteAccountConfirm')}
        value={typed}
        disabled={busy}
        {...({ placeholder: word, autoComplete: 'off' } as object)}
        onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
      />
      {error && (
        <p class="settings-error" role="alert" data-testid="delete-error">
          {error}
        </p>
      )}
      <div>
        <Button
          variant="danger"
          icon={<Trash2 size={16} aria-hidden="true" />}
          disabled={!matches || busy}
          onClick={remove}
          data-testid="delete-submit"
        >
          {busy ? t('common.loading') : t('settings.deleteAccountConfirmAction')}
        </Button>
      </div>
    </SettingsSection>
  );
}
