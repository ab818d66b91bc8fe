// Choosing the patient of a booking: a registered patient, a gym member
// (administrators only) or a new person typed in with a name and a phone.
import { Check, Search } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { Input } from '../../kit';
import { t } from '../../state/i18n';
import { htmlAttrs } from '../htmlAttrs';
import { callStore } from '../../state/stores';
import type { PatientOption, PatientRef } from '../../state/servicesTypes';

type Tab = 'existing' | 'member' | 'external';

export function PatientPicker({
  canPickMember,
  value,
  onChange,
}: {
  canPickMember: boolean;
  value: PatientRef | null;
  onChange: (value: PatientRef | null) => void;
}) {
  const [tab, setTab] = useState<Tab>('existing');
  const [search, setSearch] = useState('');
  const [options, setOptions] = useState<PatientOption[]>([]);
  const [external, setExternal] = useState({ fullName: '', phone: '' });

  useEffect(() => {
    if (tab === 'external') return;
    let live = true;
    void callStore('servicesStore', 'patientOptions', { tab, search })
      .then((list) => live && setOptions(list))
      .catch(() => live && setOptions([]));
    return () => {
      live = false;
    };
  }, [tab, search]);

  const choose = (next: Tab) => {
    setTab(next);
    setSearch('');
    onChange(null);
    if (next === 'external' && (external.fullName || external.phone)) onChange({ kind: 'external', ...external });
  };
  const typed = (patch: Partial<typeof external>) => {
    const next = { ...external, ...patch };
    setExternal(next);
    onChange({ kind: 'external', ...next });
  };
  const chosenId = value?.kind === 'existing' ? value.patientId : value?.kind === 'member' ? value.profileId : null;
  const tabs: Tab[] = canPickMember ? ['existing', 'member', 'external'] : ['existing', 'external'];

  return (
    <div class="stack gap-2" data-testid="patient-picker">
      <span class="font-medium text-sm">{t('services.patient.label')}</span>
      <div class="tabs row gap-4" role="tablist">
        {tabs.map((k) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={tab === k}
            class={`tab${tab === k ? ' is-active' : ''}`}
            onClick={() => choose(k)}
            data-testid={`patient-tab-${k}`}
          >
            {t(`services.patient.${k}`)}
          </button>
        ))}
      </div>
      {tab === 'external' ? (
        <>
          <div class="row gap-2">
            <Input
              className="grow"
              label={t('services.patient.fullName')}
              value={external.fullName}
              onInput={(e) => typed({ fullName: (e.target as HTMLInputElement).value })}
              data-testid="patient-full-name"
            />
            <Input
              className="grow"
              type="tel"
              label={t('services.patient.phone')}
              value={external.phone}
              onInput={(e) => typed({ phone: (e.target as HTMLInputElement).value })}
              data-testid="patient-phone"
            />
          </div>
          <p class="text-secondary text-xs">{t('services.patient.externalHint')}</p>
        </>
      ) : (
        <>
          <Input
            icon={<Search size={14} />}
            label={t('services.patient.search')}
            {...htmlAttrs({ placeholder: t('services.patient.search') })}
            value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
            data-testid="patient-search"
          />
          <div class="picker-list">
            {options.length === 0 ? (
              <div class="text-muted text-sm picker-entry">{t('services.patient.noResults')}</div>
            ) : (
              options.map((o) => (
                <button
                  key={o.id}
                  type="button"
                  class={`picker-entry${chosenId === o.id ? ' is-selected' : ''}`}
                  onClick={() =>
                    onChange(
                      tab === 'member' ? { kind: 'member', profileId: o.id } : { kind: 'existing', patientId: o.id },
                    )
                  }
                  data-testid="patient-option"
                >
                  <span class="grow">
                    <span>{o.name}</span>
                    {o.detail && <span class="text-secondary text-xs"> {o.detail}</span>}
                  </span>
                  {chosenId === o.id && <Check size={14} aria-hidden="true" />}
                </button>
              ))
            )}
          </div>
        </>
      )}
    </div>
  );
}
