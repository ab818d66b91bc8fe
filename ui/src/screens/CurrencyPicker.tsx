// The currency list shared by the gym forms: a search over the core's
// currency options (the preferred codes, the current one, then every other,
// matched on code or localised name) and one option per currency. Picking
// one only calls `onChange`.
import { useEffect, useState } from 'preact/hooks';
import { Check, Search } from 'lucide-preact';
import { Input } from '../kit';
import { callStore } from '../state/stores';
import { t } from '../state/i18n';

export function CurrencyPicker({
  value,
  onChange,
  disabled = false,
}: {
  value: string;
  onChange: (code: string) => void;
  disabled?: boolean;
}) {
  const [query, setQuery] = useState('');
  const [options, setOptions] = useState<Array<{ code: string; name: string }>>([]);

  useEffect(() => {
    let live = true;
    callStore('financeStore', 'currencyOptions', { query, current: value })
      .then((list) => live && setOptions(list))
      .catch((err) => console.error('[currency] list failed:', err));
    return () => {
      live = false;
    };
  }, [query, value]);

  return (
    <div class="stack gap-2" data-testid="currency-picker">
      <Input
        type="search"
        icon={<Search size={16} />}
        value={query}
        disabled={disabled}
        {...({
          placeholder: t('gymSettings.currency.search'),
          'aria-label': t('gymSettings.currency.search'),
          autoComplete: 'off',
        } as object)}
        onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          // Searching is not submitting the form the picker sits in.
          if (e.key === 'Enter') e.preventDefault();
        }}
      />
      {options.length === 0 ? (
        <p class="text-secondary">{t('gymSettings.currency.noMatches')}</p>
      ) : (
        <div role="listbox" aria-label={t('gymSettings.currency.label')} class="stack currency-list">
          {options.map((o) => (
            <button
              type="button"
              role="option"
              key={o.code}
              aria-selected={o.code === value}
              disabled={disabled}
              class="row gap-2 btn btn-ghost btn-sm"
              onClick={() => onChange(o.code)}
            >
              <strong>{o.code}</strong>
              <span class="text-secondary grow">{o.name}</span>
              {o.code === value && <Check size={14} aria-hidden="true" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
