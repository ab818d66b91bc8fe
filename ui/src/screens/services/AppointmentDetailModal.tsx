// One appointment: when and with whom, its seats with their attendance and
// payment state, and the actions the viewer may take on them.
import { useEffect, useState } from 'preact/hooks';
import { Button, ConfirmModal, Modal } from '../../kit';
import { userMessage } from '../../state/errors';
import { t } from '../../state/i18n';
import { callStore, servicesState } from '../../state/stores';
import type { AppointmentDetail, PatientRef } from '../../state/servicesTypes';
import { PatientPicker } from './PatientPicker';
import { PaymentStateBadge } from './PaymentStateBadge';
import { SessionPaymentModal } from './SessionPaymentModal';

type SeatAction = AppointmentDetail['attendees'][number]['actions'][number];
const ACTION_LABEL: Record<SeatAction, string> = {
  attend: 'services.attendance.attended',
  no_show: 'services.attendance.noShow',
  cancel: 'services.attendance.cancelSeat',
  undo: 'services.attendance.undo',
};

export function AppointmentDetailModal({
  appointmentId,
  onClose,
}: {
  appointmentId: string | null;
  onClose: () => void;
}) {
  const [detail, setDetail] = useState<AppointmentDetail | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [newPatient, setNewPatient] = useState<PatientRef | null>(null);
  const [paying, setPaying] = useState<{ id: string; name: string } | null>(null);
  const [confirming, setConfirming] = useState(false);
  const published = servicesState.value?.snapshot;

  useEffect(() => {
    setError(null);
    setAdding(false);
    setNewPatient(null);
  }, [appointmentId]);
  useEffect(() => {
    if (!appointmentId) return setDetail(null);
    let live = true;
    void callStore('servicesStore', 'appointmentDetail', { appointmentId }).then((d) => live && setDetail(d));
    return () => {
      live = false;
    };
  }, [appointmentId, published]);

  const run = async (key: string, fn: () => Promise<unknown>) => {
    setRunning(key);
    setError(null);
    try {
      await fn();
      return true;
    } catch (err) {
      setError(userMessage(err));
      return false;
    } finally {
      setRunning(null);
    }
  };
  const act = (seatId: string, action: SeatAction) =>
    run(`${seatId}:${action}`, () =>
      action === 'cancel'
        ? callStore('servicesStore', 'cancelAttendance', { attendeeId: seatId })
        : callStore('servicesStore', 'markAttendance', {
            attendeeId: seatId,
            status: action === 'attend' ? 'attended' : action === 'no_show' ? 'no_show' : 'booked',
          }),
    );

  const d = detail?.found && detail.id === appointmentId ? detail : null;
  const busy = running !== null;
  return (
    <>
      <Modal
        isOpen={!!appointmentId && !!d}
        onClose={onClose}
        size="lg"
        title={d?.title ?? t('services.agenda.appointment')}
        footer={
          <>
            {d?.canCancel && (
              <Button
                variant="danger"
                disabled={busy}
                onClick={() => setConfirming(true)}
                data-testid="appointment-cancel"
              >
                {t('services.agenda.cancelAppointment')}
              </Button>
            )}
            <Button variant="ghost" onClick={onClose}>
              {t('common.close')}
            </Button>
          </>
        }
      >
        {d && (
          <div class="stack gap-3" data-testid="appointment-detail">
            <div>
              <div class="font-medium">
                {d.dayLabel} · {d.timeRange}
              </div>
              <div class="text-secondary text-sm">
                {d.practitionerName}
                {d.location ? ` · ${d.location}` : ''}
                {d.priceText ? ` · ${d.priceText}` : ''}
              </div>
              {d.cancelled && <p class="text-warning text-sm">{t('services.agenda.cancelled')}</p>}
              {d.seats && <p class="text-secondary text-sm">{t('services.agenda.seats', d.seats)}</p>}
            </div>
            <div>
              {d.attendees.length === 0 ? (
                <p class="text-muted text-sm">{t('services.agenda.noAttendees')}</p>
              ) : (
                d.attendees.map((s) => (
                  <div key={s.id} class="seat-row row gap-2 wrap" data-testid="appointment-seat">
                    <span class="grow">
                      <span class="font-medium">{s.patientName}</span>{' '}
                      <span class="text-secondary text-sm" data-testid="seat-status">
                        {t(`services.attendance.status.${s.status}`)}
                      </span>{' '}
                      <PaymentStateBadge state={s.payment} />
                    </span>
                    {s.actions.map((a) => (
                      <Button
                        key={a}
                        size="sm"
                        variant={a === 'attend' ? 'primary' : 'outline'}
                        disabled={busy}
                        loading={running === `${s.id}:${a}`}
                        onClick={() => void act(s.id, a)}
                        data-testid={`seat-${a}`}
                      >
                        {t(ACTION_LABEL[a])}
                      </Button>
                    ))}
                    {s.canPay && (
                      <Button
                        size="sm"
                        variant="outline"
                        disabled={busy}
                        onClick={() => setPaying({ id: s.id, name: s.patientName })}
                        data-testid="seat-pay"
                      >
                        {t('services.payment.register')}
                      </Button>
                    )}
                  </div>
                ))
              )}
            </div>
            {d.canAddAttendee &&
              (adding ? (
                <div class="stack gap-2">
                  <PatientPicker canPickMember={d.canPickMember} value={newPatient} onChange={setNewPatient} />
                  <div class="row gap-2 justify-end">
                    <Button variant="ghost" onClick={() => setAdding(false)}>
                      {t('common.cancel')}
                    </Button>
                    <Button
                      disabled={!newPatient || busy}
                      loading={running === 'add'}
                      onClick={async () => {
                        const patient = newPatient;
                        if (!patient) return;
                        const ok = await run('add', () =>
                          callStore('servicesStore', 'addAttendee', { appointmentId: d.id, patient }),
                        );
                        if (ok) {
                          setAdding(false);
                          setNewPatient(null);
                        }
                      }}
                    >
                      {t('services.agenda.addAttendee')}
                    </Button>
                  </div>
                </div>
              ) : (
                <Button variant="outline" onClick={() => setAdding(true)}>
                  {t('services.agenda.addAttendeeCta', { count: d.freeSeats })}
                </Button>
              ))}
            {error && (
              <p class="text-danger text-sm" role="alert">
                {error}
              </p>
            )}
          </div>
        )}
      </Modal>
      {d && (
        <SessionPaymentModal
          isOpen={!!paying}
          onClose={() => setPaying(null)}
          subject={`${d.title ?? t('services.agenda.appointment')} — ${paying?.name ?? ''}`}
          defaultAmount={d.price}
          defaultAmountText={d.priceText}
          currency={d.currency}
          submit={async (values) => {
            if (paying) await callStore('servicesStore', 'registerSessionPayment', { attendeeId: paying.id, values });
          }}
        />
      )}
      <ConfirmModal
        isOpen={confirming}
        title={t('services.agenda.cancelAppointmentTitle')}
        message={t('services.agenda.cancelAppointmentMessage')}
        confirmLabel={t('services.agenda.cancelAppointment')}
        destructive
        loading={running === 'cancel'}
        onConfirm={async () => {
          if (!d) return;
          await run('cancel', () => callStore('servicesStore', 'cancelAppointment', { appointmentId: d.id }));
          setConfirming(false);
          onClose();
        }}
        onClose={() => setConfirming(false)}
      />
    </>
  );
}
