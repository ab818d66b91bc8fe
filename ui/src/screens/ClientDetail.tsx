// One member of the active gym: header, dues card with its actions, active
// routine, class bookings and payment history. The core reads the member and
// computes every text (dues lines, member-since, labels of each row); this
// screen keeps only which dialogs are open and which lists are expanded.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLocation, useRoute } from 'preact-iso';
import { ArrowLeft, Dumbbell, Mail, Pause, Phone, Play, Receipt, Trash2, Wallet } from 'lucide-preact';
import { Button, Card, ConfirmModal, Modal, Skeleton, StatusChip, UserAvatar, useToast } from '../kit';
import { authState, callStore, clientState, financeState, gymState, routineState, syncState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { MemberDetail, MemberPayment, PaymentValues, Routine, TransactionValues } from '../state/types';
import { DuesPlanModal, RegisterDuesPaymentModal, usePaymentRegisteredToast } from './ClientsDues';
import { AssignTemplateModal } from './RoutineAssign';
import { TransactionModal } from './TransactionModal';

const SHOWN = 8;
const COLLAPSED_LIMIT = 9;
const EXPANDED_LIMIT = 500;

type Booking = Awaited<ReturnType<typeof listBookings>>[number];
const listBookings = (gymId: string, profileId: string, limit: number) =>
  callStore('classStore', 'listMemberBookings', { gymId, profileId, limit });

type LoadKey = 'clients' | 'routines' | 'categories';

/** The per-gym initial loads: each runs once per gym until it succeeds, retried after every completed sync. */
function useInitialLoads(gymId: string | undefined, onClientsSettled: () => void) {
  const registry = useRef<{ gymId: string; done: Set<LoadKey>; running: Set<LoadKey> } | null>(null);
  const lastSyncAt = syncState.value?.lastSyncAt ?? null;
  useEffect(() => {
    if (!gymId) return;
    if (registry.current?.gymId !== gymId) registry.current = { gymId, done: new Set(), running: new Set() };
    const reg = registry.current;
    const run = (key: LoadKey, load: () => Promise<unknown>) => {
      if (reg.done.has(key) || reg.running.has(key)) return;
      reg.running.add(key);
      load()
        .then(() => reg.done.add(key))
        .catch((err) => console.warn('[ClientDetail] ' + key + ' load failed, will retry on sync:', err))
        .finally(() => {
          reg.running.delete(key);
          if (key === 'clients') onClientsSettled();
        });
    };
    const roster = clientState.value;
    if ((roster?.clients.length ?? 0) > 0 || roster?.loading) {
      reg.done.add('clients');
      onClientsSettled();
    } else run('clients', () => callStore('clientStore', 'loadClients', { gymId }));
    run('routines', () => callStore('routineStore', 'loadForGym', { gymId }));
    run('categories', () => callStore('financeStore', 'loadCategories', { gymId }));
  }, [gymId, lastSyncAt]);
}

function HistoryToggle({ count, expanded, onToggle }: { count: number; expanded: boolean; onToggle: () => void }) {
  if (count <= SHOWN) return null;
  return (
    <button type="button" class="link" onClick={onToggle} data-testid="history-toggle">
      {t(expanded ? 'clients.detail.showLess' : 'clients.detail.seeAll')}
    </button>
  );
}

export function ClientDetail() {
  const gym = gymState.value?.gym;
  const { params } = useRoute();
  const profileId = params.profileId ?? '';
  const { route } = useLocation();
  const toast = useToast();
  const paymentToast = usePaymentRegisteredToast();
  const roster = clientState.value;
  const finance = financeState.value;
  const templates: Routine[] = routineState.value?.templates ?? [];
  const [booted, setBooted] = useState(false);
  // The member as last loaded, with the gym and member it belongs to: after
  // opening another member the previous one's card is never shown or acted on.
  const [loaded, setLoaded] = useState<{ key: string; detail: MemberDetail } | null>(null);
  const memberKey = `${gym?.id ?? ''}/${profileId}`;
  const detail = loaded?.key === memberKey ? loaded.detail : null;
  const memberRequest = useRef(0);
  const [bookings, setBookings] = useState<Booking[]>([]);
  const [payments, setPayments] = useState<MemberPayment[]>([]);
  const [bookingsExpanded, setBookingsExpanded] = useState(false);
  const [paymentsExpanded, setPaymentsExpanded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [cardError, setCardError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<'plan' | 'payment' | 'oneOff' | 'remove' | 'pick' | null>(null);
  const [assigning, setAssigning] = useState<Routine | null>(null);
  const request = useRef(0);
  const [tick, setTick] = useState(0);

  useInitialLoads(gym?.id, () => setBooted(true));

  // The member itself follows the roster (reloaded after syncs and writes);
  // only the newest answer applies.
  useEffect(() => {
    if (!gym || !profileId) return;
    const mine = ++memberRequest.current;
    const key = memberKey;
    callStore('clientStore', 'memberDetail', { gymId: gym.id, profileId })
      .then((d) => {
        if (mine === memberRequest.current) setLoaded({ key, detail: d });
      })
      .catch((err) => console.error('[ClientDetail] member load failed:', err));
  }, [gym?.id, profileId, roster, tick]);

  useEffect(() => {
    setBookings([]);
    setPayments([]);
    setBookingsExpanded(false);
    setPaymentsExpanded(false);
  }, [profileId]);

  // Only the newest activity request applies its results.
  const loadActivity = async () => {
    if (!gym || !profileId) return;
    const mine = ++request.current;
    try {
      const [b, p] = await Promise.allSettled([
        listBookings(gym.id, profileId, bookingsExpanded ? EXPANDED_LIMIT : COLLAPSED_LIMIT),
        callStore('financeStore', 'listClientTransactions', {
          gymId: gym.id,
          clientId: profileId,
          limit: paymentsExpanded ? EXPANDED_LIMIT : COLLAPSED_LIMIT,
        }),
      ]);
      if (mine !== request.current) return;
      if (b.status === 'fulfilled') setBookings(b.value);
      else console.error('[ClientDetail] activity load failed:', b.reason);
      if (p.status === 'fulfilled') setPayments(p.value);
      else console.error('[ClientDetail] activity load failed:', p.reason);
    } catch (err) {
      console.error('[ClientDetail] member activity load failed:', err);
    }
  };
  useEffect(() => {
    void loadActivity();
  }, [gym?.id, profileId, bookingsExpanded, paymentsExpanded]);

  if (!gym) return null;

  const client = detail?.found ? detail.client : undefined;
  if (!client) {
    const settled = (booted || (roster?.clients.length ?? 0) > 0) && !roster?.loading && detail !== null;
    if (settled)
      return (
        <section class="page" data-testid="client-detail-not-found">
          <Button variant="ghost" icon={<ArrowLeft size={16} />} onClick={() => route('/clients')}>
            {t('common.back')}
          </Button>
          <p class="text-secondary">{t('clients.detail.notFound')}</p>
        </section>
      );
    return (
      <section class="page" data-testid="client-detail-skeleton">
        <Skeleton variant="button" />
        <Card>
          <div class="row gap-3">
            <Skeleton variant="avatar" />
            <div>
              <Skeleton count={2} />
            </div>
          </div>
        </Card>
        <div class="grid-2">
          <Skeleton variant="card" count={4} />
        </div>
      </section>
    );
  }

  const dues = detail?.dues ?? null;
  const plan = client.billing;
  const currency = gym.currency || 'USD';
  const refresh = () => {
    setTick((n) => n + 1);
    return loadActivity();
  };

  const mutate = async (op: () => Promise<unknown>) => {
    setBusy(true);
    setCardError(null);
    try {
      await op();
      await refresh();
    } catch (err) {
      setCardError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const registerPayment = async (values: PaymentValues) => {
    if (!authState.value?.profile) throw new Error('not authenticated');
    paymentToast(await callStore('clientStore', 'registerDuesPayment', { gymId: gym.id, profileId, payment: values }));
    await refresh();
  };

  const recordOneOff = async (values: TransactionValues) => {
    if (!authState.value?.profile) throw new Error('no session');
    await callStore('financeStore', 'recordTransaction', { gymId: gym.id, values: { ...values, clientId: profileId } });
    toast.success(t('clients.oneOff.registered', { name: client.displayName }));
    refresh().catch((err) => console.error('[ClientDetail] refresh failed:', err));
  };

  const shownBookings = bookingsExpanded ? bookings : bookings.slice(0, SHOWN);
  const shownPayments = paymentsExpanded ? payments : payments.slice(0, SHOWN);

  return (
    <section class="page" data-testid="client-detail">
      <Button variant="ghost" icon={<ArrowLeft size={16} />} onClick={() => route('/clients')}>
        {t('common.back')}
      </Button>

      <Card>
        <div class="row gap-3">
          <UserAvatar profile={client.profile} size="lg" />
          <div>
            <h1 class="page-title">{client.displayName}</h1>
            {client.profile.fullName && (
              <div class="row gap-2 text-secondary">
                <Mail size={14} /> {client.profile.email}
              </div>
            )}
            {client.profile.phone && (
              <div class="row gap-2 text-secondary">
                <Phone size={14} /> {client.profile.phone}
              </div>
            )}
            {detail?.memberSince && <div class="text-secondary">{detail.memberSince}</div>}
            <StatusChip status={client.paymentStatus} />
          </div>
        </div>
      </Card>

      <div class="grid-2">
        <Card header={<h2 class="card-title">{t('clients.dues.section')}</h2>}>
          {dues && plan ? (
            <>
              <p data-testid="dues-fee">{dues.feeLine}</p>
              <p
                data-testid="dues-state"
                class={dues.tone === 'danger' ? 'text-danger' : dues.tone === 'warning' ? 'text-warning' : ''}
              >
                {dues.stateLine}
              </p>
              <div class="row gap-2 wrap">
                <Button
                  icon={<Wallet size={16} />}
                  disabled={busy || !dues.canRegister}
                  onClick={() => setDialog('payment')}
                  data-testid="dues-register"
                >
                  {t('clients.dues.register')}
                </Button>
                <Button variant="outline" disabled={busy} onClick={() => setDialog('plan')}>
                  {t('clients.dues.edit')}
                </Button>
                <Button
                  variant="secondary"
                  icon={dues.paused ? <Play size={16} /> : <Pause size={16} />}
                  disabled={busy}
                  onClick={() =>
                    mutate(() =>
                      callStore('clientStore', 'setDuesPaused', { gymId: gym.id, profileId, paused: !dues.paused }),
                    )
                  }
                >
                  {t(dues.paused ? 'clients.dues.resume' : 'clients.dues.pause')}
                </Button>
                <Button
                  variant="dangerGhost"
                  icon={<Trash2 size={16} />}
                  disabled={busy}
                  onClick={() => setDialog('remove')}
                >
                  {t('clients.dues.remove')}
                </Button>
              </div>
            </>
          ) : (
            <>
              <p class="text-secondary">{t('clients.dues.noneDescription')}</p>
              <Button icon={<Wallet size={16} />} disabled={busy} onClick={() => setDialog('plan')}>
                {t('clients.dues.setUp')}
              </Button>
            </>
          )}
          {cardError && (
            <p class="text-danger" role="alert">
              {cardError}
            </p>
          )}
        </Card>

        <Card header={<h2 class="card-title">{t('clients.detail.routineSection')}</h2>}>
          <p data-testid="routine-line">
            {detail?.activeRoutine
              ? t('clients.detail.routineCurrent', { name: detail.activeRoutine })
              : t('clients.detail.routineNone')}
          </p>
          <div class="row gap-2">
            <Button icon={<Dumbbell size={16} />} disabled={templates.length === 0} onClick={() => setDialog('pick')}>
              {t('clients.detail.assignRoutine')}
            </Button>
            <Button variant="outline" onClick={() => route('/routines/new')}>
              {t('clients.detail.createRoutine')}
            </Button>
          </div>
          {templates.length === 0 && <p class="text-secondary text-sm">{t('clients.detail.noTemplatesHint')}</p>}
        </Card>

        <Card header={<h2 class="card-title">{t('clients.detail.classesSection')}</h2>}>
          {bookings.length === 0 ? (
            <p class="text-secondary">{t('clients.detail.classesEmpty')}</p>
          ) : (
            <ul class="detail-list">
              {shownBookings.map((b) => (
                <li key={b.booking.id} class="row between">
                  <span>
                    {b.instance.name} <span class="text-secondary">{b.whenLabel}</span>
                  </span>
                  <span>{t(`classes.bookingStatus.${b.booking.status}`)}</span>
                </li>
              ))}
            </ul>
          )}
          <HistoryToggle
            count={bookings.length}
            expanded={bookingsExpanded}
            onToggle={() => setBookingsExpanded(!bookingsExpanded)}
          />
        </Card>

        <Card
          header={
            <div class="row between">
              <h2 class="card-title">{t('clients.detail.paymentsSection')}</h2>
              <Button size="sm" variant="outline" onClick={() => setDialog('oneOff')} data-testid="one-off-payment">
                {t('clients.oneOff.action')}
              </Button>
            </div>
          }
        >
          {payments.length === 0 ? (
            <p class="text-secondary">{t('clients.detail.paymentsEmpty')}</p>
          ) : (
            <ul class="detail-list">
              {shownPayments.map((p) => (
                <li key={p.id} class="row between" data-testid="payment-row">
                  <span>
                    <span class="font-medium">{p.categoryLabel}</span> <span class="text-secondary">{p.dateLabel}</span>
                    {p.description && <span class="text-secondary"> · {p.description}</span>}
                  </span>
                  <span class="row gap-2">
                    <Receipt size={14} /> {p.amountLabel}
                  </span>
                </li>
              ))}
            </ul>
          )}
          <HistoryToggle
            count={payments.length}
            expanded={paymentsExpanded}
            onToggle={() => setPaymentsExpanded(!paymentsExpanded)}
          />
        </Card>
      </div>

      <ConfirmModal
        isOpen={dialog === 'remove'}
        title={t('clients.dues.removeConfirmTitle')}
        message={t('clients.dues.removeConfirmMessage')}
        confirmLabel={t('clients.dues.remove')}
        loading={busy}
        onConfirm={() => {
          setDialog(null);
          void mutate(() => callStore('clientStore', 'removeDuesPlan', { gymId: gym.id, profileId }));
        }}
        onClose={() => setDialog(null)}
      />
      {dialog === 'payment' && client.duesForm && (
        <RegisterDuesPaymentModal
          isOpen
          onClose={() => setDialog(null)}
          onSubmit={registerPayment}
          form={client.duesForm}
          categories={finance?.duesCategories ?? []}
          defaultCategoryId={finance?.defaultDuesCategoryId ?? ''}
          today={roster?.deviceToday ?? ''}
        />
      )}
      {dialog === 'plan' && (
        <DuesPlanModal
          isOpen
          onClose={() => setDialog(null)}
          onSubmit={async (values, firstPaymentCategoryId) => {
            const { firstPayment } = await callStore('clientStore', 'saveDuesPlan', {
              gymId: gym.id,
              profileId,
              values,
              ...(firstPaymentCategoryId ? { firstPayment: { categoryId: firstPaymentCategoryId } } : {}),
            });
            const reload = refresh();
            if (firstPayment === 'queued')
              reload.catch((err) => console.error('[ClientDetail] activity refresh failed:', err));
          }}
          editing={plan && client.duesForm ? { plan, form: client.duesForm } : null}
          defaultCurrency={detail?.defaultCurrency ?? currency}
          firstPaymentCategoryId={finance?.defaultDuesCategoryId ?? ''}
          today={roster?.deviceToday ?? ''}
        />
      )}
      {dialog === 'oneOff' && finance && (
        <TransactionModal
          isOpen
          onClose={() => setDialog(null)}
          onSubmit={recordOneOff}
          lockedType="income"
          categories={finance.categories}
          presetClientId={profileId}
          defaultCurrency={currency}
          preferredMemberCategoryId={finance.preferredMemberCategoryId}
          todayUtc={finance.todayUtc}
        />
      )}
      {dialog === 'pick' && (
        <Modal isOpen title={t('clients.detail.pickTemplateTitle')} onClose={() => setDialog(null)}>
          {templates.length === 0 ? (
            <p class="text-secondary">{t('clients.detail.noTemplatesHint')}</p>
          ) : (
            <ul class="detail-list">
              {templates.map((tpl) => (
                <li key={tpl.id}>
                  <button
                    type="button"
                    class="link"
                    onClick={() => {
                      setDialog(null);
                      setAssigning(tpl);
                    }}
                  >
                    {tpl.name}
                  </button>
                </li>
              ))}
            </ul>
          )}
          <Button variant="outline" onClick={() => setDialog(null)}>
            {t('common.cancel')}
          </Button>
        </Modal>
      )}
      <AssignTemplateModal
        isOpen={assigning !== null}
        template={assigning}
        preselectedClientId={profileId}
        onClose={() => setAssigning(null)}
        onAssigned={() => {
          callStore('routineStore', 'loadForGym', { gymId: gym.id })
            .then(() => setTick((n) => n + 1))
            .catch((err) => console.error('[ClientDetail] routines reload failed:', err));
        }}
      />
    </section>
  );
}
