// The ledger: one UTC month of the gym's income and expenses. The finance
// store computes the month's rows, the filters, the totals in the gym
// currency and every label; this screen renders them and forwards intents.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import {
  ArrowDown,
  ArrowUp,
  Archive,
  ChevronLeft,
  ChevronRight,
  Download,
  Pencil,
  Plus,
  Settings as SettingsIcon,
  Trash2,
  Undo2,
  Wallet,
} from 'lucide-preact';
import { Badge, Button, Card, EmptyState, Input, Modal, Select, Skeleton, Table, undoToast, useToast } from '../kit';
import type { Column } from '../kit';
import { callStore, clientState, financeState, gymState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import { saveCsv } from '../state/csv';
import type { EditedTransaction, FinanceCategory, LedgerRow, TransactionValues } from '../state/types';
import { TransactionModal } from './TransactionModal';

type Dialog = { mode: 'create'; type: 'income' | 'expense' } | { mode: 'edit'; transaction: EditedTransaction } | null;

export function Finances() {
  const gym = gymState.value?.gym;
  const state = financeState.value;
  const roster = clientState.value?.clients ?? [];
  const toast = useToast();
  const [booted, setBooted] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [managing, setManaging] = useState(false);
  const [exporting, setExporting] = useState(false);
  const month = state?.currentMonthMs;

  useEffect(() => {
    if (!gym || month === undefined) return;
    let live = true;
    const gymId = gym.id;
    Promise.allSettled([
      callStore('financeStore', 'loadCategories', { gymId }),
      callStore('financeStore', 'loadTransactions', { gymId, month }),
      callStore('clientStore', 'loadClients', { gymId }),
    ]).then((results) => {
      for (const r of results) if (r.status === 'rejected') console.error('[finances] load failed:', r.reason);
      if (live) setBooted(true);
    });
    return () => {
      live = false;
    };
  }, [gym?.id, month]);

  if (!gym || !state) return null;
  const ledger = state.ledger;
  const rows = ledger.rows;
  const loading = state.loading || !booted;

  const setMonth = (date: number) =>
    callStore('financeStore', 'setCurrentMonth', { date }).catch((err) => toast.error(userMessage(err)));

  const remove = async (row: LedgerRow) => {
    try {
      const handle = await callStore('financeStore', 'deleteTransaction', { id: row.id });
      undoToast({
        toast,
        message: t('finances.delete.deleted'),
        undoLabel: t('common.undo'),
        expiredMessage: t('common.undoExpired'),
        handle: {
          deletedAtMs: handle.deletedAtMs,
          undo: () => callStore('financeStore', 'undo', { undoToken: handle.undoToken }),
        },
      });
    } catch (err) {
      toast.error(userMessage(err));
    }
  };

  const submit = async (values: TransactionValues) => {
    if (dialog?.mode === 'edit') {
      await callStore('financeStore', 'updateTransaction', { id: dialog.transaction.id, patch: values });
    } else {
      await callStore('financeStore', 'recordTransaction', { gymId: gym.id, values });
    }
  };

  const exportCsv = async () => {
    setExporting(true);
    try {
      const outcome = await saveCsv(await callStore('financeStore', 'exportCsv'));
      if (outcome === 'saved') toast.success(t('export.done'));
    } catch (err) {
      console.error('[finances] export failed:', err);
      toast.error(t('export.failed'));
    } finally {
      setExporting(false);
    }
  };

  const columns: Column<LedgerRow>[] = [
    {
      key: 'date',
      header: t('finances.columns.date'),
      sortValue: (r) => r.dateMs ?? 0,
      render: (r) => r.dateLabel,
    },
    {
      key: 'category',
      header: t('finances.columns.category'),
      sortValue: (r) => r.categoryLabel ?? undefined,
      render: (r) =>
        r.categoryLabel === null ? (
          '—'
        ) : (
          <span class="row gap-2">
            <Badge variant={r.type === 'expense' ? 'danger' : 'success'}>{r.categoryLabel}</Badge>
            {r.source === 'dues' && <Badge>{t('finances.duesTag')}</Badge>}
            {r.source === 'services' && <Badge>{t('finances.servicesTag')}</Badge>}
          </span>
        ),
    },
    {
      key: 'description',
      header: t('finances.columns.description'),
      sortValue: (r) => r.description || undefined,
      render: (r) => r.description || '—',
    },
    {
      key: 'client',
      header: t('finances.columns.client'),
      sortValue: (r) => r.clientName ?? undefined,
      render: (r) => r.clientName ?? '—',
    },
    {
      key: 'amount',
      header: t('finances.columns.amount'),
      sortValue: (r) => r.amount,
      render: (r) => (
        <span class={r.type === 'expense' ? 'text-danger' : 'text-success'} data-testid={`amount-${r.id}`}>
          {r.amountLabel}
        </span>
      ),
    },
    {
      key: 'actions',
      header: t('finances.columns.actions'),
      render: (r) => (
        <div class="row gap-2">
          <Button
            size="sm"
            variant="ghost"
            icon={<Pencil size={14} />}
            onClick={() => setDialog({ mode: 'edit', transaction: r })}
            data-testid={`edit-${r.id}`}
          >
            {t('common.edit')}
          </Button>
          <Button
            size="sm"
            variant="ghost"
            icon={<Trash2 size={14} />}
            onClick={() => remove(r)}
            data-testid={`delete-${r.id}`}
          >
            {t('common.delete')}
          </Button>
        </div>
      ),
    },
  ];

  const totals = ledger.totals;
  const summary = [
    { key: 'income', label: t('finances.summary.income'), text: totals.incomeLabel, tone: 'text-success' },
    { key: 'expense', label: t('finances.summary.expense'), text: totals.expenseLabel, tone: 'text-danger' },
    {
      key: 'balance',
      label: t('finances.summary.balance'),
      text: totals.balanceLabel,
      tone: totals.balanceNegative ? 'text-danger' : 'text-success',
    },
  ];
  const banner = state.error;

  return (
    <section class="page" data-testid="finances-screen">
      <header class="page-header row between">
        <div>
          <h1 class="page-title">{t('finances.title')}</h1>
          <p class="text-secondary">{t('finances.subtitle')}</p>
        </div>
        <div class="row gap-2">
          <div class="row gap-1" data-testid="month-switcher">
            <Button
              variant="ghost"
              size="sm"
              icon={<ChevronLeft size={16} />}
              aria-label={t('finances.month.prev')}
              onClick={() => setMonth(ledger.previousMonthMs)}
            />
            <Button variant="ghost" size="sm" onClick={() => setMonth(ledger.thisMonthMs)} data-testid="month-label">
              {ledger.monthLabel}
            </Button>
            <Button
              variant="ghost"
              size="sm"
              icon={<ChevronRight size={16} />}
              aria-label={t('finances.month.next')}
              onClick={() => setMonth(ledger.nextMonthMs)}
            />
          </div>
          <Button
            variant="outline"
            icon={<Download size={16} />}
            disabled={!ledger.canExport}
            loading={exporting}
            title={ledger.canExport ? undefined : t('export.nothing')}
            onClick={exportCsv}
            data-testid="finances-export"
          >
            {t('export.cta')}
          </Button>
          <Button variant="outline" icon={<SettingsIcon size={16} />} onClick={() => setManaging(true)}>
            {t('finances.manageCategoriesCta')}
          </Button>
          <Button onClick={() => setDialog({ mode: 'create', type: 'income' })} data-testid="record-income">
            {t('finances.recordIncomeCta')}
          </Button>
          <Button
            variant="danger"
            onClick={() => setDialog({ mode: 'create', type: 'expense' })}
            data-testid="record-expense"
          >
            {t('finances.recordExpenseCta')}
          </Button>
        </div>
      </header>

      <div class="row gap-3">
        {summary.map((s) => (
          <Card key={s.key} className="grow">
            <p class="text-secondary">{s.label}</p>
            {booted ? (
              <p class={`page-title ${s.tone}`} data-testid={`summary-${s.key}`}>
                {s.text}
              </p>
            ) : (
              <Skeleton />
            )}
          </Card>
        ))}
      </div>

      <Card>
        <div class="row gap-3">
          <Select
            id="finances-filter-category"
            label={t('finances.filters.categoryLabel')}
            value={ledger.filter.category}
            options={[{ value: 'all', label: t('finances.filters.allCategories') }, ...ledger.filterCategories]}
            onChange={(e) =>
              callStore('financeStore', 'setLedgerFilter', { category: (e.currentTarget as HTMLSelectElement).value })
            }
          />
          <Select
            id="finances-filter-type"
            label={t('finances.filters.typeLabel')}
            value={ledger.filter.type}
            options={[
              { value: 'all', label: t('finances.filters.allTypes') },
              { value: 'income', label: t('finances.types.income') },
              { value: 'expense', label: t('finances.types.expense') },
            ]}
            onChange={(e) =>
              callStore('financeStore', 'setLedgerFilter', {
                type: (e.currentTarget as HTMLSelectElement).value as 'all' | 'income' | 'expense',
              })
            }
          />
        </div>
      </Card>

      {banner && (
        <div class="banner banner-danger" role="alert">
          {banner}
        </div>
      )}

      {booted && !state.loading && rows.length === 0 ? (
        <EmptyState
          icon={Wallet as unknown as ComponentType<{ size?: number; class?: string }>}
          title={t('finances.empty.title')}
          description={t('finances.empty.description')}
          action={{
            label: t('finances.recordIncomeCta'),
            onClick: () => setDialog({ mode: 'create', type: 'income' }),
          }}
        />
      ) : (
        <Table
          columns={columns}
          data={rows}
          keyExtractor={(r) => r.id}
          isLoading={loading}
          emptyMessage={t('finances.empty.title')}
        />
      )}

      <TransactionModal
        isOpen={dialog !== null}
        onClose={() => setDialog(null)}
        onSubmit={submit}
        lockedType={dialog?.mode === 'create' ? dialog.type : null}
        transaction={dialog?.mode === 'edit' ? dialog.transaction : null}
        categories={state.categories}
        clientOptions={roster.map((c) => ({ value: c.profile.id, label: c.displayName }))}
        defaultCurrency={ledger.currency}
        todayUtc={state.todayUtc}
      />
      <CategoryManager
        isOpen={managing}
        onClose={() => setManaging(false)}
        gymId={gym.id}
        categories={state.categories}
      />
    </section>
  );
}

function CategoryManager({
  isOpen,
  onClose,
  gymId,
  categories,
}: {
  isOpen: boolean;
  onClose: () => void;
  gymId: string;
  categories: FinanceCategory[];
}) {
  const [name, setName] = useState('');
  const [type, setType] = useState<'income' | 'expense'>('income');
  const [nameError, setNameError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string; error: string | null } | null>(null);
  const active = categories.filter((c) => !c.archived);
  const archived = categories.filter((c) => c.archived);

  const run = async (key: string, op: () => Promise<unknown>) => {
    setBusy(key);
    setError(null);
    try {
      await op();
      return true;
    } catch (err) {
      setError(userMessage(err));
      return false;
    } finally {
      setBusy(null);
    }
  };

  const add = async () => {
    if (!name.trim()) {
      setNameError(t('finances.category.nameRequired'));
      return;
    }
    if (await run('add', () => callStore('financeStore', 'createCategory', { gymId, name: name.trim(), type })))
      setName('');
  };

  const saveRename = async () => {
    if (!renaming) return;
    if (!renaming.name.trim()) {
      setRenaming({ ...renaming, error: t('finances.category.nameRequired') });
      return;
    }
    const { id } = renaming;
    if (await run(id, () => callStore('financeStore', 'renameCategory', { id, name: renaming.name.trim() })))
      setRenaming(null);
  };

  const typePill = (c: FinanceCategory) => (
    <Badge variant={c.type === 'expense' ? 'danger' : 'success'}>{t(`finances.types.${c.type}`)}</Badge>
  );

  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      size="lg"
      title={t('finances.category.managerTitle')}
      footer={<Button onClick={onClose}>{t('common.done')}</Button>}
    >
      <div class="stack gap-3" data-testid="category-manager">
        <Card>
          <h3>{t('finances.category.addTitle')}</h3>
          <div class="row gap-3">
            <Input
              id="category-name"
              label={t('finances.category.name')}
              value={name}
              error={nameError ?? undefined}
              onInput={(e) => {
                setName((e.currentTarget as HTMLInputElement).value);
                setNameError(null);
              }}
            />
            <Select
              id="category-type"
              label={t('finances.category.type')}
              value={type}
              options={[
                { value: 'income', label: t('finances.types.income') },
                { value: 'expense', label: t('finances.types.expense') },
              ]}
              onChange={(e) => setType((e.currentTarget as HTMLSelectElement).value as 'income' | 'expense')}
            />
            <Button icon={<Plus size={16} />} loading={busy === 'add'} disabled={busy !== null} onClick={add}>
              {t('finances.category.addCta')}
            </Button>
          </div>
        </Card>
        <h3>{t('finances.category.existingTitle')}</h3>
        {active.length === 0 && <p class="text-secondary">{t('finances.category.emptyList')}</p>}
        {active.map((c, i) => (
          <div class="row gap-2 between" key={c.id} data-testid={`category-${c.id}`}>
            <div class="row gap-1">
              <Button
                size="sm"
                variant="ghost"
                icon={<ArrowUp size={14} />}
                aria-label={t('finances.category.moveUp')}
                disabled={i === 0 || busy !== null}
                onClick={() =>
                  run(c.id, () => callStore('financeStore', 'moveCategory', { id: c.id, direction: 'up' }))
                }
              />
              <Button
                size="sm"
                variant="ghost"
                icon={<ArrowDown size={14} />}
                aria-label={t('finances.category.moveDown')}
                disabled={i === active.length - 1 || busy !== null}
                onClick={() =>
                  run(c.id, () => callStore('financeStore', 'moveCategory', { id: c.id, direction: 'down' }))
                }
              />
            </div>
            {renaming?.id === c.id ? (
              <div class="row gap-2 grow">
                <Input
                  id={`rename-${c.id}`}
                  value={renaming.name}
                  error={renaming.error ?? undefined}
                  onInput={(e) =>
                    setRenaming({ ...renaming, name: (e.currentTarget as HTMLInputElement).value, error: null })
                  }
                />
                <Button size="sm" loading={busy === c.id} onClick={saveRename}>
                  {t('common.save')}
                </Button>
                <Button size="sm" variant="outline" disabled={busy !== null} onClick={() => setRenaming(null)}>
                  {t('common.cancel')}
                </Button>
              </div>
            ) : (
              <div class="row gap-2 grow">
                <span>{c.label}</span>
                {typePill(c)}
                {c.isDefault && <Badge>{t('finances.category.defaultBadge')}</Badge>}
              </div>
            )}
            <div class="row gap-1">
              {!c.isDefault && renaming?.id !== c.id && (
                <Button
                  size="sm"
                  variant="ghost"
                  icon={<Pencil size={14} />}
                  disabled={busy !== null}
                  onClick={() => setRenaming({ id: c.id, name: c.name, error: null })}
                >
                  {t('finances.category.renameCta')}
                </Button>
              )}
              <Button
                size="sm"
                variant="ghost"
                icon={<Archive size={14} />}
                loading={busy === c.id && renaming?.id !== c.id}
                disabled={busy !== null}
                onClick={() => run(c.id, () => callStore('financeStore', 'archiveCategory', { id: c.id }))}
              >
                {t('finances.category.archiveCta')}
              </Button>
            </div>
          </div>
        ))}
        {archived.length > 0 && (
          <>
            <h3>{t('finances.category.archivedTitle')}</h3>
            <p class="text-secondary">{t('finances.category.archivedHint')}</p>
            {archived.map((c) => (
              <div class="row gap-2 between" key={c.id}>
                <div class="row gap-2">
                  <span>{c.label}</span>
                  {typePill(c)}
                </div>
                <Button
                  size="sm"
                  variant="ghost"
                  icon={<Undo2 size={14} />}
                  loading={busy === c.id}
                  disabled={busy !== null}
                  onClick={() => run(c.id, () => callStore('financeStore', 'restoreCategory', { id: c.id }))}
                >
                  {t('finances.category.restoreCta')}
                </Button>
              </div>
            ))}
          </>
        )}
        {error && (
          <div class="banner banner-danger" role="alert">
            {error}
          </div>
        )}
      </div>
    </Modal>
  );
}
