// Dues dialogs: register a payment, set up or edit a plan, and the
// payment-registered toast. The core checks every value (amount, currency,
// dates) and answers a field error the dialog shows under that field.
import { useEffect, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { Button, Input, Modal, Select, actionToastStore } from '../kit';
import { callStore } from '../state/stores';
import { currentLanguage, t } from '../state/i18n';
import { userMessage } from '../state/errors';

export interface DuesPlan {
  id: string;
  amount: number;
  currency: string;
  period: 'weekly' | 'monthly' | 'quarterly' | 'yearly';
  cycleStart: string;
  paidThrough: string | null;
  status: 'active' | 'paused';
}

export interface FinanceCategory {
  id: string;
  name: string;
  type: 'income' | 'expense';
  isDefault: boolean;
  archived: boolean;
  sortOrder: number;
}

export interface PaymentValues {
  categoryId: string;
  amount: string;
  transactionDate: string;
}

type FieldErrors = Partial<Record<string, string>>;

/** A default category's translated name; a custom one's own name. */
export function financeCategoryLabel(category: FinanceCategory): string {
  if (!category.isDefault) return category.name;
  const key = `finances.defaultCategories.${category.name}`;
  const text = t(key);
  return text === key ? category.name : text;
}

export function incomeCategories(categories: FinanceCategory[] | undefined): FinanceCategory[] {
  return (categories ?? []).filter((c) => c.type === 'income' && !c.archived);
}

export function defaultDuesCategoryId(categories: FinanceCategory[] | undefined): string {
  const income = incomeCategories(categories);
  return (income.find((c) => c.isDefault && c.name === 'membership') ?? income[0])?.id ?? '';
}

/** Today on the device's calendar, "YYYY-MM-DD". */
export function deviceDateKey(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

function localeTag(language: string): string {
  return language === 'en' ? 'en-US' : language === 'it' ? 'it-IT' : 'es-ES';
}

export function formatDay(key: string): string {
  const [y, m, d] = key.split('-').map(Number);
  if (!y || !m || !d) return key;
  return new Date(y, m - 1, d).toLocaleDateString(localeTag(currentLanguage()));
}

function amountText(amount: number, currency: string): string {
  try {
    return new Intl.NumberFormat(localeTag(currentLanguage()), {
      style: 'currency',
      currency,
      currencyDisplay: 'narrowSymbol',
      minimumFractionDigits: Number.isInteger(amount) ? 0 : 2,
      maximumFractionDigits: 2,
    }).format(amount);
  } catch {
    return `${amount} ${currency}`;
  }
}

function labelWithCurrency(label: string, currency: string): string {
  return /^[A-Z]{3}$/.test(currency) ? `${label} (${currency})` : label;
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
  return ({ amount, currency, transactionDate }: { amount: number; currency: string; transactionDate: string }) => {
    actionToastStore.show({
      message: t('clients.dues.paymentRegistered', { amount: amountText(amount, currency) }),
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
  plan,
  categories,
  periodStart,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSubmit: (values: PaymentValues) => Promise<void>;
  plan: DuesPlan;
  categories: FinanceCategory[] | undefined;
  periodStart: string;
}) {
  const options = incomeCategories(categories);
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
    setCategoryId(defaultDuesCategoryId(categories));
    setAmount(String(plan.amount));
    setPaidOn(deviceDateKey());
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
      footer={
        <>
          <Button variant="outline" disabled={saving} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button loading={saving} onClick={confirm} data-testid="dues-register-confirm">
            {t('clients.dues.registerConfirm')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3">
        <p class="text-secondary">{t('clients.dues.registerHint', { date: formatDay(periodStart) })}</p>
        <Select
          label={t('clients.dues.category')}
          value={categoryId}
          error={errors.categoryId}
          onChange={(e) => {
            setCategoryId((e.target as HTMLSelectElement).value);
            setErrors((x) => ({ ...x, categoryId: undefined }));
          }}
          placeholder="—"
          options={options.map((c) => ({ value: c.id, label: financeCategoryLabel(c) }))}
        />
        <div class="row gap-3">
          <Input
            label={labelWithCurrency(t('clients.dues.amount'), plan.currency)}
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

export interface DuesPlanValues {
  amount: string;
  currency: string;
  period: DuesPlan['period'];
  cycleStart: string;
}

export function DuesPlanModal({
  isOpen,
  onClose,
  onSubmit,
  plan,
  defaultCurrency,
  categories,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSubmit: (values: DuesPlanValues, firstPaymentCategoryId: string | null) => Promise<void>;
  plan?: DuesPlan | null;
  defaultCurrency: string;
  categories: FinanceCategory[] | undefined;
}) {
  const [amount, setAmount] = useState('');
  const [currency, setCurrency] = useState('');
  const [period, setPeriod] = useState<DuesPlan['period']>('monthly');
  const [cycleStart, setCycleStart] = useState('');
  const [recordFirst, setRecordFirst] = useState(true);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const firstCategory = defaultDuesCategoryId(categories);
  const editing = !!plan;

  useEffect(() => {
    if (!isOpen) return;
    setErrors({});
    setFormError(null);
    setRecordFirst(true);
    setAmount(plan ? String(plan.amount) : '');
    setCurrency(plan ? plan.currency : defaultCurrency || 'USD');
    setPeriod(plan ? plan.period : 'monthly');
    setCycleStart(plan ? plan.cycleStart : deviceDateKey());
  }, [isOpen]);

  const save = async () => {
    setSaving(true);
    setFormError(null);
    try {
      await onSubmit({ amount, currency, period, cycleStart }, !editing && recordFirst && firstCategory ? firstCategory : null);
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
      footer={
        <>
          <Button variant="outline" disabled={saving} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button loading={saving} onClick={save} data-testid="dues-plan-save">
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3">
        <div class="row gap-3">
          <Input
            label={labelWithCurrency(t('clients.dues.amount'), currency)}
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
          onChange={(e) => setPeriod((e.target as HTMLSelectElement).value as DuesPlan['period'])}
          options={(['weekly', 'monthly', 'quarterly', 'yearly'] as const).map((p) => ({ value: p, label: t(`clients.dues.periods.${p}`) }))}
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
