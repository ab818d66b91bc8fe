// Registering a payment: category, amount and date within the limits the
// core gives for the viewer's role (a practitioner's amount is the session
// price and the date lies within the last days allowed).
import { useEffect, useState } from 'preact/hooks';
import { Button, Input, Modal, Select } from '../../kit';
import { userMessage } from '../../state/errors';
import { t } from '../../state/i18n';
import { htmlAttrs } from '../htmlAttrs';
import { callStore } from '../../state/stores';
import type { ServicePaymentForm, ServicePaymentValues } from '../../state/servicesTypes';

export function SessionPaymentModal({
  isOpen,
  onClose,
  subject,
  defaultAmount,
  defaultAmountText,
  currency,
  submit,
}: {
  isOpen: boolean;
  onClose: () => void;
  subject: string;
  defaultAmount: number;
  defaultAmountText: string | null;
  currency: string;
  submit: (values: ServicePaymentValues) => Promise<void>;
}) {
  const [form, setForm] = useState<ServicePaymentForm | null>(null);
  const [categoryId, setCategoryId] = useState<string | null>(null);
  const [amount, setAmount] = useState('');
  const [paidOn, setPaidOn] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!isOpen) return;
    setError(null);
    setAmount(String(defaultAmount));
    void callStore('servicesStore', 'paymentForm').then((f) => {
      setForm(f);
      setCategoryId(f?.defaultCategoryId ?? null);
      setPaidOn(f?.today ?? '');
    });
  }, [isOpen]);

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const parsed = form?.amountLocked
        ? defaultAmount
        : await callStore('servicesStore', 'parseAmount', { text: amount });
      if (parsed === null || !(parsed > 0)) {
        setError(t('services.payment.invalidAmount'));
        return;
      }
      await submit({ amount: parsed, categoryId: form?.categoryEditable ? categoryId : null, paidOn });
      onClose();
    } catch (err) {
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      title={t('services.payment.registerTitle')}
      onSubmit={() => void save()}
      footer={
        <>
          <Button variant="ghost" onClick={onClose} disabled={busy}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={busy} data-testid="payment-submit">
            {t('services.payment.registerConfirm')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3" data-testid="payment-dialog">
        <p>
          {subject}
          {defaultAmountText ? ` · ${defaultAmountText}` : ''}
        </p>
        {form?.categoryEditable &&
          (form.categories.length ? (
            <Select
              label={t('services.payment.category')}
              value={categoryId ?? ''}
              options={form.categories.map((c) => ({ value: c.id, label: c.label }))}
              onChange={(e) => setCategoryId((e.target as HTMLSelectElement).value)}
            />
          ) : (
            <p class="text-danger text-sm">{t('services.errors.categoryMissing')}</p>
          ))}
        <Input
          label={t('services.payment.amount', { currency })}
          inputMode="decimal"
          value={form?.amountLocked ? String(defaultAmount) : amount}
          readOnly={!!form?.amountLocked}
          onInput={(e) => setAmount((e.target as HTMLInputElement).value.replace(/[^0-9.,]/g, ''))}
          data-testid="payment-amount"
        />
        <Input
          type="date"
          label={t('services.payment.paidOn')}
          value={paidOn}
          {...htmlAttrs({ min: form?.minDate ?? undefined, max: form?.maxDate ?? undefined })}
          onInput={(e) => setPaidOn((e.target as HTMLInputElement).value)}
        />
        {form?.amountLocked && (
          <p class="text-secondary text-xs">{t('services.payment.practitionerHint', { days: form.backdateDays })}</p>
        )}
        {error && (
          <p class="text-danger text-sm" role="alert">
            {error}
          </p>
        )}
      </div>
    </Modal>
  );
}
