// The transaction dialog, shared by the ledger (record income or expense,
// edit a row) and the member detail (a one-off payment: locked to income with
// the member preset). The core checks what is sent (category, amount as
// typed, currency code, date) and names the field of a refusal.
import { useEffect, useState } from 'preact/hooks';
import { Button, Input, Modal, Select, Textarea } from '../kit';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { EditedTransaction, FinanceCategory, TransactionValues } from '../state/types';

export interface MemberOption {
  value: string;
  label: string;
}

export interface TransactionModalProps {
  isOpen: boolean;
  onClose: () => void;
  onSubmit: (values: TransactionValues) => Promise<unknown>;
  lockedType?: 'income' | 'expense' | null;
  categories: FinanceCategory[];
  transaction?: EditedTransaction | null;
  clientOptions?: MemberOption[];
  presetClientId?: string | null;
  defaultCurrency?: string;
  /** The category a payment from the preset member starts on (the finance store's). */
  preferredMemberCategoryId?: string;
  /** Today's UTC date, "YYYY-MM-DD". */
  todayUtc: string;
}

type FieldErrors = Partial<Record<'categoryId' | 'amount' | 'currency' | 'transactionDate', string>>;

export function TransactionModal({
  isOpen,
  onClose,
  onSubmit,
  lockedType = null,
  categories,
  transaction = null,
  clientOptions = [],
  presetClientId = null,
  defaultCurrency = 'USD',
  preferredMemberCategoryId = '',
  todayUtc,
}: TransactionModalProps) {
  const editedType = transaction ? categories.find((c) => c.id === transaction.categoryId)?.type : undefined;
  const type = lockedType ?? editedType ?? null;
  const options = categories.filter((c) => !c.archived && (!type || c.type === type));

  const [categoryId, setCategoryId] = useState('');
  const [amount, setAmount] = useState('');
  const [currency, setCurrency] = useState(defaultCurrency);
  const [description, setDescription] = useState('');
  const [clientId, setClientId] = useState('');
  const [date, setDate] = useState('');
  const [errors, setErrors] = useState<FieldErrors>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!isOpen) return;
    setErrors({});
    setFormError(null);
    if (transaction) {
      setCategoryId(transaction.categoryId);
      setAmount(String(transaction.amount));
      setDescription(transaction.description ?? '');
      setClientId(transaction.clientId ?? '');
      setDate(transaction.transactionDate.slice(0, 10));
      setCurrency(transaction.currency);
    } else {
      const preferred = presetClientId && options.some((o) => o.id === preferredMemberCategoryId);
      setCategoryId(preferred ? preferredMemberCategoryId : (options[0]?.id ?? ''));
      setAmount('');
      setDescription('');
      setClientId(presetClientId ?? '');
      setDate(todayUtc);
      setCurrency(defaultCurrency);
    }
  }, [isOpen, transaction?.id]);

  const selected = categories.find((c) => c.id === categoryId);
  const showMember = !presetClientId && !!selected?.acceptsMember && clientOptions.length > 0;
  const title = transaction
    ? t('finances.transaction.editTitle')
    : presetClientId
      ? t('finances.transaction.registerPaymentTitle')
      : type === 'income'
        ? t('finances.transaction.createIncomeTitle')
        : type === 'expense'
          ? t('finances.transaction.createExpenseTitle')
          : t('finances.transaction.createTitle');
  const amountLabel = /^[A-Z]{3}$/.test(currency)
    ? `${t('finances.transaction.amount')} (${currency})`
    : t('finances.transaction.amount');

  const save = async (e?: Event) => {
    e?.preventDefault();
    setSaving(true);
    setFormError(null);
    try {
      await onSubmit({
        categoryId,
        amount,
        currency,
        description: description.trim() || null,
        clientId: presetClientId ?? (selected?.acceptsMember && clientId ? clientId : null),
        transactionDate: date,
      });
      onClose();
    } catch (err) {
      const field = err && typeof err === 'object' ? (err as { field?: string }).field : undefined;
      if (field && ['categoryId', 'amount', 'currency', 'transactionDate'].includes(field))
        setErrors({ [field]: userMessage(err) });
      else setFormError(userMessage(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      isOpen={isOpen}
      onClose={() => !saving && onClose()}
      title={title}
      footer={
        <>
          <Button variant="outline" disabled={saving} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button loading={saving} onClick={() => save()} data-testid="transaction-save">
            {t('common.save')}
          </Button>
        </>
      }
    >
      <form class="stack gap-3" onSubmit={save} data-testid="transaction-form">
        {presetClientId && !transaction && (
          <p class="text-secondary">{t('finances.transaction.registerPaymentHint')}</p>
        )}
        <Select
          id="transaction-category"
          label={t('finances.transaction.category')}
          value={categoryId}
          error={errors.categoryId}
          options={options.map((c) => ({ value: c.id, label: c.label }))}
          onChange={(e) => {
            setCategoryId((e.currentTarget as HTMLSelectElement).value);
            setErrors((x) => ({ ...x, categoryId: undefined }));
          }}
        />
        <div class="row gap-3">
          <Input
            id="transaction-amount"
            label={amountLabel}
            value={amount}
            error={errors.amount}
            {...({ inputMode: 'decimal' } as object)}
            onInput={(e) => {
              const typed = (e.currentTarget as HTMLInputElement).value.replace(/[^0-9.,]/g, '');
              (e.currentTarget as HTMLInputElement).value = typed;
              setAmount(typed);
              setErrors((x) => ({ ...x, amount: undefined }));
            }}
          />
          <Input
            id="transaction-currency"
            label={t('finances.transaction.currency')}
            value={currency}
            error={errors.currency}
            {...({ maxLength: 3 } as object)}
            onInput={(e) => {
              const typed = (e.currentTarget as HTMLInputElement).value.toUpperCase().slice(0, 3);
              (e.currentTarget as HTMLInputElement).value = typed;
              setCurrency(typed);
              setErrors((x) => ({ ...x, currency: undefined }));
            }}
          />
        </div>
        <Input
          id="transaction-date"
          type="date"
          label={t('finances.transaction.date')}
          value={date}
          error={errors.transactionDate}
          onInput={(e) => {
            setDate((e.currentTarget as HTMLInputElement).value);
            setErrors((x) => ({ ...x, transactionDate: undefined }));
          }}
        />
        {showMember && (
          <Select
            id="transaction-client"
            label={t('finances.transaction.client')}
            value={clientId}
            options={[{ value: '', label: t('finances.transaction.noClient') }, ...clientOptions]}
            onChange={(e) => setClientId((e.currentTarget as HTMLSelectElement).value)}
          />
        )}
        <Textarea
          id="transaction-description"
          label={t('finances.transaction.description')}
          {...({ value: description } as object)}
          onInput={(e) => setDescription((e.currentTarget as HTMLTextAreaElement).value)}
        />
        {formError && (
          <div class="banner banner-danger" role="alert">
            {formError}
          </div>
        )}
      </form>
    </Modal>
  );
}
