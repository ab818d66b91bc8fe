// The member roster: search, status filter, answers to membership requests,
// dues payments and the invite dialog. The core computes every status, the
// shown list, the filter options with their counts, the view state and the
// texts of each row (name, join day, amount owed, the payment dialog's
// values); this screen only renders them.
import type { ComponentType } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { Check, ChevronRight, Download, Search, Users, Wallet, X } from 'lucide-preact';
import {
  Button,
  Card,
  ConfirmModal,
  EmptyState,
  Input,
  Select,
  StatusChip,
  Table,
  UserAvatar,
  useIsOnline,
  useToast,
} from '../kit';
import type { Column } from '../kit';
import { authState, callStore, clientState, financeState, gymState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import { saveCsv } from '../state/csv';
import type { ClientRow, PaymentValues, StatusFilter } from '../state/types';
import { RegisterDuesPaymentModal, usePaymentRegisteredToast } from './ClientsDues';
import { InviteClientModal } from './ClientsInvite';
import { PendingInvitesPanel } from './GymInvites';

export function Clients() {
  const gym = gymState.value?.gym;
  const state = clientState.value;
  const finance = financeState.value;
  const toast = useToast();
  const online = useIsOnline();
  const { route } = useLocation();
  const paymentToast = usePaymentRegisteredToast();
  const [booted, setBooted] = useState(false);
  const [answering, setAnswering] = useState<string | null>(null);
  const [rejecting, setRejecting] = useState<ClientRow | null>(null);
  const [paying, setPaying] = useState<ClientRow | null>(null);
  const [inviting, setInviting] = useState(false);
  const [exporting, setExporting] = useState(false);
  // Each row comes once, in `clients`; the shown list is their positions there.
  const visible = useMemo(
    () => (state?.visibleIndex ?? []).map((i) => state!.clients[i]).filter((r): r is ClientRow => !!r),
    [state],
  );

  useEffect(() => {
    if (!gym) return;
    setBooted(false);
    callStore('clientStore', 'loadClients', { gymId: gym.id })
      .catch((err) => console.error('[clients] load failed:', err))
      .finally(() => setBooted(true));
    callStore('financeStore', 'loadCategories', { gymId: gym.id }).catch((err) =>
      console.error('[clients] categories unavailable:', err),
    );
    void callStore('inviteStore', 'loadInvites', { gymId: gym.id });
    // A new language needs no reload here: the core words the rows again and republishes them.
  }, [gym?.id]);

  if (!gym) return null;

  const answer = async (row: ClientRow, op: 'approveClient' | 'rejectClient') => {
    if (!online) {
      toast.error(t('clients.approveNeedsConnection'));
      return;
    }
    setAnswering(row.membership.id);
    try {
      await callStore('clientStore', op, { gymId: gym.id, membershipId: row.membership.id });
      setRejecting(null);
      toast.success(t(op === 'approveClient' ? 'clients.approved' : 'clients.rejected', { name: row.displayName }));
    } catch (err) {
      toast.error(userMessage(err));
    } finally {
      setAnswering(null);
    }
  };

  const exportCsv = async () => {
    setExporting(true);
    try {
      const outcome = await saveCsv(await callStore('clientStore', 'exportCsv'));
      if (outcome === 'saved') toast.success(t('export.done'));
    } catch (err) {
      console.error('[clients] export failed:', err);
      toast.error(t('export.failed'));
    } finally {
      setExporting(false);
    }
  };

  const registerPayment = async (row: ClientRow, values: PaymentValues) => {
    if (!authState.value?.profile)
      throw Object.assign(new Error('not authenticated'), { userMessage: t('errors.generic') });
    paymentToast(
      await callStore('clientStore', 'registerDuesPayment', {
        gymId: gym.id,
        profileId: row.profile.id,
        payment: values,
      }),
    );
  };

  const columns: Column<ClientRow>[] = [
    {
      key: 'name',
      header: t('clients.columns.name'),
      className: 'cell-grow',
      sortValue: (r) => r.displayName,
      render: (r) => (
        <div class="row gap-2">
          <UserAvatar profile={r.profile} size="sm" />
          <div class="min-w-0">
            <div class="font-medium truncate" title={r.displayName}>
              {r.displayName}
            </div>
            {r.profile.fullName && (
              <div class="text-secondary text-sm truncate" title={r.profile.email ?? undefined}>
                {r.profile.email}
              </div>
            )}
          </div>
        </div>
      ),
    },
    {
      key: 'status',
      header: t('clients.columns.status'),
      className: 'cell-fit',
      sortValue: (r) => r.paymentStatus,
      render: (r) => (
        <span
          data-testid={`status-${r.profile.id}`}
          data-status={r.paymentStatus}
          data-paid-through={r.billing?.paidThrough ?? ''}
        >
          <StatusChip status={r.paymentStatus} owedLabel={r.owedLabel ?? undefined} />
        </span>
      ),
    },
    {
      key: 'joinedAt',
      header: t('clients.columns.joinedAt'),
      className: 'cell-fit',
      sortValue: (r) => r.joinedAtMs ?? 0,
      render: (r) => r.joinedLabel,
    },
    {
      key: 'actions',
      header: t('clients.columns.actions'),
      className: 'cell-fit',
      render: (r) => (
        <div class="row gap-2 row-actions" onClick={(e) => e.stopPropagation()}>
          {r.action === 'registerPayment' && (
            <Button
              size="sm"
              variant="outline"
              icon={<Wallet size={14} />}
              onClick={() => setPaying(r)}
              data-testid={`pay-${r.profile.id}`}
            >
              {t('clients.dues.register')}
            </Button>
          )}
          {r.action === 'answerRequest' && (
            <>
              <Button
                size="sm"
                icon={<Check size={14} />}
                loading={answering === r.membership.id}
                disabled={answering !== null}
                onClick={() => answer(r, 'approveClient')}
                data-testid={`approve-${r.profile.id}`}
              >
                {t('clients.approve')}
              </Button>
              <Button
                size="sm"
                variant="dangerGhost"
                icon={<X size={14} />}
                disabled={answering !== null}
                onClick={() => setRejecting(r)}
              >
                {t('clients.reject')}
              </Button>
            </>
          )}
        </div>
      ),
    },
    { key: 'open', header: '', className: 'cell-fit', render: () => <ChevronRight size={16} class="text-muted" /> },
  ];

  const filter = state?.filter ?? { search: '', status: 'all' };
  const viewState = !booted ? 'table' : (state?.viewState ?? 'table');

  return (
    <section class="page" data-testid="clients-screen">
      <header class="page-header row between">
        <div>
          <h1 class="page-title">{t('clients.title')}</h1>
          <p class="text-secondary">{t('clients.subtitle')}</p>
        </div>
        <div class="row gap-2">
          <Button
            variant="outline"
            icon={<Download size={16} />}
            disabled={visible.length === 0}
            loading={exporting}
            title={visible.length === 0 ? t('export.nothing') : undefined}
            onClick={exportCsv}
            data-testid="clients-export"
          >
            {t('export.cta')}
          </Button>
          <Button onClick={() => setInviting(true)}>{t('clients.inviteCta')}</Button>
        </div>
      </header>

      <Card>
        <div class="row gap-3">
          <Input
            icon={<Search size={16} />}
            {...({ placeholder: t('clients.searchPlaceholder') } as object)}
            value={filter.search}
            onInput={(e) => callStore('clientStore', 'setFilter', { search: (e.target as HTMLInputElement).value })}
          />
          <Select
            label={t('clients.filters.statusLabel')}
            value={filter.status}
            onChange={(e) =>
              callStore('clientStore', 'setFilter', { status: (e.target as HTMLSelectElement).value as StatusFilter })
            }
            options={(state?.statusOptions ?? []).map((o) => ({
              value: o.value,
              label: `${t(o.labelKey)} (${o.count})`,
            }))}
          />
        </div>
      </Card>

      {state?.error && (
        <div class="banner banner-danger" role="alert">
          {state.error}
        </div>
      )}

      <PendingInvitesPanel gymId={gym.id} roles={['client']} />

      {viewState === 'noMatch' && (
        <EmptyState
          icon={Search as unknown as ComponentType<{ size?: number; class?: string }>}
          title={t('clients.noMatch.title')}
          description={t('clients.noMatch.description')}
          action={{
            label: t('clients.noMatch.clear'),
            onClick: () => callStore('clientStore', 'setFilter', { search: '', status: 'all' }),
          }}
        />
      )}
      {viewState === 'empty' && (
        <EmptyState
          icon={Users as unknown as ComponentType<{ size?: number; class?: string }>}
          title={t('clients.empty.title')}
          description={t('clients.empty.description')}
          action={{ label: t('clients.inviteCta'), onClick: () => setInviting(true) }}
        />
      )}
      {viewState === 'table' && (
        <Table
          columns={columns}
          data={visible}
          keyExtractor={(r) => r.membership.id}
          isLoading={!booted || !!state?.loading}
          emptyMessage={t('clients.empty.title')}
          onRowClick={(r) => route(`/clients/${r.profile.id}`)}
        />
      )}

      <ConfirmModal
        isOpen={!!rejecting}
        title={t('clients.rejectConfirmTitle')}
        message={rejecting ? t('clients.rejectConfirmMessage', { name: rejecting.displayName }) : ''}
        confirmLabel={t('clients.reject')}
        loading={answering !== null}
        onConfirm={() => rejecting && answer(rejecting, 'rejectClient')}
        onClose={() => setRejecting(null)}
      />
      {paying?.duesForm && (
        <RegisterDuesPaymentModal
          isOpen
          onClose={() => setPaying(null)}
          onSubmit={(values) => registerPayment(paying, values)}
          form={paying.duesForm}
          categories={finance?.duesCategories ?? []}
          defaultCategoryId={finance?.defaultDuesCategoryId ?? ''}
          today={state?.deviceToday ?? ''}
        />
      )}
      <InviteClientModal isOpen={inviting} onClose={() => setInviting(false)} gymId={gym.id} />
    </section>
  );
}
