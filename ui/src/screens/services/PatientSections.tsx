// The note-sharing consent and the private notes of a patient. Who may see,
// record, revoke, write, edit and delete comes from the core's detail; the
// sections load the patient's consents and notes on opening and after every
// finished sync cycle.
import { useEffect, useState } from 'preact/hooks';
import { Lock, ShieldCheck } from 'lucide-preact';
import { Badge, Button, ConfirmModal, Input, Textarea } from '../../kit';
import { callStore } from '../../state/stores';
import { t } from '../../state/i18n';
import { htmlAttrs } from '../htmlAttrs';
import { userMessage } from '../../state/errors';
import type { PatientDetail } from '../../state/servicesTypes';

interface SectionProps {
  patientId: string;
  detail: PatientDetail;
  refreshKey: number | null;
}

export function ConsentSection({ patientId, detail, refreshKey }: SectionProps) {
  const consent = detail.consent;
  const [reference, setReference] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    callStore('servicesStore', 'loadPatientConsents', { patientId }).catch((err) => setFailure(userMessage(err)));
  }, [patientId, refreshKey]);

  if (!consent?.visible) return null;

  const act = async (action: () => Promise<unknown>, after?: () => void) => {
    setBusy(true);
    setFailure(null);
    try {
      await action();
      after?.();
    } catch (err) {
      setFailure(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="stack gap-2 patient-consent" data-testid="patient-consent">
      <div class="row gap-2">
        <ShieldCheck size={16} />
        <h3 class="section-title">{t('services.consent.title')}</h3>
        {consent.active && <Badge variant="success">{t('services.consent.active')}</Badge>}
      </div>
      <p class="text-secondary text-sm">{t('services.consent.description')}</p>
      {consent.active ? (
        <>
          <p class="text-sm">{consent.recordedLine}</p>
          {consent.referenceLine && <p class="text-sm">{consent.referenceLine}</p>}
          {consent.mayManage && (
            <div>
              <Button size="sm" variant="outline" onClick={() => setConfirming(true)} data-testid="consent-revoke">
                {t('services.consent.revoke')}
              </Button>
            </div>
          )}
        </>
      ) : (
        <>
          <p class="text-sm">{t('services.consent.none')}</p>
          <p class="text-secondary text-sm">{t('services.consent.recordHint')}</p>
          <Input
            label={t('services.consent.referenceLabel')}
            {...htmlAttrs({ placeholder: t('services.consent.referencePlaceholder') })}
            {...htmlAttrs({ maxLength: 200 })}
            value={reference}
            onInput={(e) => setReference((e.target as HTMLInputElement).value)}
            data-testid="consent-reference"
          />
          <div>
            <Button
              size="sm"
              loading={busy}
              onClick={() =>
                void act(
                  () => callStore('servicesStore', 'recordPatientConsent', { patientId, reference }),
                  () => setReference(''),
                )
              }
              data-testid="consent-record"
            >
              {t('services.consent.record')}
            </Button>
          </div>
        </>
      )}
      {failure && (
        <p class="field-error" role="alert">
          {failure}
        </p>
      )}
      <ConfirmModal
        isOpen={confirming}
        title={t('services.consent.revokeTitle')}
        message={t('services.consent.revokeMessage')}
        confirmLabel={t('services.consent.revoke')}
        loading={busy}
        onConfirm={() => {
          setConfirming(false);
          void act(() => callStore('servicesStore', 'revokePatientConsent', { patientId }));
        }}
        onClose={() => setConfirming(false)}
      />
    </section>
  );
}

export function PatientNotesSection({ patientId, detail, refreshKey }: SectionProps) {
  const notes = detail.notes;
  const [text, setText] = useState('');
  const [editing, setEditing] = useState<{ id: string; body: string } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    if (!notes?.loadable) return;
    callStore('servicesStore', 'loadPatientNotes', { patientId }).catch((err) => setFailure(userMessage(err)));
  }, [patientId, refreshKey, notes?.loadable]);

  if (!notes?.visible) return null;

  const act = async (action: () => Promise<unknown>, after?: () => void) => {
    setBusy(true);
    setFailure(null);
    try {
      await action();
      after?.();
    } catch (err) {
      setFailure(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="stack gap-2 patient-notes" data-testid="patient-notes">
      <div class="row gap-2">
        <Lock size={16} />
        <h3 class="section-title">{t('services.notes.title')}</h3>
      </div>
      <p class="text-secondary text-sm">{notes.hint}</p>
      {notes.mayWrite && (
        <div class="stack gap-2">
          <Textarea
            label={t('services.notes.newLabel')}
            {...htmlAttrs({ placeholder: t('services.notes.placeholder') })}
            {...htmlAttrs({ maxLength: 5000 })}
            {...htmlAttrs({ value: text })}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
            data-testid="note-new"
          />
          <div>
            <Button
              size="sm"
              disabled={busy || !text.trim()}
              onClick={() =>
                void act(
                  () => callStore('servicesStore', 'addPatientNote', { patientId, body: text }),
                  () => setText(''),
                )
              }
              data-testid="note-add"
            >
              {t('services.notes.add')}
            </Button>
          </div>
        </div>
      )}
      {notes.items.length === 0 ? (
        <p class="text-secondary">{t('services.notes.empty')}</p>
      ) : (
        <ul class="patient-list">
          {notes.items.map((n) => (
            <li key={n.id} class="patient-note" data-testid="patient-note">
              <div class="text-secondary text-sm">{n.meta}</div>
              {editing?.id === n.id ? (
                <div class="stack gap-2">
                  <Textarea
                    label={t('services.notes.editLabel')}
                    {...htmlAttrs({ maxLength: 5000 })}
                    {...htmlAttrs({ value: editing.body })}
                    onInput={(e) => setEditing({ id: n.id, body: (e.target as HTMLTextAreaElement).value })}
                  />
                  <div class="row gap-2">
                    <Button size="sm" variant="outline" onClick={() => setEditing(null)}>
                      {t('common.cancel')}
                    </Button>
                    <Button
                      size="sm"
                      disabled={busy || !editing.body.trim()}
                      onClick={() =>
                        void act(
                          () => callStore('servicesStore', 'updatePatientNote', { noteId: n.id, body: editing.body }),
                          () => setEditing(null),
                        )
                      }
                    >
                      {t('common.save')}
                    </Button>
                  </div>
                </div>
              ) : (
                <p class="patient-note-body">{n.body}</p>
              )}
              {n.own && editing?.id !== n.id && (
                <div class="row gap-2">
                  <Button size="sm" variant="ghost" onClick={() => setEditing({ id: n.id, body: n.body })}>
                    {t('common.edit')}
                  </Button>
                  <Button size="sm" variant="dangerGhost" onClick={() => setDeleting(n.id)}>
                    {t('common.delete')}
                  </Button>
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
      {failure && (
        <p class="field-error" role="alert">
          {failure}
        </p>
      )}
      <ConfirmModal
        isOpen={!!deleting}
        title={t('services.notes.deleteTitle')}
        message={t('services.notes.deleteMessage')}
        confirmLabel={t('common.delete')}
        loading={busy}
        onConfirm={() => {
          const id = deleting;
          setDeleting(null);
          if (id) void act(() => callStore('servicesStore', 'deletePatientNote', { noteId: id }));
        }}
        onClose={() => setDeleting(null)}
      />
    </section>
  );
}
