// Booking an appointment: service, practitioner, day, a free slot or a typed
// time in the gym's zone, the patient and a location. A typed time outside
// the practitioner's hours is queued too; the backend judges it.
import { useEffect, useState } from 'preact/hooks';
import { Button, Input, Modal, Select } from '../../kit';
import { userMessage } from '../../state/errors';
import { t } from '../../state/i18n';
import { htmlAttrs } from '../htmlAttrs';
import { callStore, servicesState } from '../../state/stores';
import type { BookingOptions, PatientRef } from '../../state/servicesTypes';
import { PatientPicker } from './PatientPicker';

export function AgendaBookingDialog({
  isOpen,
  onClose,
  initialDate,
  initialPractitioner,
}: {
  isOpen: boolean;
  onClose: () => void;
  initialDate: string;
  initialPractitioner: string | null;
}) {
  const [serviceId, setServiceId] = useState<string | null>(null);
  const [practitionerId, setPractitionerId] = useState<string | null>(initialPractitioner);
  const [date, setDate] = useState(initialDate);
  const [time, setTime] = useState('');
  const [slot, setSlot] = useState<number | null>(null);
  const [patient, setPatient] = useState<PatientRef | null>(null);
  const [location, setLocation] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [options, setOptions] = useState<BookingOptions | null>(null);
  const snapshot = servicesState.value?.snapshot;

  useEffect(() => {
    if (!isOpen) return;
    setServiceId(null);
    setPractitionerId(initialPractitioner);
    setDate(initialDate);
    setTime('');
    setSlot(null);
    setPatient(null);
    setLocation('');
    setError(null);
  }, [isOpen]);

  useEffect(() => {
    if (!isOpen) return;
    let live = true;
    void callStore('servicesStore', 'bookingOptions', { serviceId, practitionerId, date, time: time || null })
      .then((o) => live && setOptions(o))
      .catch(() => live && setOptions(null));
    return () => {
      live = false;
    };
  }, [isOpen, serviceId, practitionerId, date, time, snapshot]);

  const chosenService = options?.serviceId ?? null;
  const chosenPractitioner = options?.practitionerId ?? null;
  const start = time ? (options?.customStart ?? null) : slot;
  const needsPatient = !options?.group;
  const canBook = !!chosenService && !!chosenPractitioner && start !== null && (!needsPatient || !!patient);

  const book = async () => {
    if (!canBook || !chosenService || !chosenPractitioner || start === null) return;
    setBusy(true);
    setError(null);
    try {
      await callStore('servicesStore', 'createAppointment', {
        serviceId: chosenService,
        practitionerId: chosenPractitioner,
        startsAt: start,
        patient,
        location: location.trim() || null,
      });
      onClose();
    } catch (err) {
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const noServices = options !== null && options.services.length === 0;
  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      title={t('services.agenda.newAppointment')}
      size="lg"
      onSubmit={() => void book()}
      footer={
        <>
          <Button variant="ghost" onClick={onClose} disabled={busy}>
            {t('common.cancel')}
          </Button>
          {!noServices && (
            <Button type="submit" loading={busy} disabled={!canBook} data-testid="booking-submit">
              {t('services.agenda.book')}
            </Button>
          )}
        </>
      }
    >
      {noServices ? (
        <p class="text-secondary">{t('services.agenda.noBookableServices')}</p>
      ) : (
        <div class="stack gap-3" data-testid="booking-dialog">
          <div class="row gap-2 wrap">
            <Select
              className="grow"
              label={t('services.agenda.service')}
              value={chosenService ?? ''}
              options={(options?.services ?? []).map((s) => ({ value: s.id, label: s.name }))}
              onChange={(e) => {
                setServiceId((e.target as HTMLSelectElement).value);
                setSlot(null);
              }}
              data-testid="booking-service"
            />
            <Select
              className="grow"
              label={t('services.agenda.practitioner')}
              value={chosenPractitioner ?? ''}
              {...htmlAttrs({ disabled: !options?.canChoosePractitioner })}
              placeholder={options?.practitioners.length ? undefined : t('services.agenda.noPractitioners')}
              options={(options?.practitioners ?? []).map((p) => ({ value: p.id, label: p.name }))}
              onChange={(e) => {
                setPractitionerId((e.target as HTMLSelectElement).value);
                setSlot(null);
              }}
              data-testid="booking-practitioner"
            />
          </div>
          <div class="row gap-2 wrap">
            <Input
              type="date"
              label={t('services.agenda.date')}
              value={date}
              onInput={(e) => {
                setDate((e.target as HTMLInputElement).value);
                setSlot(null);
              }}
              data-testid="booking-date"
            />
            <Input
              type="time"
              label={t('services.agenda.customTime')}
              value={time}
              onInput={(e) => {
                setTime((e.target as HTMLInputElement).value);
                setSlot(null);
              }}
              data-testid="booking-time"
            />
          </div>
          <div class="stack gap-1">
            <span class="font-medium text-sm">{t('services.agenda.freeSlots')}</span>
            {options && options.slots.length === 0 ? (
              <p class="text-secondary text-sm">{t('services.agenda.noFreeSlots')}</p>
            ) : (
              <div class="slot-grid" role="group">
                {(options?.slots ?? []).map((s) => {
                  const chosen = !time && slot === s.startsAt;
                  return (
                    <button
                      key={s.startsAt}
                      type="button"
                      class={`chip${chosen ? ' is-selected' : ''}`}
                      aria-pressed={chosen}
                      onClick={() => {
                        setSlot(s.startsAt);
                        setTime('');
                      }}
                      data-testid="booking-slot"
                    >
                      {s.label}
                    </button>
                  );
                })}
              </div>
            )}
            <p class="text-secondary text-xs">{t('services.agenda.timezoneNote', { zone: options?.zone ?? '' })}</p>
          </div>
          <PatientPicker canPickMember={!!options?.canPickMember} value={patient} onChange={setPatient} />
          {options?.group && <p class="text-secondary text-xs">{t('services.agenda.patientOptional')}</p>}
          <Input
            label={t('services.agenda.location')}
            value={location}
            {...htmlAttrs({ maxLength: 120 })}
            onInput={(e) => setLocation((e.target as HTMLInputElement).value)}
          />
          {error && (
            <p class="text-danger text-sm" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
    </Modal>
  );
}
