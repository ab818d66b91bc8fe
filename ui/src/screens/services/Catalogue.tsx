// The services screen for owners and administrators: the catalogue with the
// zone its times are read in, and the practitioners with their schedules and
// the invitation of new ones.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { CalendarClock, HeartHandshake, Pencil, Plus, UserPlus } from 'lucide-preact';
import { Badge, Button, Card, EmptyState, Modal, PageLoading, Select } from '../../kit';
import { callStore } from '../../state/stores';
import { t } from '../../state/i18n';
import { userMessage } from '../../state/errors';
import type { GymServiceRecord, ServicePractitioner, ServicesSnapshot } from '../../state/servicesTypes';
import { InviteByEmailForm } from '../GymInvites';
import { AvailabilityEditor } from './Availability';
import { ServiceDialog } from './ServiceDialog';
import { useCatalogueView, useServicesSnapshot } from './shared';
import './services.css';

type Tab = 'catalog' | 'practitioners';
const heart = HeartHandshake as unknown as ComponentType<{ size?: number; class?: string }>;

function TimezoneCard({ snapshot, onChange }: { snapshot: ServicesSnapshot; onChange: (zone: string) => void }) {
  const [zones, setZones] = useState<string[]>([snapshot.timezone]);
  useEffect(() => {
    callStore('servicesStore', 'timeZoneOptions', { current: snapshot.timezone })
      .then(setZones)
      .catch(() => setZones([snapshot.timezone]));
  }, [snapshot.timezone]);
  return (
    <Card>
      <div class="row between wrap gap-3">
        <div>
          <div class="field-label">{t('services.timezone.label')}</div>
          <p class="text-secondary text-sm">{t('services.timezone.hint')}</p>
        </div>
        <div class="services-zone">
          <Select
            id="services-timezone"
            aria-label={t('services.timezone.label')}
            value={snapshot.timezone}
            options={zones.map((z) => ({ value: z, label: z }))}
            onChange={(e) => onChange((e.target as HTMLSelectElement).value)}
          />
        </div>
      </div>
    </Card>
  );
}

function ServiceCard({
  service,
  summary,
  names,
  onEdit,
  onToggle,
}: {
  service: GymServiceRecord;
  /** The core's line: duration, price and, for a group, its seats. */
  summary: string;
  /** The core's names of the service's practitioners, in its order. */
  names: string[];
  onEdit: () => void;
  onToggle: () => void;
}) {
  const active = service.active !== false;
  return (
    <Card className={active ? 'service-card' : 'service-card is-retired'}>
      <div class="row between gap-3" data-testid="service-card">
        <div class="stack gap-1">
          <div class="row gap-2 wrap">
            {service.color && (
              <span class="service-dot" style={{ backgroundColor: service.color }} aria-hidden="true" />
            )}
            <strong class="service-name">{service.name}</strong>
            <Badge>{t(`services.catalog.kind.${service.kind === 'group' ? 'group' : 'individual'}`)}</Badge>
            {!active && <Badge variant="warning">{t('services.catalog.retired')}</Badge>}
          </div>
          <div class="text-secondary text-sm">{summary}</div>
          <div class="text-sm" data-testid="service-practitioners">
            {names.length > 0 ? names.join(', ') : <span class="text-muted">{t('services.catalog.noneAssigned')}</span>}
          </div>
        </div>
        <div class="row gap-2">
          <Button size="sm" variant="ghost" icon={<Pencil size={14} />} onClick={onEdit}>
            {t('common.edit')}
          </Button>
          <Button size="sm" variant="outline" onClick={onToggle} data-testid="service-toggle-active">
            {t(active ? 'services.catalog.retire' : 'services.catalog.reactivate')}
          </Button>
        </div>
      </div>
    </Card>
  );
}

function PractitionerCard({
  person,
  snapshot,
  onSchedule,
}: {
  person: ServicePractitioner;
  snapshot: ServicesSnapshot;
  onSchedule: () => void;
}) {
  const mine = <T extends { practitionerId?: string }>(rows: T[]) => rows.filter((r) => r.practitionerId === person.id);
  return (
    <Card>
      <div class="row between gap-3" data-testid="practitioner-card">
        <div class="stack gap-1">
          <div class="row gap-2 wrap">
            <strong>{person.name}</strong>
            <Badge>{t(`roles.${person.role}`)}</Badge>
            {person.pending && <Badge variant="warning">{t('services.practitioners.invited')}</Badge>}
          </div>
          <div class="text-secondary text-sm">
            {t('services.practitioners.summary', {
              services: mine(snapshot.assignments).length,
              windows: mine(snapshot.availability).length,
              offs: mine(snapshot.timeOff).length,
            })}
          </div>
        </div>
        <Button size="sm" variant="outline" icon={<CalendarClock size={14} />} onClick={onSchedule}>
          {t('services.practitioners.schedule')}
        </Button>
      </div>
    </Card>
  );
}

export function Services() {
  const { snapshot, gymId } = useServicesSnapshot();
  const view = useCatalogueView();
  const [tab, setTab] = useState<Tab>('catalog');
  const [editing, setEditing] = useState<{ service: GymServiceRecord | null } | null>(null);
  const [inviting, setInviting] = useState(false);
  const [scheduleFor, setScheduleFor] = useState<ServicePractitioner | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  if (!snapshot || !gymId || !view) return <PageLoading />;

  const act = async (action: () => Promise<unknown>) => {
    setActionError(null);
    try {
      await action();
    } catch (err) {
      setActionError(userMessage(err));
    }
  };
  const changeZone = (zone: string) =>
    void act(async () => {
      await callStore('servicesStore', 'setTimezone', { zone });
      // The gym's own record (settings, ledger) follows the zone written to the mirror.
      await callStore('gymStore', 'refreshGymCurrency');
    });

  // The core's order: active services by name, then retired ones.
  const services = (view.services ?? []).flatMap(({ id, summary, practitioners: names }) => {
    const service = snapshot.services.find((s) => s.id === id);
    return service ? [{ service, summary, names }] : [];
  });
  const practitioners = view.practitioners ?? [];
  const newService = () => setEditing({ service: null });
  const invite = () => setInviting(true);

  return (
    <section class="page services-page" data-testid="services-screen">
      <header class="page-header row between">
        <div>
          <h1 class="page-title">{t('services.title')}</h1>
          <p class="text-secondary">{t('services.subtitle')}</p>
        </div>
        {tab === 'catalog' ? (
          <Button icon={<Plus size={16} />} onClick={newService} data-testid="services-new">
            {t('services.catalog.newService')}
          </Button>
        ) : (
          <Button icon={<UserPlus size={16} />} onClick={invite} data-testid="services-invite">
            {t('services.practitioners.invite')}
          </Button>
        )}
      </header>

      <div class="tabs row gap-2" role="tablist">
        {(['catalog', 'practitioners'] as const).map((k) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={tab === k}
            class={tab === k ? 'tab is-active' : 'tab'}
            onClick={() => setTab(k)}
            data-testid={`services-tab-${k}`}
          >
            {t(`services.tabs.${k}`)}
          </button>
        ))}
      </div>

      {actionError && (
        <div class="banner banner-danger" role="alert">
          {actionError}
        </div>
      )}

      {tab === 'catalog' ? (
        <div class="stack gap-3">
          <TimezoneCard snapshot={snapshot} onChange={changeZone} />
          {services.length === 0 ? (
            <Card>
              <EmptyState
                icon={heart}
                title={t('services.catalog.empty.title')}
                description={t('services.catalog.empty.description')}
                action={{ label: t('services.catalog.newService'), onClick: newService }}
              />
            </Card>
          ) : (
            services.map(({ service: s, summary, names }) => (
              <ServiceCard
                key={s.id}
                service={s}
                summary={summary}
                names={names}
                onEdit={() => setEditing({ service: s })}
                onToggle={() =>
                  void act(() =>
                    callStore('servicesStore', 'setServiceActive', { serviceId: s.id, active: s.active === false }),
                  )
                }
              />
            ))
          )}
        </div>
      ) : practitioners.length === 0 ? (
        <Card>
          <EmptyState
            icon={heart}
            title={t('services.practitioners.empty.title')}
            description={t('services.practitioners.empty.description')}
            action={{ label: t('services.practitioners.invite'), onClick: invite }}
          />
        </Card>
      ) : (
        <div class="stack gap-3">
          {practitioners.map((p) => (
            <PractitionerCard key={p.id} person={p} snapshot={snapshot} onSchedule={() => setScheduleFor(p)} />
          ))}
        </div>
      )}

      <ServiceDialog
        isOpen={!!editing}
        service={editing?.service ?? null}
        snapshot={snapshot}
        practitioners={practitioners}
        onClose={() => setEditing(null)}
      />

      <Modal isOpen={inviting} onClose={() => setInviting(false)} title={t('services.practitioners.inviteTitle')}>
        {inviting && (
          <div class="stack gap-3">
            <p class="text-secondary">{t('services.practitioners.inviteHint')}</p>
            <InviteByEmailForm gymId={gymId} roles={['practitioner']} />
          </div>
        )}
      </Modal>

      <Modal
        isOpen={!!scheduleFor}
        size="lg"
        onClose={() => setScheduleFor(null)}
        title={scheduleFor ? t('services.practitioners.scheduleTitle', { name: scheduleFor.name }) : ''}
      >
        {scheduleFor && <AvailabilityEditor practitionerId={scheduleFor.id} snapshot={snapshot} />}
      </Modal>
    </section>
  );
}
