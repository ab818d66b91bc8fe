// The gym section: name and place, the logo for every role that sees it, and
// for owners and administrators the currency, the time zone and the
// practitioners-may-collect switch.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Building2, Trash2, Upload } from 'lucide-preact';
import { Button, Modal, Select } from '../../kit';
import { currentLanguage, t } from '../../state/i18n';
import { userMessage } from '../../state/errors';
import { callStore, gymState } from '../../state/stores';
import type { Gym } from '../../state/types';
import { CurrencyPicker } from '../CurrencyPicker';
import { SettingsSection, SettingsToggle } from './SettingsSection';
import { fileToBase64, renderLogoPng } from './files';
import { settingsRules, type GymView } from './rules';

const LOGO_TYPES = 'image/png,image/jpeg,image/webp';

function GymLogoControl({ gym }: { gym: Gym }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chooser = useRef<HTMLInputElement>(null);

  const upload = async (file: File | undefined) => {
    if (chooser.current) chooser.current.value = '';
    if (!file) return;
    setBusy(true);
    setError(null);
    try {
      // A file the core would refuse by type is not drawn at all.
      let png = '';
      if (LOGO_TYPES.split(',').includes(file.type)) png = await fileToBase64(await renderLogoPng(file));
      await callStore('gymStore', 'uploadGymLogo', { contentType: file.type, inputBytes: file.size, png });
    } catch (err) {
      console.error('[gymSettings] logo upload failed:', err);
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await callStore('gymStore', 'removeGymLogo');
    } catch (err) {
      console.error('[gymSettings] logo remove failed:', err);
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };
  const label = t(gym.logoUrl ? 'gymSettings.logo.replace' : 'gymSettings.logo.upload');
  return (
    <div class="settings-avatar" data-testid="logo-control">
      <span class="gym-logo-box">
        {gym.logoUrl ? <img src={gym.logoUrl} alt="" data-testid="logo-image" /> : <Building2 size={28} />}
      </span>
      <div class="stack gap-2">
        <div class="row gap-2">
          <input
            ref={chooser}
            type="file"
            class="sr-file"
            accept={LOGO_TYPES}
            aria-label={t('gymSettings.logo.upload')}
            data-testid="logo-file"
            onChange={(e) => void upload((e.currentTarget as HTMLInputElement).files?.[0])}
          />
          <Button
            variant="outline"
            size="sm"
            loading={busy}
            icon={<Upload size={16} aria-hidden="true" />}
            onClick={() => chooser.current?.click()}
          >
            {label}
          </Button>
          {gym.logoUrl && (
            <Button
              variant="ghost"
              size="sm"
              disabled={busy}
              icon={<Trash2 size={16} aria-hidden="true" />}
              onClick={remove}
            >
              {t('common.remove')}
            </Button>
          )}
        </div>
        <p class="text-sm text-secondary">{t('gymSettings.logo.hint')}</p>
        {error && (
          <p class="settings-error" role="alert" data-testid="logo-error">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}

function GymCurrencyControl({ code, label }: { code: string; label: string }) {
  const [open, setOpen] = useState(false);
  const [target, setTarget] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const close = () => {
    setOpen(false);
    setTarget(null);
    setError(null);
  };
  const pick = async (picked: string) => {
    const plan = await settingsRules.planCurrencyChange(code, picked);
    if (plan.kind === 'unchanged') close();
    else setTarget(plan.to);
  };
  const confirm = async () => {
    if (!target) return;
    setBusy(true);
    setError(null);
    try {
      await callStore('gymStore', 'setGymCurrency', { code: target });
      close();
    } catch (err) {
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="stack gap-2">
      <span class="font-medium">{t('gymSettings.currency.label')}</span>
      <span class="text-sm text-secondary">{t('gymSettings.currency.hint')}</span>
      <div>
        <Button
          variant="outline"
          aria-label={t('gymSettings.currency.change', { currency: code })}
          data-testid="currency-change"
          onClick={() => setOpen(true)}
        >
          {label}
        </Button>
      </div>
      <Modal
        isOpen={open}
        onClose={close}
        size="md"
        title={
          target ? t('gymSettings.currency.warning.title', { currency: target }) : t('gymSettings.currency.modalTitle')
        }
        footer={
          target ? (
            <>
              <Button variant="ghost" disabled={busy} onClick={() => setTarget(null)}>
                {t('common.back')}
              </Button>
              <Button loading={busy} onClick={confirm} data-testid="currency-confirm">
                {t('gymSettings.currency.confirm')}
              </Button>
            </>
          ) : (
            <Button variant="ghost" onClick={close}>
              {t('common.cancel')}
            </Button>
          )
        }
      >
        {target ? (
          <div class="stack gap-3">
            {error && (
              <div class="alert alert-danger" role="alert">
                {error}
              </div>
            )}
            <ul class="stack gap-1">
              <li>{t('gymSettings.currency.warning.totals', { currency: target })}</li>
              <li>{t('gymSettings.currency.warning.past', { previous: code })}</li>
              <li>{t('gymSettings.currency.warning.noConversion')}</li>
            </ul>
          </div>
        ) : (
          <CurrencyPicker value={code} onChange={(c) => void pick(c)} />
        )}
      </Modal>
    </div>
  );
}

export function GymSettingsSection() {
  const state = gymState.value;
  const gym = state?.gym ?? null;
  const isOwnerOrAdmin = state?.isOwnerOrAdmin ?? false;
  const [view, setView] = useState<GymView | null>(null);
  const [zoneError, setZoneError] = useState<string | null>(null);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const [switchBusy, setSwitchBusy] = useState(false);
  const language = currentLanguage();

  useEffect(() => {
    if (!gym) return;
    let live = true;
    settingsRules
      .gymView(gym.currency ?? '', gym.timezone ?? '')
      .then((v) => live && setView(v))
      .catch((err) => console.error('[gymSettings] view failed:', err));
    return () => {
      live = false;
    };
  }, [gym?.currency, gym?.timezone, language]);

  if (!gym) return null;
  const place = gym as Gym & { city?: string | null; country?: string | null };

  const chooseZone = async (zone: string) => {
    setZoneError(null);
    try {
      await callStore('gymStore', 'setGymTimezone', { zone });
    } catch (err) {
      setZoneError(userMessage(err));
    }
  };
  // The switch always shows the gym's saved flag: a failed save leaves it as it was.
  const toggle = async () => {
    setSwitchError(null);
    setSwitchBusy(true);
    try {
      await callStore('gymStore', 'setPractitionersCanCollectPayments', {
        flag: !(gym.practitionersCanCollectPayments ?? false),
      });
    } catch (err) {
      setSwitchError(userMessage(err));
    } finally {
      setSwitchBusy(false);
    }
  };

  return (
    <SettingsSection id="product" title={t('gymSettings.title')} icon={<Building2 size={18} />}>
      <dl class="settings-pairs">
        <dt>{t('gym.name')}</dt>
        <dd data-testid="gym-settings-name">{gym.name}</dd>
        {place.city && (
          <>
            <dt>{t('settings.gymCity')}</dt>
            <dd>{place.city}</dd>
          </>
        )}
        {place.country && (
          <>
            <dt>{t('settings.gymCountry')}</dt>
            <dd>{place.country}</dd>
          </>
        )}
      </dl>
      <p class="text-sm text-secondary">{t('gymSettings.logo.description')}</p>
      <GymLogoControl gym={gym} />
      {isOwnerOrAdmin && view && (
        <>
          <hr class="settings-divider" />
          <GymCurrencyControl code={gym.currency ?? ''} label={view.currencyLabel} />
          <hr class="settings-divider" />
          <div class="stack gap-1">
            <Select
              id="settings-timezone"
              label={t('services.timezone.label')}
              value={view.timezone}
              options={view.timeZones.map((z) => ({ value: z, label: z }))}
              onChange={(e) => void chooseZone((e.currentTarget as HTMLSelectElement).value)}
            />
            <span class="text-sm text-secondary">{t('services.timezone.hint')}</span>
            {zoneError && (
              <p class="settings-error" role="alert">
                {zoneError}
              </p>
            )}
          </div>
          <hr class="settings-divider" />
          <SettingsToggle
            label={t('gymSettings.practitionersCollect')}
            description={t('gymSettings.practitionersCollectHint')}
            checked={gym.practitionersCanCollectPayments ?? false}
            disabled={switchBusy}
            onChange={() => void toggle()}
            testId="practitioners-collect"
          />
          {switchError && (
            <p class="settings-error" role="alert" data-testid="practitioners-collect-error">
              {switchError}
            </p>
          )}
        </>
      )}
    </SettingsSection>
  );
}
