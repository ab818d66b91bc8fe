// The language choice, on the settings page and on the sign-in screen.
import { Select } from '../kit';
import { t } from '../state/i18n';
import { setLanguage, uiState } from '../state/ui';

export function LanguageSelect({ id }: { id: string }) {
  return (
    <Select
      label={t('settings.language')}
      id={id}
      value={uiState.value?.language ?? 'en'}
      options={[
        { value: 'en', label: t('settings.languageEn') },
        { value: 'es', label: t('settings.languageEs') },
        { value: 'it', label: t('settings.languageIt') },
      ]}
      onChange={(e) => void setLanguage((e.currentTarget as HTMLSelectElement).value)}
    />
  );
}
