// A patient's detail: contact and reception notes (editable for a patient who
// is not a member, by administrators or whoever registered them), packs with
// their sale and payment, the latest sessions, the note-sharing consent and
// the private notes. Everything shown comes from the core's patientDetail.
import { useEffect, useState } from 'preact/hooks';
import { Badge, Button, Input, Modal, Textarea, useToast } from '../../kit';
import { callStore, servicesState, uiState } from '../../state/stores';
import { t } from '../../state/i18n';
import { userMessage } from '../../state/errors';
import type { PatientDetail } from '../../state/servicesTypes';
import { ConsentSection, PatientNotesSection } from './PatientSections';
import { SellPackModal } from './SellPackModal';
import { SessionPaymentModal } from './SessionPaymentModal';
import { htmlAttrs } from '../htmlAttrs';
import { useSingleFlight } from './useSingleFlight';

export interface PatientDetailProps {
  patientId: string | null;
  onClose: () => void;
  role: string;
  userId: string;
  /** Changes after every finished sync cycle: the sections load again. */
  refreshKey: number | null;
  /** Opens a session's appointment detail over this screen. */
  onOpenAppointment?: (appointmentId: string) => void;
}

/** The core's detail of the patient, asked again whenever the store changes. */
export function usePatientDetail(patientId: string | null) {
  const state = servicesState.value;
  const language = uiState.value?.language;
  const [detail, setDetail] = useState<PatientDetail | null>(null);
  useEffect(() => {
    if (!patientId) {
      setDetail(null);
      return;
    }
    let live = true;
    callStore('servicesStore', 'patientDetail', { patientId })
      .then((d) => live && setDetail(d))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [patientId, state, language]);
  return detail;
}

export function PatientDetailModal({ patientId, onClose, refreshKey, onOpenAppointment }: PatientDetailProps) {
  const detail = usePatientDetail(patientId);
  const [editing, setEditing] = useState(false);
  const [selling, setSelling] = useState(false);
  const [paying, setPaying] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    setEditing(false);
    setFailure(null);
  }, [patientId]);

  const open = !!patientId && !!detail?.found;
  const d = detail?.found ? detail : null;
  const payingPack = d?.packs?.find((p) => p.id === paying) ?? null;

  return (
    <Modal isOpen={open} onClose={onClose} title={d?.name ?? ''} size="lg">
      {d && (
        <div class="stack gap-4 patient-detail" data-testid="patient-detail">
          <section class="stack gap-1">
            <div class="row gap-2 wrap">
              <Badge variant="neutral">{d.kindLabel}</Badge>
              <span data-testid="patient-contact">{d.contact}</span>
            </div>
            {d.receptionNotes && <p class="text-secondary patient-notes-text">{d.receptionNotes}</p>}
            {d.canEdit && !editing && (
              <div>
                <Button size="sm" variant="outline" onClick={() => setEditing(true)} data-testid="patient-edit">
                  {t('common.edit')}
                </Button>
              </div>
            )}
            {editing && d.stored && (
              <PatientEditForm
                patientId={d.id!}
                stored={d.stored}
                onDone={() => setEditing(false)}
                onFailure={setFailure}
              />
            )}
          </section>

          <section class="stack gap-2" data-testid="patient-packs-section">
            <div class="row between">
              <h3 class="section-title">{t('services.packs.title')}</h3>
              {d.canSellPack && (
                <Button size="sm" onClick={() => setSelling(true)} data-testid="patient-sell-pack">
                  {t('services.packs.sellTitle')}
                </Button>
              )}
            </div>
            {(d.packs ?? []).length === 0 ? (
              <p class="text-secondary">{t('services.packs.none')}</p>
            ) : (
              <ul class="patient-list">
                {d.packs!.map((p) => (
                  <li key={p.id} class="patient-list-item row between wrap" data-testid="patient-pack">
                    <div>
                      <div>{p.title}</div>
                      <div class="text-secondary text-sm">{p.priceLine}</div>
                    </div>
                    <div class="row gap-1">
                      <Badge variant={p.statusTone === 'success' ? 'success' : 'neutral'}>{p.statusText}</Badge>
                      <Badge variant={p.paidTone === 'success' ? 'success' : 'warning'}>{p.paidText}</Badge>
                      {p.canRegisterPayment && (
                        <Button
                          size="sm"
                          variant="outline"
                          onClick={() => setPaying(p.id)}
                          data-testid="pack-register-payment"
                        >
                          {t('services.payment.register')}
                        </Button>
                      )}
                    </div>
                  </li>
                ))}
              </ul>
            )}
          </section>

          <section class="stack gap-2" data-testid="patient-sessions">
            <h3 class="section-title">{t('services.patients.sessions')}</h3>
            {(d.sessions ?? []).length === 0 ? (
              <p class="text-secondary">{t('services.patients.noSessions')}</p>
            ) : (
              <ul class="patient-list">
                {d.sessions!.map((s) => (
                  <li key={s.appointmentId}>
                    <button
                      type="button"
                      class="patient-session row between"
                      onClick={() => onOpenAppointment?.(s.appointmentId)}
                    >
                      <span>
                        <span class="patient-session-title">{s.title}</span>
                        <span class="text-secondary text-sm">{s.timeLine}</span>
                      </span>
                      <Badge variant={s.payment === 'paid' || s.payment === 'covered_by_pack' ? 'success' : 'neutral'}>
                        {s.paymentText}
                      </Badge>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>

          <ConsentSection patientId={d.id!} detail={d} refreshKey={refreshKey} />
          <PatientNotesSection patientId={d.id!} detail={d} refreshKey={refreshKey} />

          {failure && (
            <p class="field-error" role="alert">
              {failure}
            </p>
          )}
        </div>
      )}
      {d && <SellPackModal isOpen={selling} onClose={() => setSelling(false)} patientId={d.id!} />}
      <SessionPaymentModal
        isOpen={!!payingPack}
        onClose={() => setPaying(null)}
        subject={payingPack?.subject ?? ''}
        defaultAmount={payingPack?.price ?? 0}
        defaultAmountText={null}
        currency={payingPack?.currency ?? ''}
        submit={async (values) => {
          await callStore('servicesStore', 'registerPackPayment', { packId: payingPack!.id, values });
        }}
      />
    </Modal>
  );
}

function PatientEditForm({
  patientId,
  stored,
  onDone,
  onFailure,
}: {
  patientId: string;
  stored: { fullName: string; phone: string; email: string; notes: string };
  onDone: () => void;
  onFailure: (message: string | null) => void;
}) {
  const toast = useToast();
  const [form, setForm] = useState(stored);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const { busy, run } = useSingleFlight();
  const set = (key: keyof typeof stored) => (e: Event) =>
    setForm({ ...form, [key]: (e.target as HTMLInputElement).value });

  const save = () =>
    run(async () => {
      onFailure(null);
      const check = await callStore('servicesStore', 'validatePatientEdit', {
        fullName: form.fullName,
        phone: form.phone,
        storedFullName: stored.fullName,
        storedPhone: stored.phone,
      });
      setErrors(check);
      if (Object.keys(check).length > 0) return;
      try {
        await callStore('servicesStore', 'updatePatient', {
          patientId,
          fullName: form.fullName,
          phone: form.phone,
          email: form.email.trim() ? form.email : null,
          notes: form.notes.trim() ? form.notes : null,
        });
        toast.success(t('services.patient.saved'));
        onDone();
      } catch (err) {
        onFailure(userMessage(err));
      }
    });

  return (
    <form
      class="stack gap-2"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
      data-testid="patient-edit-form"
    >
      <Input
        label={t('services.patient.fullName')}
        value={form.fullName}
        onInput={set('fullName')}
        error={errors.fullName ? t(errors.fullName) : undefined}
        data-testid="patient-edit-name"
      />
      <Input
        type="tel"
        label={t('services.patient.phone')}
        value={form.phone}
        onInput={set('phone')}
        error={errors.phone ? t(errors.phone) : undefined}
        data-testid="patient-edit-phone"
      />
      <Input type="email" label={t('services.patient.email')} value={form.email} onInput={set('email')} />
      <Textarea
        label={t('services.patient.notes')}
        {...htmlAttrs({ value: form.notes })}
        {...htmlAttrs({ maxLength: 1000 })}
        onInput={set('notes')}
      />
      <p class="text-secondary text-sm">{t('services.patient.notesHint')}</p>
      <div class="row gap-2">
        <Button variant="outline" onClick={onDone}>
          {t('common.cancel')}
        </Button>
        <Button type="submit" loading={busy} data-testid="patient-edit-save">
          {t('common.save')}
        </Button>
      </div>
    </form>
  );
}
