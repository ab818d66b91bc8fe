// The agenda's day grid (hour rows, one column per practitioner, blocks laid
// out in lanes) and week grid (seven days of items). The core computes every
// position and label; these render them.
import { t } from '../../state/i18n';
import type { AgendaBlock, AgendaItem, AgendaView } from '../../state/servicesTypes';
import { PaymentStateBadge } from './PaymentStateBadge';

function ItemLines({ item }: { item: AgendaItem }) {
  return (
    <>
      <div class="truncate">{item.names ?? t('services.agenda.noAttendees')}</div>
      {item.seats && <div class="text-secondary">{t('services.agenda.seats', item.seats)}</div>}
    </>
  );
}

export function AgendaDayGrid({
  day,
  open,
}: {
  day: NonNullable<AgendaView['day']>;
  open: (appointmentId: string) => void;
}) {
  const height = day.hours.length * 56;
  return (
    <div class="agenda-day" data-testid="agenda-day-grid">
      <div class="agenda-rail">
        {day.showHeaders && <div class="agenda-rail-header" />}
        {day.hours.map((h) => (
          <div key={h} class="agenda-rail-hour">
            {h}
          </div>
        ))}
      </div>
      {day.columns.map((c) => (
        <div key={c.id} class="agenda-column" data-testid="agenda-column">
          {day.showHeaders && <div class="agenda-column-header truncate">{c.name}</div>}
          <div class="agenda-column-body" style={{ height: `${height}px` }}>
            {day.hours.map((h) => (
              <div key={h} class="agenda-hour-line" />
            ))}
            {c.blocks.map((b) => (
              <DayBlock key={b.id} block={b} open={open} />
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

function DayBlock({ block: b, open }: { block: AgendaBlock; open: (id: string) => void }) {
  const style: Record<string, string> = {
    top: `${b.topPct}%`,
    height: `${b.heightPct}%`,
    left: `${(b.lane / b.lanes) * 100}%`,
    width: `${100 / b.lanes}%`,
  };
  if (b.color) style.borderLeft = `4px solid ${b.color}`;
  return (
    <button type="button" class="agenda-block" style={style} onClick={() => open(b.id)} data-testid="agenda-item">
      <div class="font-medium truncate">
        {b.timeRange} {b.serviceName ?? ''}
      </div>
      <ItemLines item={b} />
      <PaymentStateBadge state={b.payment} />
    </button>
  );
}

export function AgendaWeekGrid({
  week,
  showPractitioner,
  open,
}: {
  week: NonNullable<AgendaView['week']>;
  showPractitioner: boolean;
  open: (appointmentId: string) => void;
}) {
  return (
    <div class="agenda-week" data-testid="agenda-week-grid">
      {week.map((d) => (
        <div key={d.key} class={`agenda-week-day${d.isToday ? ' is-today' : ''}`} data-testid="agenda-week-day">
          <div class="font-medium text-sm">{d.label}</div>
          {d.items.length === 0 ? (
            <div class="text-muted text-xs">{t('services.agenda.emptyWeekDay')}</div>
          ) : (
            d.items.map((item) => (
              <button
                key={item.id}
                type="button"
                class="agenda-week-item"
                style={item.color ? { borderLeft: `4px solid ${item.color}` } : undefined}
                onClick={() => open(item.id)}
                data-testid="agenda-item"
              >
                <div class="font-medium truncate">
                  {item.time} {item.serviceName ?? ''}
                </div>
                <ItemLines item={item} />
                {showPractitioner && <div class="text-secondary truncate">{item.practitionerName}</div>}
              </button>
            ))
          )}
        </div>
      ))}
    </div>
  );
}
