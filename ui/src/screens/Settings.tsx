// The settings page: the user's own sections, and for owners and
// administrators the gym's, in the one canonical order.
import { FileText } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { Button } from '../kit';
import { currentLanguage, t } from '../state/i18n';
import { openExternalUrl, setLanguage, setTheme, uiState } from '../state/ui';
import { gymState } from '../state/stores';
import type { Theme } from '../state/types';
import { SyncSettingsSection } from '../sync/SyncSettingsSection';
import { Monitor, Moon, Sun } from 'lucide-preact';
import { DangerZoneSection } from './settings/DangerZoneSection';
import { GymSettingsSection } from './settings/GymSettingsSection';
import { orderSettingsSections } from './settings/order';
import { ProfileSection } from './settings/ProfileSection';
import { SecuritySection } from './settings/SecuritySection';
import { SettingsSection } from './settings/SettingsSection';
import { TransferOwnershipSection } from './settings/TransferOwnershipSection';
import { settingsRules } from './settings/rules';
import { APP_VERSION } from './settings/version';
import './settings/settings.css';

const LANGUAGES = [
  { code: 'en', key: 'settings.languageEn' },
  { code: 'es', key: 'settings.languageEs' },
  { code: 'it', key: 'settings.languageIt' },
];
const THEMES: Array<{ value: Theme; icon: ComponentChildren }> = [
  { value: 'light', icon: <Sun size={16} aria-hidden="true" /> },
  { value: 'dark', icon: <Moon size={16} aria-hidden="true" /> },
  { value: 'system', icon: <Monitor size={16} aria-hidden="true" /> },
];

function LanguageSection() {
  const current = uiState.value?.language ?? currentLanguage();
  return (
    <SettingsSection id="language" title={t('settings.language')}>
      <div class="settings-choice">
        {LANGUAGES.map((l) => (
          <Button
            key={l.code}
            variant="outline"
            aria-pressed={current === l.code}
            data-language={l.code}
            onClick={() => void setLanguage(l.code)}
          >
            {t(l.key)}
          </Button>
        ))}
      </div>
    </SettingsSection>
  );
}

function AppearanceSection() {
  const theme = uiState.value?.theme ?? 'system';
  return (
    <SettingsSection id="appearance" title={t('settings.appearance')}>
      <p class="text-sm text-secondary">{t('settings.theme.description')}</p>
      <div class="settings-choice" role="radiogroup" aria-label={t('settings.theme.title')}>
        {THEMES.map((o) => (
          <Button
            key={o.value}
            variant="outline"
            role="radio"
            aria-checked={theme === o.value}
            icon={o.icon}
            data-theme={o.value}
            onClick={() => void setTheme(o.value)}
          >
            {t(`settings.theme.${o.value}`)}
          </Button>
        ))}
      </div>
    </SettingsSection>
  );
}

function LegalSection() {
  const open = (path: 'privacy' | 'terms') =>
    void settingsRules
      .legalUrl(path)
      .then(openExternalUrl)
      .catch((err) => console.error('[settings] legal link failed:', err));
  return (
    <SettingsSection id="legal" title={t('settings.legal')}>
      <div class="row gap-2">
        <Button variant="ghost" icon={<FileText size={16} aria-hidden="true" />} onClick={() => open('privacy')}>
          {t('settings.privacyPolicy')}
        </Button>
        <Button variant="ghost" icon={<FileText size={16} aria-hidden="true" />} onClick={() => open('terms')}>
          {t('settings.termsOfService')}
        </Button>
      </div>
    </SettingsSection>
  );
}

function AboutSection() {
  return (
    <SettingsSection id="about" title={t('settings.about')}>
      <p>{t('settings.appTagline')}</p>
      <p class="text-sm text-muted" data-testid="app-version">
        {t('settings.version')} {APP_VERSION}
      </p>
    </SettingsSection>
  );
}
import { NotificationSection } from './settings/NotificationSection';

export function Settings() {
  const isOwnerOrAdmin = gymState.value?.isOwnerOrAdmin ?? false;
  const sections = orderSettingsSections('desktop', [
    { id: 'profile', node: <ProfileSection /> },
    { id: 'security', node: <SecuritySection /> },
    { id: 'product', node: <GymSettingsSection /> },
    { id: 'notifications', node: <NotificationSection /> },
    { id: 'language', node: <LanguageSection /> },
    { id: 'appearance', node: <AppearanceSection /> },
    { id: 'sync', node: <SyncSettingsSection /> },
    { id: 'legal', node: <LegalSection /> },
    { id: 'about', node: <AboutSection /> },
    isOwnerOrAdmin && { id: 'transfer', node: <TransferOwnershipSection /> },
    { id: 'danger', node: <DangerZoneSection /> },
  ]);
  return (
    <section class="page settings-page" data-testid="screen">
      <h1 class="page-title">{t('settings.title')}</h1>
      <div class="settings-sections">
        {sections.map((s) => (
          <div key={s.id} class="settings-slot" data-slot={s.id}>
            {s.node}
          </div>
        ))}
      </div>
    </section>
  );
}
