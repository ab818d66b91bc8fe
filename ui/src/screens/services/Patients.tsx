// The patients screen: the gym's patients with their packs, the registration
// of people who are not members, and a patient's detail. The core computes
// every text, badge and permission (servicesStore patientsView and
// patientDetail); this screen renders them and sends the user's intents.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Search, UserPlus, Users } from 'lucide-preact';
import { Badge, Button, Card, EmptyState, Input, Modal, PageLoading, Table, useToast } from '../../kit';
import type { Column } from '../../kit';
import { callStore, uiState } from '../../state/stores';
import { t } from '../../state/i18n';
import { userMessage } from '../../state/errors';
import type { PatientRow, PatientsView } from '../../state/servicesTypes';
import { AppointmentDetailModal } from './AppointmentDetailModal';
import { PatientDetailModal } from './PatientDetailModal';
import { RejectionNotices } from './RejectionNotices';
import { useServicesSnapshot } from './shared';
import { htmlAttrs } from '../htmlAttrs';
import { useSingleFlight } from './useSingleFlight';
import './patients.css';

export function Patients() {
  const { state, snapshot, role, userId, lastSyncAt } = useServicesSnapshot();
  const [search, setSearch] = useState('');
  const [view, setView] = useState<PatientsView | null>(null);
  const [creating, setCreating] = useState(false);
  const [openId, setOpenId] = useState<string | null>(null);
  const [appointmentId, setAppointmentId] = useState<string | null>(null);
  const language = uiState.value?.language;

  useEffect(() => {
    if (!snapshot) return;
    let live = true;
    callStore('servicesStore', 'patientsView', { query: search })
      .then((v) => live && setView(v))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [state, search, language]);

  if (!snapshot || !userId || !view?.ready) return <PageLoading />;

  const columns: Column<PatientRow>[] = [
    {
      key: 'name',
      header: t('services.patients.columns.name'),
      sortValue: (r) => r.name,
      render: (r) => (
        <div class="row gap-2 wrap">
          <span>{r.name}</span>
          <Badge variant="neutral">{r.kindLabel}</Badge>
        </div>
      ),
    },
    {
      key: 'phone',
      header: t('services.patients.columns.contact'),
      sortValue: (r) => r.contact,
      render: (r) => r.contact,
    },
    {
      key: 'packs',
      header: t('services.patients.columns.packs'),
      sortValue: (r) => r.packsSort ?? undefined,
      render: (r) =>
        r.packs.length === 0 ? (
          '—'
        ) : (
          <div class="row gap-1 wrap" data-testid="patient-packs">
            {r.packs.map((p) => (
              <Badge key={p.id} variant={p.tone === 'success' ? 'success' : 'neutral'}>
                {p.text}
              </Badge>
            ))}
          </div>
        ),
    },
  ];

  return (
    <section class="page patients-page" data-testid="patients-screen">
      <header class="page-header row between">
        <div>
          <h1 class="page-title">{t('services.patients.title')}</h1>
          <p class="text-secondary">{t('services.patients.subtitle')}</p>
        </div>
        <Button icon={<UserPlus size={16} />} onClick={() => setCreating(true)} data-testid="patients-new">
          {t('services.patients.new')}
        </Button>
      </header>

      <RejectionNotices />

      <Input
        type="search"
        label={t('services.patient.search')}
        {...htmlAttrs({ placeholder: t('services.patient.search') })}
        icon={<Search size={16} />}
        value={search}
        onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
        data-testid="patients-search"
      />

      {!view.hasPatients ? (
        <Card>
          <EmptyState
            icon={Users as unknown as ComponentType<{ size?: number; class?: string }>}
            title={t('services.patients.empty.title')}
            description={t('services.patients.empty.description')}
            action={{ label: t('services.patients.new'), onClick: () => setCreating(true) }}
          />
        </Card>
      ) : (
        <Table
          columns={columns}
          data={view.rows ?? []}
          keyExtractor={(r) => r.id}
          onRowClick={(r) => setOpenId(r.id)}
          emptyMessage={t('services.patient.noResults')}
        />
      )}

      <NewPatientModal
        isOpen={creating}
        onClose={() => setCreating(false)}
        onCreated={(id) => {
          setCreating(false);
          setOpenId(id);
        }}
      />
      <PatientDetailModal
        patientId={openId}
        onClose={() => setOpenId(null)}
        role={role}
        userId={userId}
        refreshKey={lastSyncAt}
        onOpenAppointment={setAppointmentId}
      />
      <AppointmentDetailModal appointmentId={appointmentId} onClose={() => setAppointmentId(null)} />
    </section>
  );
}

const EMPTY_PATIENT = { fullName: '', phone: '', email: '' };

export function NewPatientModal({
  isOpen,
  onClose,
  onCreated,
}: {
  isOpen: boolean;
  onClose: () => void;
  onCreated: (id: string) => void;
}) {
  const toast = useToast();
  const [form, setForm] = useState(EMPTY_PATIENT);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [failure, setFailure] = useState<string | null>(null);
  const { busy, run } = useSingleFlight();
  const field = (key: keyof typeof EMPTY_PATIENT) => ({
    value: form[key],
    error: errors[key] ? t(errors[key]) : undefined,
    onInput: (e: Event) => setForm({ ...form, [key]: (e.target as HTMLInputElement).value }),
  });

  const save = () =>
    run(async () => {
      setFailure(null);
      const check = await callStore('servicesStore', 'validatePatientEdit', {
        fullName: form.fullName,
        phone: form.phone,
        storedFullName: '',
        storedPhone: '',
      });
      setErrors(check);
      if (Object.keys(check).length > 0) return;
      try {
        const id = await callStore('servicesStore', 'createExternalPatient', {
          fullName: form.fullName,
          phone: form.phone,
          email: form.email.trim() ? form.email : null,
        });
        setForm(EMPTY_PATIENT);
        toast.success(t('services.patients.created'));
        onCreated(id);
      } catch (err) {
        setFailure(userMessage(err));
      }
    });

  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      title={t('services.patients.new')}
      onSubmit={() => void save()}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={busy} data-testid="patient-save">
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3">
        <Input label={t('services.patient.fullName')} data-testid="patient-full-name" {...field('fullName')} />
        <Input type="tel" label={t('services.patient.phone')} data-testid="patient-phone" {...field('phone')} />
        <Input type="email" label={t('services.patient.email')} data-testid="patient-email" {...field('email')} />
        <p class="text-secondary text-sm">{t('services.patient.externalHint')}</p>
        {failure && (
          <p class="field-error" role="alert">
            {failure}
          </p>
        )}
      </div>
    </Modal>
  );
}
