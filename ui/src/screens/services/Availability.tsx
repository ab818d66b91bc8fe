// A practitioner's weekly hours and time off: the editor the services screen
// opens for any practitioner, and the screen where practitioners keep their own.
import { useState } from 'preact/hooks';
import { Plus, Trash2 } from 'lucide-preact';
import { Button, Card, Input, PageLoading, Select, Textarea } from '../../kit';
import { callStore } from '../../state/stores';
import { t } from '../../state/i18n';
import { htmlAttrs } from '../htmlAttrs';
import { userMessage } from '../../state/errors';
import type { ServicesSnapshot } from '../../state/servicesTypes';
import { useCatalogueView, useServicesSnapshot } from './shared';
import './services.css';

const REASON_MAX = 200;

export function AvailabilityEditor({
  practitionerId,
  snapshot,
}: {
  practitionerId: string;
  snapshot: ServicesSnapshot;
}) {
  const [weekday, setWeekday] = useState('1');
  const [from, setFrom] = useState('09:00');
  const [to, setTo] = useState('13:00');
  const [offFrom, setOffFrom] = useState('');
  const [offTo, setOffTo] = useState('');
  const [reason, setReason] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const zone = snapshot.timezone;
  const view = useCatalogueView();
  // The week from Monday with its day names, as the core words them.
  const week = view?.weekdays ?? [];

  const run = async (action: () => Promise<unknown>, after?: () => void) => {
    setError(null);
    setBusy(true);
    try {
      await action();
      after?.();
    } catch (err) {
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const windows = snapshot.availability.filter((w) => w.practitionerId === practitionerId);
  const timeOff = snapshot.timeOff
    .filter((o) => o.practitionerId === practitionerId)
    .sort((a, b) => (a.startsAt ?? 0) - (b.startsAt ?? 0));
  const weekOptions = week.map((d) => ({ value: String(d.weekday), label: d.name }));

  return (
    <div class="stack gap-4 availability-editor" data-testid="availability-editor">
      <section class="stack gap-2">
        <h3 class="section-title">{t('services.availability.weekly')}</h3>
        <p class="text-secondary text-sm">{t('services.availability.weeklyHint', { zone })}</p>
        <ul class="availability-week">
          {week.map(({ weekday: d, name }) => {
            const own = windows
              .filter((w) => w.weekday === d)
              .sort((a, b) => (a.startTime ?? '').localeCompare(b.startTime ?? ''));
            return (
              <li key={d} class="availability-day" data-testid={`availability-day-${d}`}>
                <span class="availability-day-name">{name}</span>
                <span class="row gap-2 wrap">
                  {own.length === 0 ? (
                    <span class="text-muted">{t('services.availability.closed')}</span>
                  ) : (
                    own.map((w) => (
                      <span key={w.id} class="availability-window">
                        {w.startTime} – {w.endTime}
                        <button
                          type="button"
                          class="icon-button"
                          aria-label={t('services.availability.removeWindow')}
                          disabled={busy}
                          onClick={() =>
                            void run(() => callStore('servicesStore', 'removeAvailability', { windowId: w.id }))
                          }
                        >
                          <Trash2 size={14} />
                        </button>
                      </span>
                    ))
                  )}
                </span>
              </li>
            );
          })}
        </ul>
        <div class="row gap-2 wrap availability-add">
          <Select
            id="availability-weekday"
            label={t('services.availability.weekday')}
            value={weekday}
            options={weekOptions}
            onChange={(e) => setWeekday((e.target as HTMLSelectElement).value)}
          />
          <Input
            id="availability-from"
            type="time"
            label={t('services.availability.from')}
            value={from}
            clearable={false}
            onInput={(e) => setFrom((e.target as HTMLInputElement).value)}
          />
          <Input
            id="availability-to"
            type="time"
            label={t('services.availability.to')}
            value={to}
            clearable={false}
            onInput={(e) => setTo((e.target as HTMLInputElement).value)}
          />
          <Button
            icon={<Plus size={16} />}
            disabled={busy}
            data-testid="availability-add-window"
            onClick={() =>
              void run(() =>
                callStore('servicesStore', 'addAvailability', {
                  practitionerId,
                  weekday: Number(weekday),
                  startTime: from,
                  endTime: to,
                }),
              )
            }
          >
            {t('services.availability.addWindow')}
          </Button>
        </div>
      </section>

      <section class="stack gap-2">
        <h3 class="section-title">{t('services.availability.timeOff')}</h3>
        {timeOff.length === 0 ? (
          <p class="text-muted">{t('services.availability.noTimeOff')}</p>
        ) : (
          <ul class="availability-time-off">
            {timeOff.map((o) => (
              <li key={o.id} class="row gap-2" data-testid="time-off-row">
                <span>{view?.timeOff?.[o.id] ?? ''}</span>
                <button
                  type="button"
                  class="icon-button"
                  aria-label={t('services.availability.removeTimeOff')}
                  disabled={busy}
                  onClick={() => void run(() => callStore('servicesStore', 'removeTimeOff', { timeOffId: o.id }))}
                >
                  <Trash2 size={14} />
                </button>
              </li>
            ))}
          </ul>
        )}
        <div class="row gap-2 wrap availability-add">
          <Input
            id="time-off-from"
            type="datetime-local"
            label={t('services.availability.from')}
            value={offFrom}
            clearable={false}
            onInput={(e) => setOffFrom((e.target as HTMLInputElement).value)}
          />
          <Input
            id="time-off-to"
            type="datetime-local"
            label={t('services.availability.to')}
            value={offTo}
            clearable={false}
            onInput={(e) => setOffTo((e.target as HTMLInputElement).value)}
          />
        </div>
        <Textarea
          id="time-off-reason"
          label={t('services.availability.reason')}
          rows={2}
          {...htmlAttrs({ value: reason, maxLength: REASON_MAX })}
          onInput={(e) => setReason((e.target as HTMLTextAreaElement).value)}
        />
        <div>
          <Button
            icon={<Plus size={16} />}
            disabled={busy}
            data-testid="availability-add-time-off"
            onClick={() =>
              void run(
                () =>
                  callStore('servicesStore', 'addTimeOffLocal', { practitionerId, from: offFrom, to: offTo, reason }),
                () => {
                  setOffFrom('');
                  setOffTo('');
                  setReason('');
                },
              )
            }
          >
            {t('services.availability.addTimeOff')}
          </Button>
        </div>
      </section>

      {error && (
        <p class="field-error" role="alert" data-testid="availability-error">
          {error}
        </p>
      )}
    </div>
  );
}

/** The practitioner's own hours and time off. */
export function Availability() {
  const { snapshot, userId } = useServicesSnapshot();
  if (!snapshot || !userId) return <PageLoading />;
  return (
    <section class="page availability-page" data-testid="availability-screen">
      <header class="page-header">
        <h1 class="page-title">{t('services.availability.title')}</h1>
        <p class="text-secondary">{t('services.availability.subtitle')}</p>
      </header>
      <Card>
        <AvailabilityEditor practitionerId={userId} snapshot={snapshot} />
      </Card>
    </section>
  );
}
