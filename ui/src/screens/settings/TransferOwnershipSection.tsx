// Handing the gym to another active admin or trainer (owners only, online
// only). On success the gym is gone from this account and the page leaves for
// the gym creation screen.
import { useEffect, useState } from 'preact/hooks';
import { ArrowLeftRight } from 'lucide-preact';
import { Button, Input, Select } from '../../kit';
import { t } from '../../state/i18n';
import { userMessage } from '../../state/errors';
import { authState, callStore, gymState, staffState } from '../../state/stores';
import { SettingsSection } from './SettingsSection';
import { failureField } from './errors';
import { settingsRules } from './rules';

export function TransferOwnershipSection() {
  const gymS = gymState.value;
  const gym = gymS?.gym ?? null;
  const isOwner = gymS?.membership?.role === 'owner';
  const profileId = authState.value?.profile?.id ?? '';
  const staff = staffState.value?.staff;
  const [candidates, setCandidates] = useState<Array<{ id: string; label: string }>>([]);
  const [chosen, setChosen] = useState('');
  const [typed, setTyped] = useState('');
  const [nameMatches, setNameMatches] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selectError, setSelectError] = useState<string | undefined>(undefined);

  useEffect(() => {
    if (gym && isOwner)
      void callStore('staffStore', 'loadStaff', { gymId: gym.id }).catch((err) =>
        console.error('[settings] staff load failed:', err),
      );
  }, [gym?.id, isOwner]);
  useEffect(() => {
    let live = true;
    settingsRules
      .transferCandidates(staff ?? [], profileId)
      .then((c) => live && setCandidates(c))
      .catch(() => live && setCandidates([]));
    return () => {
      live = false;
    };
  }, [staff, profileId]);
  useEffect(() => {
    let live = true;
    settingsRules
      .confirmMatches('transfer', typed, gym?.name ?? '')
      .then((m) => live && setNameMatches(m))
      .catch(() => live && setNameMatches(false));
    return () => {
      live = false;
    };
  }, [typed, gym?.name]);

  if (!gym || !isOwner) return null;

  const transfer = async () => {
    setBusy(true);
    setError(null);
    setSelectError(undefined);
    try {
      await callStore('gymStore', 'transferOwnership', { newOwnerProfileId: chosen });
      // The active-gym store has let go of the gym: the routes lead to gym creation.
      window.history.pushState(null, '', '/create-gym');
      window.dispatchEvent(new PopStateEvent('popstate'));
    } catch (err) {
      if (failureField(err) === 'newOwnerProfileId') setSelectError(userMessage(err));
      else setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <SettingsSection
      id="transfer"
      tone="danger"
      title={t('settings.transferOwnership')}
      description={t('settings.transferOwnershipWarning')}
    >
      {candidates.length === 0 ? (
        <p class="text-sm text-muted" data-testid="transfer-no-staff">
          {t('settings.transferOwnershipNoStaff')}
        </p>
      ) : (
        <div class="stack gap-3">
          <Select
            id="transfer-target"
            label={t('settings.transferOwnershipSelect')}
            placeholder={t('settings.transferOwnershipSelectPlaceholder')}
            value={chosen}
            error={selectError}
            {...({ disabled: busy } as object)}
            options={candidates.map((c) => ({ value: c.id, label: c.label }))}
            onChange={(e) => {
              setChosen((e.currentTarget as HTMLSelectElement).value);
              setSelectError(undefined);
            }}
          />
          <Input
            id="transfer-confirm"
            label={t('settings.transferOwnershipConfirm')}
            value={typed}
            disabled={busy}
            {...({ placeholder: gym.name ?? '', autoComplete: 'off' } as object)}
            onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
          />
          {error && (
            <p class="settings-error" role="alert" data-testid="transfer-error">
              {error}
            </p>
          )}
          <div>
            <Button
              variant="danger"
              icon={<ArrowLeftRight size={16} aria-hidden="true" />}
              disabled={!chosen || !nameMatches || busy}
              onClick={transfer}
              data-testid="transfer-submit"
            >
              {busy ? t('common.loading') : t('settings.transferOwnershipAction')}
            </Button>
          </div>
        </div>
      )}
    </SettingsSection>
  );
}
