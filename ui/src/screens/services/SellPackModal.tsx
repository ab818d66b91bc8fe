// Selling a pack of sessions to a patient, with the payment collected now or
// later, and registering a pack's payment afterwards.
import { useEffect, useState } from 'preact/hooks';
import { Button, Input, Modal, Select } from '../../kit';
import { callStore, servicesState } from '../../state/stores';
import { t } from '../../state/i18n';
import { htmlAttrs } from '../htmlAttrs';
import { userMessage } from '../../state/errors';
import type { PatientPackView } from '../../state/servicesTypes';

interface CategoryRef {
  id: string;
  name: string;
  isDefault: boolean;
  label: string;
}
interface ServiceRef {
  id: string;
  name: string;
  price: number;
  active?: boolean;
}

/** The device's local date as "YYYY-MM-DD". */
export function localDateKey(date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** The default income category named "services", else the first one, else none. */
export function defaultCategoryId(categories: CategoryRef[]): string {
  return (categories.find((c) => c.isDefault && c.name === 'services') ?? categories[0])?.id ?? '';
}

function useServicesLists() {
  const snapshot = servicesState.value?.snapshot as { currency: string; services: ServiceRef[] } | null | undefined;
  return {
    currency: snapshot?.currency ?? '',
    services: (snapshot?.services ?? []).filter((s) => s.active !== false),
  };
}

const NEW_SALE = { serviceId: '', sessions: '10', price: '', expiresOn: '', collect: false, categoryId: '' };

export function SellPackModal({
  isOpen,
  onClose,
  patientId,
  categories,
}: {
  isOpen: boolean;
  onClose: () => void;
  patientId: string;
  /** The income categories, labelled by the core. */
  categories: CategoryRef[];
}) {
  const { currency, services } = useServicesLists();
  const [form, setForm] = useState(NEW_SALE);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (isOpen) {
      setForm({ ...NEW_SALE, categoryId: defaultCategoryId(categories) });
      setFailure(null);
    }
  }, [isOpen]);

  const service = services.find((s) => s.id === form.serviceId);
  const sessions = Number(form.sessions);
  const suggested = service && Number.isInteger(sessions) && sessions > 0 ? String(service.price * sessions) : '';

  const sell = async () => {
    if (busy) return;
    setFailure(null);
    if (form.collect && !form.categoryId) {
      setFailure(t('services.payment.categoryRequired'));
      return;
    }
    const price = Number(form.price.trim().replace(',', '.'));
    setBusy(true);
    try {
      await callStore('servicesStore', 'sellPack', {
        patientId,
        serviceId: form.serviceId || null,
        sessionsTotal: form.sessions.trim() ? Number(form.sessions) : 0,
        price: form.price.trim() && Number.isFinite(price) ? price : -1,
        expiresOn: form.expiresOn || null,
        ...(form.collect ? { collect: { categoryId: form.categoryId, paidOn: localDateKey() } } : {}),
      });
      onClose();
    } catch (err) {
      setFailure(userMessage(err));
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
      <div class="stack gap-3">
        <Select
          label={t('services.packs.service')}
          value={form.serviceId}
          options={[
            { value: '', label: t('services.packs.anyService') },
            ...services.map((s) => ({ value: s.id, label: s.name })),
          ]}
          onChange={(e) => setForm({ ...form, serviceId: (e.target as HTMLSelectElement).value })}
        />
        <Input
          label={t('services.packs.sessions')}
          inputMode="numeric"
          value={form.sessions}
          onInput={(e) => setForm({ ...form, sessions: (e.target as HTMLInputElement).value.replace(/\D/g, '') })}
          data-testid="pack-sessions"
        />
        <Input
          label={t('services.packs.price', { currency })}
          inputMode="decimal"
          {...htmlAttrs({ placeholder: suggested })}
          value={form.price}
          onInput={(e) => setForm({ ...form, price: (e.target as HTMLInputElement).value.replace(/[^\d.,]/g, '') })}
          data-testid="pack-price"
        />
        <Input
          type="date"
          label={t('services.packs.expiresOn')}
          value={form.expiresOn}
          onInput={(e) => setForm({ ...form, expiresOn: (e.target as HTMLInputElement).value })}
        />
        <p class="text-secondary text-sm">{t('services.packs.expiresHint')}</p>
        <label class="row gap-2">
          <input
            type="checkbox"
            checked={form.collect}
            onChange={(e) => setForm({ ...form, collect: (e.target as HTMLInputElement).checked })}
            data-testid="pack-collect"
          />
          {t('services.packs.collectNow')}
        </label>
        {form.collect && (
          <Select
            label={t('services.payment.category')}
            value={form.categoryId}
            options={categories.map((c) => ({ value: c.id, label: c.label }))}
            onChange={(e) => setForm({ ...form, categoryId: (e.target as HTMLSelectElement).value })}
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

export function PackPaymentModal({
  pack,
  categories,
  onClose,
}: {
  pack: PatientPackView;
  categories: CategoryRef[];
  onClose: () => void;
}) {
  const [amount, setAmount] = useState(String(pack.price));
  const [categoryId, setCategoryId] = useState(defaultCategoryId(categories));
  const [paidOn, setPaidOn] = useState(localDateKey());
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const register = async () => {
    if (busy) return;
    const value = Number(amount.trim().replace(',', '.'));
    setBusy(true);
    setFailure(null);
    try {
      await callStore('servicesStore', 'registerPackPayment', {
        packId: pack.id,
        values: { amount: Number.isFinite(value) ? value : 0, categoryId: categoryId || null, paidOn },
      });
      onClose();
    } catch (err) {
      setFailure(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      isOpen
      onClose={onClose}
      title={t('services.payment.registerTitle')}
      onSubmit={() => void register()}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={busy} data-testid="pack-payment-confirm">
            {t('services.payment.registerConfirm')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3">
        <p>{pack.subject}</p>
        <Input
          label={t('services.payment.amount', { currency: pack.currency })}
          inputMode="decimal"
          value={amount}
          onInput={(e) => setAmount((e.target as HTMLInputElement).value)}
        />
        <Select
          label={t('services.payment.category')}
          value={categoryId}
          options={categories.map((c) => ({ value: c.id, label: c.label }))}
          onChange={(e) => setCategoryId((e.target as HTMLSelectElement).value)}
        />
        <Input
          type="date"
          label={t('services.payment.paidOn')}
          value={paidOn}
          onInput={(e) => setPaidOn((e.target as HTMLInputElement).value)}
        />
        {failure && (
          <p class="field-error" role="alert">
            {failure}
          </p>
        )}
      </div>
    </Modal>
  );
}
