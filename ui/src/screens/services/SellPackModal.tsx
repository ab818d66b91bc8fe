// Selling a pack of sessions to a patient, with the payment collected now or
// later. The core reads and checks the form; each message shows under its field.
import { useEffect, useState } from 'preact/hooks';
import { Button, Input, Modal, Select } from '../../kit';
import { callStore, servicesState } from '../../state/stores';
import { t } from '../../state/i18n';
import { htmlAttrs } from '../htmlAttrs';
import { userMessage } from '../../state/errors';
import type { ServicePaymentForm } from '../../state/servicesTypes';

interface ServiceRef {
  id: string;
  name: string;
  active?: boolean;
}

function useServicesLists() {
  const snapshot = servicesState.value?.snapshot as { currency: string; services: ServiceRef[] } | null | undefined;
  return {
    currency: snapshot?.currency ?? '',
    services: (snapshot?.services ?? []).filter((s) => s.active !== false),
  };
}

type SaleField = 'sessions' | 'price' | 'expiresOn' | 'categoryId';
/** The core's field names as the form's fields; a payment's amount is the pack's price. */
const FIELD_OF: Record<string, SaleField> = {
  sessionsTotal: 'sessions',
  price: 'price',
  amount: 'price',
  expiresOn: 'expiresOn',
  categoryId: 'categoryId',
};

function fieldOf(err: unknown): SaleField | undefined {
  const field = err && typeof err === 'object' && 'field' in err ? String((err as { field?: unknown }).field) : '';
  return FIELD_OF[field];
}

const NEW_SALE = { serviceId: '', sessions: '10', price: '', expiresOn: '', collect: false, categoryId: '' };

export function SellPackModal({
  isOpen,
  onClose,
  patientId,
}: {
  isOpen: boolean;
  onClose: () => void;
  patientId: string;
}) {
  const { currency, services } = useServicesLists();
  const [form, setForm] = useState(NEW_SALE);
  const [payment, setPayment] = useState<ServicePaymentForm | null>(null);
  const [errors, setErrors] = useState<Partial<Record<SaleField, string>>>({});
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!isOpen) return;
    setForm(NEW_SALE);
    setErrors({});
    setFailure(null);
    // The income categories, the default one and the gym's today come from the core.
    void callStore('servicesStore', 'paymentForm').then((f) => {
      setPayment(f);
      setForm((current) => ({ ...current, categoryId: f?.defaultCategoryId ?? '' }));
    });
  }, [isOpen]);

  // The core's suggested price for the chosen service and the typed sessions.
  const [suggested, setSuggested] = useState('');
  useEffect(() => {
    if (!isOpen || !form.serviceId) {
      setSuggested('');
      return;
    }
    let live = true;
    callStore('servicesStore', 'packPriceHint', { serviceId: form.serviceId, sessions: form.sessions })
      .then((hint) => live && setSuggested(hint))
      .catch(() => live && setSuggested(''));
    return () => {
      live = false;
    };
  }, [isOpen, form.serviceId, form.sessions]);
  const set = (key: keyof typeof NEW_SALE, value: string | boolean) => {
    setForm({ ...form, [key]: value });
    if (key in errors) setErrors({ ...errors, [key]: undefined });
  };

  const sell = async () => {
    if (busy) return;
    setFailure(null);
    setBusy(true);
    try {
      const check = await callStore('servicesStore', 'checkPackSale', {
        sessions: form.sessions,
        price: form.price,
        expiresOn: form.expiresOn || null,
        collect: form.collect,
        categoryId: form.collect ? form.categoryId || null : null,
      });
      const shown: Partial<Record<SaleField, string>> = {};
      for (const [field, key] of Object.entries(check.errors)) {
        const at = FIELD_OF[field];
        if (at && !shown[at]) shown[at] = t(key);
      }
      setErrors(shown);
      if (Object.keys(shown).length > 0) return;
      await callStore('servicesStore', 'sellPack', {
        patientId,
        serviceId: form.serviceId || null,
        sessionsTotal: check.sessionsTotal ?? 0,
        price: check.price ?? -1,
        expiresOn: form.expiresOn || null,
        ...(form.collect ? { collect: { categoryId: form.categoryId, paidOn: payment?.today ?? '' } } : {}),
      });
      onClose();
    } catch (err) {
      const field = fieldOf(err);
      if (field) setErrors({ [field]: userMessage(err) });
      else setFailure(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      title={t('services.packs.sellTitle')}
      onSubmit={() => void sell()}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={busy} data-testid="pack-sell">
            {t('services.packs.sell')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3" data-testid="sell-pack-dialog">
        <Select
          id="pack-service"
          label={t('services.packs.service')}
          value={form.serviceId}
          options={[
            { value: '', label: t('services.packs.anyService') },
            ...services.map((s) => ({ value: s.id, label: s.name })),
          ]}
          onChange={(e) => set('serviceId', (e.target as HTMLSelectElement).value)}
        />
        <Input
          id="pack-sessions"
          label={t('services.packs.sessions')}
          inputMode="numeric"
          value={form.sessions}
          error={errors.sessions}
          onInput={(e) => set('sessions', (e.target as HTMLInputElement).value.replace(/\D/g, ''))}
          data-testid="pack-sessions"
        />
        <Input
          id="pack-price"
          label={t('services.packs.price', { currency })}
          inputMode="decimal"
          {...htmlAttrs({ placeholder: suggested })}
          value={form.price}
          error={errors.price}
          onInput={(e) => set('price', (e.target as HTMLInputElement).value.replace(/[^\d.,]/g, ''))}
          data-testid="pack-price"
        />
        <Input
          id="pack-expires"
          type="date"
          label={t('services.packs.expiresOn')}
          value={form.expiresOn}
          error={errors.expiresOn}
          onInput={(e) => set('expiresOn', (e.target as HTMLInputElement).value)}
        />
        <p class="text-secondary text-sm">{t('services.packs.expiresHint')}</p>
        <label class="row gap-2">
          <input
            type="checkbox"
            checked={form.collect}
            onChange={(e) => set('collect', (e.target as HTMLInputElement).checked)}
            data-testid="pack-collect"
          />
          {t('services.packs.collectNow')}
        </label>
        {form.collect && (
          <Select
            id="pack-category"
            label={t('services.payment.category')}
            value={form.categoryId}
            error={errors.categoryId}
            options={(payment?.categories ?? []).map((c) => ({ value: c.id, label: c.label }))}
            onChange={(e) => set('categoryId', (e.target as HTMLSelectElement).value)}
          />
        )}
        {failure && (
          <p class="field-error" role="alert">
            {failure}
          </p>
        )}
      </div>
    </Modal>
  );
}
