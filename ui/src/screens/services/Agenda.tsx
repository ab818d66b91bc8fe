// The agenda: a day or a week of appointments in the gym's zone. Owners and
// administrators see every practitioner and may filter by one; a
// practitioner sees their own. The core computes the days, lanes and labels.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { CalendarDays, ChevronLeft, ChevronRight, Plus } from 'lucide-preact';
import { Button, Card, EmptyState, PageLoading, Select } from '../../kit';
import { t } from '../../state/i18n';
import { callStore } from '../../state/stores';
import type { AgendaView } from '../../state/servicesTypes';
import { AgendaBookingDialog } from './AgendaBookingDialog';
import { AgendaDayGrid, AgendaWeekGrid } from './AgendaGrids';
import { AppointmentDetailModal } from './AppointmentDetailModal';
import { RejectionNotices } from './RejectionNotices';
import { useServicesViewer } from './servicesData';
import { useServicesSnapshot } from './shared';
import './agenda.css';

export function Agenda() {
  const viewer = useServicesViewer();
  const { state } = useServicesSnapshot();
  const [view, setView] = useState<'day' | 'week'>('day');
  const [anchor, setAnchor] = useState<string | null>(null);
  const [filter, setFilter] = useState<string | null>(null);
  const [agenda, setAgenda] = useState<AgendaView | null>(null);
  const [booking, setBooking] = useState(false);
  const [openId, setOpenId] = useState<string | null>(null);
  const snapshot = state?.snapshot;

  useEffect(() => {
    if (!snapshot) return;
    let live = true;
    void callStore('servicesStore', 'agendaView', { view, anchor, practitionerId: filter })
      .then((a) => live && setAgenda(a))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [snapshot, view, anchor, filter]);

  if (!viewer || !snapshot || !agenda) return <PageLoading />;

  const newAppointment = () => setBooking(true);

  return (
    <section class="page stack gap-4" data-testid="agenda-screen">
      <header class="page-header row between">
        <div>
          <h1 class="page-title">{t('services.agenda.title')}</h1>
          <p class="text-secondary">
            {t(agenda.isAdmin ? 'services.agenda.subtitleAdmin' : 'services.agenda.subtitlePractitioner')}
          </p>
        </div>
        <Button icon={<Plus size={16} />} onClick={newAppointment} data-testid="agenda-new">
          {t('services.agenda.newAppointment')}
        </Button>
      </header>

      <RejectionNotices />
      {state?.error && (
        <div class="banner banner-danger" role="alert">
          {state.error}
        </div>
      )}

      <div class="row gap-2 agenda-toolbar">
        <Button
          variant="ghost"
          size="sm"
          aria-label={t('services.agenda.previous')}
          title={t('services.agenda.previous')}
          icon={<ChevronLeft size={16} />}
          onClick={() => setAnchor(agenda.previousAnchor)}
          data-testid="agenda-previous"
        />
        <Button variant="outline" size="sm" onClick={() => setAnchor(null)} data-testid="agenda-today">
          {t('services.agenda.today')}
        </Button>
        <Button
          variant="ghost"
          size="sm"
          aria-label={t('services.agenda.next')}
          title={t('services.agenda.next')}
          icon={<ChevronRight size={16} />}
          onClick={() => setAnchor(agenda.nextAnchor)}
          data-testid="agenda-next"
        />
        <span class="agenda-heading" data-testid="agenda-heading">
          {agenda.heading}
        </span>
        <div class="tabs row gap-4 grow" role="tablist">
          {(['day', 'week'] as const).map((v) => (
            <button
              key={v}
              type="button"
              role="tab"
              aria-selected={view === v}
              class={`tab${view === v ? ' is-active' : ''}`}
              onClick={() => setView(v)}
              data-testid={`agenda-view-${v}`}
            >
              {t(`services.agenda.view.${v}`)}
            </button>
          ))}
        </div>
        {agenda.isAdmin && (
          <Select
            label={t('services.agenda.practitioner')}
            value={filter ?? ''}
            options={[
              { value: '', label: t('services.agenda.allPractitioners') },
              ...agenda.practitioners.map((p) => ({ value: p.id, label: p.name })),
            ]}
            onChange={(e) => setFilter((e.target as HTMLSelectElement).value || null)}
            data-testid="agenda-filter"
          />
        )}
      </div>

      {agenda.view === 'week' && agenda.week ? (
        <AgendaWeekGrid week={agenda.week} showPractitioner={agenda.isAdmin} open={setOpenId} />
      ) : agenda.count === 0 || !agenda.day ? (
        <Card>
          <EmptyState
            icon={CalendarDays as unknown as ComponentType<{ size?: number; class?: string }>}
            title={t('services.agenda.emptyDay.title')}
            description={t('services.agenda.emptyDay.description')}
            action={{ label: t('services.agenda.newAppointment'), onClick: newAppointment }}
          />
        </Card>
      ) : (
        <AgendaDayGrid day={agenda.day} open={setOpenId} />
      )}

      <AgendaBookingDialog
        isOpen={booking}
        onClose={() => setBooking(false)}
        initialDate={agenda.anchor}
        initialPractitioner={agenda.isAdmin ? filter : viewer.userId}
      />
      <AppointmentDetailModal appointmentId={openId} onClose={() => setOpenId(null)} />
    </section>
  );
}
