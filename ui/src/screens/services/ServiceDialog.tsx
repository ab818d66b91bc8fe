// The dialog that creates or edits one service and picks the practitioners who
// deliver it. The core checks the fields; the dialog shows each message under
// its field and saves the service, then the assignments, one after another.
import { useEffect, useState } from 'preact/hooks';
import { Button, Input, Modal, Select, Textarea } from '../../kit';
import { callStore } from '../../state/stores';
import { t } from '../../state/i18n';
import { htmlAttrs } from '../htmlAttrs';
import { userMessage } from '../../state/errors';
import type { GymServiceRecord, ServicePractitioner, ServicesSnapshot, ServiceValues } from '../../state/servicesTypes';

export const SERVICE_COLORS = ['#397FED', '#15A97D', '#EF9D10', '#D9534F', '#8E5BD9', '#0F235A'];
const NAME_MAX = 120;
const DESCRIPTION_MAX = 2000;

/** The core's field names and the form fields that show their messages. */
const FIELD_OF: Record<string, string> = {
  name: 'name',
  description: 'description',
  durationMin: 'duration',
  price: 'price',
  capacity: 'seats',
};

const digitsOnly = (text: string) => text.replace(/\D+/g, '');
const decimalOnly = (text: string) => text.replace(/[^\d.,]+/g, '');

function fieldOf(err: unknown): string {
  return err && typeof err === 'object' && 'field' in err ? String((err as { field?: unknown }).field ?? '') : '';
}

export function ServiceDialog({
  isOpen,
  onClose,
  service,
  snapshot,
  practitioners,
}: {
  isOpen: boolean;
  onClose: () => void;
  service: GymServiceRecord | null;
  snapshot: ServicesSnapshot;
  /** The core's list of the staff who may deliver services, in its order. */
  practitioners: ServicePractitioner[];
}) {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [kind, setKind] = useState<'individual' | 'group'>('individual');
  const [duration, setDuration] = useState('45');
  const [price, setPrice] = useState('0');
  const [seats, setSeats] = useState('1');
  const [color, setColor] = useState<string | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [savedId, setSavedId] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  // Each opening starts from the service (or the defaults) and forgets an earlier save.
  useEffect(() => {
    if (!isOpen) return;
    setName(service?.name ?? '');
    setDescription(service?.description ?? '');
    setKind(service?.kind === 'group' ? 'group' : 'individual');
    setDuration(String(service?.durationMin ?? 45));
    setPrice(String(service?.price ?? 0));
    setSeats(String(service?.capacity ?? 1));
    setColor(service?.color ?? null);
    setChecked(
      new Set(
        service
          ? snapshot.assignments.filter((a) => a.serviceId === service.id).map((a) => a.practitionerId ?? '')
          : [],
      ),
    );
    setErrors({});
    setFormError(null);
    setSavedId(null);
  }, [isOpen, service?.id]);

  const currency = service?.currency ?? snapshot.currency;

  const save = async () => {
    setFormError(null);
    setSaving(true);
    try {
      const values: ServiceValues = {
        id: service?.id ?? savedId ?? null,
        name,
        description: description.trim() ? description : null,
        kind,
        durationMin: Number(duration),
        // The core reads the typed price (a comma or a point); none when it is not a number.
        price: await callStore('servicesStore', 'parseAmount', { text: price }),
        capacity: kind === 'individual' ? 1 : Number(seats),
        color,
      };
      const found = await callStore('servicesStore', 'checkService', values);
      const shown: Record<string, string> = {};
      for (const [field, key] of Object.entries(found)) shown[FIELD_OF[field] ?? field] = t(key);
      setErrors(shown);
      if (Object.keys(shown).length > 0) return;
      const id = await callStore('servicesStore', 'saveService', values);
      setSavedId(id);
      const assigned = snapshot.assignments.filter((a) => a.serviceId === id);
      for (const practitionerId of checked)
        if (!assigned.some((a) => a.practitionerId === practitionerId))
          await callStore('servicesStore', 'assignPractitioner', { serviceId: id, practitionerId });
      for (const a of assigned)
        if (!checked.has(a.practitionerId ?? ''))
          await callStore('servicesStore', 'unassignPractitioner', { assignmentId: a.id });
      onClose();
    } catch (err) {
      const field = FIELD_OF[fieldOf(err)];
      if (field) setErrors({ [field]: userMessage(err) });
      else setFormError(userMessage(err));
    } finally {
      setSaving(false);
    }
  };

  const toggle = (id: string) => {
    const next = new Set(checked);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setChecked(next);
  };

  return (
    <Modal
      isOpen={isOpen}
      onClose={() => !saving && onClose()}
      size="lg"
      title={t(service ? 'services.catalog.editService' : 'services.catalog.newService')}
      onSubmit={() => void save()}
      footer={
        <>
          <Button variant="outline" onClick={onClose} disabled={saving}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={saving} data-testid="service-save">
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3" data-testid="service-dialog">
        <Input
          id="service-name"
          label={t('services.catalog.name')}
          value={name}
          error={errors.name}
          {...({ maxLength: NAME_MAX } as object)}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
        />
        <Textarea
          id="service-description"
          label={t('services.catalog.description')}
          error={errors.description}
          {...htmlAttrs({ value: description, maxLength: DESCRIPTION_MAX })}
          onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)}
        />
        <div class="service-dialog-grid">
          <Select
            id="service-kind"
            label={t('services.catalog.kindLabel')}
            value={kind}
            options={[
              { value: 'individual', label: t('services.catalog.kind.individual') },
              { value: 'group', label: t('services.catalog.kind.group') },
            ]}
            onChange={(e) => setKind((e.target as HTMLSelectElement).value === 'group' ? 'group' : 'individual')}
          />
          <Input
            id="service-duration"
            label={t('services.catalog.duration')}
            inputMode="numeric"
            value={duration}
            error={errors.duration}
            clearable={false}
            onInput={(e) => {
              const input = e.target as HTMLInputElement;
              input.value = digitsOnly(input.value);
              setDuration(input.value);
            }}
          />
          <Input
            id="service-price"
            label={t('services.catalog.price', { currency })}
            inputMode="decimal"
            value={price}
            error={errors.price}
            clearable={false}
            onInput={(e) => {
              const input = e.target as HTMLInputElement;
              input.value = decimalOnly(input.value);
              setPrice(input.value);
            }}
          />
          {kind === 'group' && (
            <Input
              id="service-seats"
              label={t('services.catalog.capacity')}
              inputMode="numeric"
              value={seats}
              error={errors.seats}
              clearable={false}
              onInput={(e) => {
                const input = e.target as HTMLInputElement;
                input.value = digitsOnly(input.value);
                setSeats(input.value);
              }}
            />
          )}
        </div>
        <div class="field">
          <span class="field-label">{t('services.catalog.color')}</span>
          <div class="row gap-2 service-swatches">
            {SERVICE_COLORS.map((c) => (
              <button
                key={c}
                type="button"
                class={color === c ? 'service-swatch is-chosen' : 'service-swatch'}
                style={{ backgroundColor: c }}
                aria-label={c}
                aria-pressed={color === c}
                onClick={() => setColor(color === c ? null : c)}
              />
            ))}
          </div>
        </div>
        <fieldset class="service-practitioners">
          <legend class="field-label">{t('services.catalog.practitioners')}</legend>
          {practitioners.length === 0 ? (
            <p class="text-secondary text-sm">{t('services.catalog.noPractitioners')}</p>
          ) : (
            practitioners.map((p) => (
              <label key={p.id} class="row gap-2 service-practitioner-choice">
                <input type="checkbox" checked={checked.has(p.id)} onChange={() => toggle(p.id)} />
                <span>
                  {p.name}
                  {p.pending && ` (${t('services.practitioners.invited')})`}
                </span>
              </label>
            ))
          )}
        </fieldset>
        {formError && (
          <p class="field-error" role="alert">
            {formError}
          </p>
        )}
      </div>
    </Modal>
  );
}
