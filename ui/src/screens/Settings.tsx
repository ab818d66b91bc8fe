// The settings page's frame: appearance, language and the sync section. The
// profile, gym and notification sections come with their own work.
import { SyncSettingsSection } from '../sync/SyncSettingsSection';
import { Select } from '../kit';
import { t } from '../state/i18n';
import { setTheme, uiState } from '../state/ui';
import { LanguageSelect } from '../app/LanguageSelect';
import type { Theme } from '../state/types';
import { NotificationSection } from './settings/NotificationSection';

export function Settings() {
  const ui = uiState.value;
  return (
    <section class="page settings-page" data-testid="screen">
      <h1 class="page-title">{t('navigation.settings')}</h1>
      <div class="card settings-card">
        <div class="card-section settings-grid">
          <Select
            label={t('settings.theme.title')}
            id="settings-theme"
            value={ui?.theme ?? 'dark'}
            options={[
              { value: 'light', label: t('settings.theme.light') },
              { value: 'dark', label: t('settings.theme.dark') },
              { value: 'system', label: t('settings.theme.system') },
            ]}
            onChange={(e) => void setTheme((e.currentTarget as HTMLSelectElement).value as Theme)}
          />
          <LanguageSelect id="settings-language" />
        </div>
      </div>
      <NotificationSection />
      <SyncSettingsSection />
    </section>
  );
}
