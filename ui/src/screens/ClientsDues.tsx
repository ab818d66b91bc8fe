// Dues dialogs: register a payment, set up or edit a plan, and the
// payment-registered toast. The core works out what they show (labels, first
// values, the category choice), reads the amounts as typed and checks every
// value; a rejection naming a field is shown under that field.
import { useEffect, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { Button, Input, Modal, Select, actionToastStore } from '../kit';
import { callStore } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { DuesForm, DuesPeriod, DuesPlan, DuesPlanValues, PaymentValues, RegisteredPayment } from '../state/types';

type FieldErrors = Partial<Record<string, string>>;

/** A category a dues payment may go to, as the finance store labels it. */
export interface DuesCategoryOption {
  id: string;
  label: string;
}

/** Keeps digits, dots and commas of what is typed. */
const decimalOnly = (text: string) => text.replace(/[^0-9.,]/g, '');

/** The field a core rejection names, or null for a form-level error. */
function fieldOf(err: unknown): string | null {
  if (err && typeof err === 'object' && 'field' in err) {
    const f = (err as { field?: unknown }).field;
    if (typeof f === 'string' && f) return f;
  }
  return null;
}

export function usePaymentRegisteredToast() {
  const { route } = useLocation();
  return ({ amountLabel, transactionDate }: RegisteredPayment) => {
    actionToastStore.show({
      message: t('clients.dues.paymentRegistered', { amount: amountLabel }),
      actionLabel: t('clients.dues.viewInFinances'),
      onAction: () => {
        callStore('financeStore', 'setCurrentMonth', { date: transactionDate })
          .catch((err) => console.error('[clients] could not open the month:', err))
          .finally(() => route('/finances'));
      },
    });
  };
}

export function RegisterDuesPaymentModal({
  isOpen,
  onClose,
  onSubmit,
  form,
  categories,
  defaultCategoryId,
  today,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSubmit: (values: PaymentValues) => Promise<void>;
  form: DuesForm;
  categories: DuesCategoryOption[];
  defaultCategoryId: string;
  /** The first "paid on" day. */
  today: string;
}) {
  const [categoryId, setCategoryId] = useState('');
  const [amount, setAmount] = useState('');
  const [paidOn, setPaidOn] = useState('');
  const [errors, setErrors] = useState<FieldErrors>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!isOpen) return;
    setErrors({});
    setFormError(null);
    setCategoryId(defaultCategoryId);
    setAmount(form.amountInput);
    setPaidOn(today);
  }, [isOpen]);

  const confirm = async () => {
    if (!categoryId) {
      setErrors({ categoryId: t('clients.dues.categoryRequired') });
      return;
    }
    setSaving(true);
    setFormError(null);
    try {
      await onSubmit({ categoryId, amount, transactionDate: paidOn });
      onClose();
    } catch (err) {
      const field = fieldOf(err);
      if (field) setErrors({ [field]: userMessage(err) });
      else setFormError(userMessage(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      isOpen={isOpen}
      onClose={saving ? () => {} : onClose}
      title={t('clients.dues.registerTitle')}
      onSubmit={confirm}
      footer={
        <>
          <Button variant="outline" disabled={saving} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={saving} data-testid="dues-register-confirm">
            {t('clients.dues.registerConfirm')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3">
        <p class="text-secondary">{t('clients.dues.registerHint', { date: form.periodStartLabel })}</p>
        <Select
          label={t('clients.dues.category')}
          value={categoryId}
          error={errors.categoryId}
          onChange={(e) => {
            setCategoryId((e.target as HTMLSelectElement).value);
            setErrors((x) => ({ ...x, categoryId: undefined }));
          }}
          placeholder="—"
          options={categories.map((c) => ({ value: c.id, label: c.label }))}
        />
        <div class="row gap-3">
          <Input
            label={form.amountFieldLabel}
            inputMode="decimal"
            value={amount}
            error={errors.amount ?? errors.currency}
            data-testid="dues-amount"
            onInput={(e) => {
              const el = e.target as HTMLInputElement;
              el.value = decimalOnly(el.value);
              setAmount(el.value);
              setErrors((x) => ({ ...x, amount: undefined, currency: undefined }));
            }}
          />
          <Input
            label={t('clients.dues.paidOn')}
            type="date"
            value={paidOn}
            error={errors.transactionDate}
            data-testid="dues-paid-on"
            onInput={(e) => {
              setPaidOn((e.target as HTMLInputElement).value);
              setErrors((x) => ({ ...x, transactionDate: undefined }));
            }}
          />
        </div>
        {formError && (
          <p class="field-error" role="alert">
            {formError}
          </p>
        )}
      </div>
    </Modal>
  );
}

/**
 * The amount label while the currency is being typed: with the code once it is
 * three capital letters. Only the plan dialog needs it (its currency changes
 * with each key); a known currency's label comes from the core (`duesForm`).
 */
function amountLabelFor(currency: string): string {
  const label = t('clients.dues.amount');
  return /^[A-Z]{3}$/.test(currency) ? `${label} (${currency})` : label;
}

export function DuesPlanModal({
  isOpen,
  onClose,
  onSubmit,
  editing,
  defaultCurrency,
  firstPaymentCategoryId,
  today,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSubmit: (values: DuesPlanValues, firstPaymentCategoryId: string | null) => Promise<void>;
  /** The plan being edited and what the core shows of it; absent when creating. */
  editing?: { plan: DuesPlan; form: DuesForm } | null;
  /** A new plan's currency: the client store's `defaultCurrency`. */
  defaultCurrency: string;
  /** The finance store's default dues category; empty when there is none. */
  firstPaymentCategoryId: string;
  /** The first cycle start of a new plan. */
  today: string;
}) {
  const [amount, setAmount] = useState('');
  const [currency, setCurrency] = useState('');
  const [period, setPeriod] = useState<DuesPeriod>('monthly');
  const [cycleStart, setCycleStart] = useState('');
  const [recordFirst, setRecordFirst] = useState(true);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const firstCategory = firstPaymentCategoryId;
  const plan = editing?.plan ?? null;

  useEffect(() => {
    if (!isOpen) return;
    setErrors({});
    setFormError(null);
    setRecordFirst(true);
    setAmount(editing ? editing.form.amountInput : '');
    setCurrency(plan ? plan.currency : defaultCurrency);
    setPeriod(plan ? plan.period : 'monthly');
    setCycleStart(plan ? plan.cycleStart : today);
  }, [isOpen]);

  const save = async () => {
    setSaving(true);
    setFormError(null);
    try {
      await onSubmit(
        { amount, currency, period, cycleStart },
        !editing && recordFirst && firstCategory ? firstCategory : null,
      );
      onClose();
    } catch (err) {
      const field = fieldOf(err);
      if (field) setErrors({ [field]: userMessage(err) });
      else setFormError(userMessage(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      isOpen={isOpen}
      onClose={saving ? () => {} : onClose}
      title={t(editing ? 'clients.dues.editTitle' : 'clients.dues.createTitle')}
      onSubmit={save}
      footer={
        <>
          <Button variant="outline" disabled={saving} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={saving} data-testid="dues-plan-save">
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3">
        <div class="row gap-3">
          <Input
            label={amountLabelFor(currency)}
            inputMode="decimal"
            value={amount}
            error={errors.amount}
            data-testid="dues-plan-amount"
            onInput={(e) => {
              const el = e.target as HTMLInputElement;
              el.value = decimalOnly(el.value);
              setAmount(el.value);
              setErrors((x) => ({ ...x, amount: undefined }));
            }}
          />
          <Input
            label={t('clients.dues.currency')}
            value={currency}
            {...({ maxLength: 3 } as object)}
            error={errors.currency}
            data-testid="dues-plan-currency"
            onInput={(e) => {
              const el = e.target as HTMLInputElement;
              el.value = el.value.toUpperCase().slice(0, 3);
              setCurrency(el.value);
              setErrors((x) => ({ ...x, currency: undefined }));
            }}
          />
        </div>
        <Select
          label={t('clients.dues.period')}
          value={period}
          error={errors.period}
          onChange={(e) => setPeriod((e.target as HTMLSelectElement).value as DuesPeriod)}
          options={(['weekly', 'monthly', 'quarterly', 'yearly'] as const).map((p) => ({
            value: p,
            label: t(`clients.dues.periods.${p}`),
          }))}
        />
        <Input
          label={t('clients.dues.cycleStart')}
          type="date"
          value={cycleStart}
          error={errors.cycleStart}
          data-testid="dues-plan-cycle-start"
          onInput={(e) => {
            setCycleStart((e.target as HTMLInputElement).value);
            setErrors((x) => ({ ...x, cycleStart: undefined }));
          }}
        />
        <p class="text-secondary text-sm">{t('clients.dues.cycleStartHint')}</p>
        {!editing && (
          <label class="row gap-2">
            <input
              type="checkbox"
              checked={!!firstCategory && recordFirst}
              disabled={!firstCategory || saving}
              data-testid="dues-plan-first-payment"
              onChange={(e) => setRecordFirst((e.target as HTMLInputElement).checked)}
            />
            <span>
              {t('clients.dues.recordFirstPayment')}
              <br />
              <span class="text-secondary text-sm">
                {t(firstCategory ? 'clients.dues.recordFirstPaymentHint' : 'clients.dues.recordFirstPaymentNoCategory')}
              </span>
            </span>
          </label>
        )}
        {formError && (
          <p class="field-error" role="alert">
            {formError}
          </p>
        )}
      </div>
    </Modal>
  );
}
