// The home page of the signed-in layout: the greeting, the set-up checklist of
// a new gym, the items that need attention, the key figures, the next classes
// and the memberships that expire soon. The core composes every figure and
// text from the member, staff, class and finance stores; this screen renders
// them and forwards the user's choices.
import type { ComponentType } from 'preact';
import { useEffect } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import {
  AlertTriangle,
  CalendarDays,
  CalendarX,
  Check,
  ChevronRight,
  Clock,
  UserCheck,
  Users,
  UsersRound,
  Wallet,
  X,
  type LucideIcon,
} from 'lucide-preact';
import { Card, EmptyState, Skeleton } from '../kit';
import { callStore, dashboardState, gymState } from '../state/stores';
import { t } from '../state/i18n';
import type { DashboardAttentionRow, DashboardChecklistStep, DashboardFigure, StatusFilter } from '../state/types';
import './dashboard.css';

type Icon = LucideIcon;
// The empty state takes a plain component.
const asEmptyIcon = (icon: LucideIcon) => icon as unknown as ComponentType<{ size?: number; class?: string }>;

const FIGURE_ICONS: Record<DashboardFigure['key'], Icon> = {
  activeClients: Users,
  staff: UsersRound,
  classesToday: CalendarDays,
  monthlyBalance: Wallet,
};
const ATTENTION_ICONS: Record<DashboardAttentionRow['key'], Icon> = {
  pending: UserCheck,
  overdue: AlertTriangle,
  dueToday: Clock,
  emptyClasses: CalendarX,
};

/** Where a navigation goes, with the roster filter set first when it opens the roster. */
function useOpen() {
  const { route } = useLocation();
  return async (to: string, filter?: { status: StatusFilter; search: string } | null, state?: object) => {
    if (filter) await callStore('clientStore', 'setFilter', filter).catch(() => undefined);
    if (state) {
      // The router writes no state of its own: push it, then let the router follow the address.
      history.pushState(state, '', to);
      dispatchEvent(new PopStateEvent('popstate', { state }));
    } else {
      route(to);
    }
  };
}

export function StatCard({
  icon: IconOf,
  label,
  value,
  ready,
  href,
  onOpen,
  testId,
}: {
  icon: Icon;
  label: string;
  value: string;
  ready: boolean;
  href: string;
  onOpen: () => void;
  testId?: string;
}) {
  return (
    <a
      class="card stat-card"
      href={href}
      data-testid={testId}
      onClick={(e) => {
        // Opened here, so that the roster filter is set before the roster shows.
        e.preventDefault();
        e.stopPropagation();
        onOpen();
      }}
    >
      <span class="stat-card-icon" aria-hidden="true">
        <IconOf size={20} />
      </span>
      <span class="stat-card-text">
        <span class="stat-card-label">{label}</span>
        {ready ? <span class="stat-card-value">{value}</span> : <Skeleton className="stat-card-skeleton" />}
      </span>
    </a>
  );
}

function ListSkeleton() {
  return (
    <div class="dashboard-list" aria-busy="true">
      <Skeleton variant="table-row" count={3} />
    </div>
  );
}

function SetupChecklistCard({
  steps,
  progress,
  onDismiss,
  onStep,
}: {
  steps: DashboardChecklistStep[];
  progress: string;
  onDismiss: () => void;
  onStep: (step: DashboardChecklistStep) => void;
}) {
  return (
    <Card
      className="setup-checklist"
      header={
        <div class="row between">
          <div>
            <h2 class="card-title">{t('dashboard.setup.title')}</h2>
            <p class="text-secondary" data-testid="setup-progress">
              {progress}
            </p>
          </div>
          <button
            type="button"
            class="icon-button"
            aria-label={t('dashboard.setup.dismiss')}
            title={t('dashboard.setup.dismiss')}
            data-testid="setup-dismiss"
            onClick={onDismiss}
          >
            <X size={18} />
          </button>
        </div>
      }
    >
      <ul class="setup-steps">
        {steps.map((step) => (
          <li key={step.key}>
            <button
              type="button"
              class={step.done ? 'setup-step setup-step-done' : 'setup-step'}
              disabled={step.done}
              data-testid={`setup-step-${step.key}`}
              onClick={() => onStep(step)}
            >
              <span class="setup-step-marker" aria-hidden="true">
                {step.done && <Check size={14} />}
              </span>
              <span class="setup-step-text">{step.text}</span>
              {!step.done && <ChevronRight size={16} aria-hidden="true" />}
            </button>
          </li>
        ))}
      </ul>
    </Card>
  );
}

export function Dashboard() {
  const gym = gymState.value?.gym;
  // A new role (an ownership transfer) changes what the page loads.
  const role = gymState.value?.membership?.role ?? null;
  const state = dashboardState.value;
  const open = useOpen();

  useEffect(() => {
    if (!gym?.id) return;
    callStore('dashboardStore', 'open', { gymId: gym.id }).catch((err) =>
      console.error('[Dashboard] load failed:', err),
    );
    return () => void callStore('dashboardStore', 'close').catch(() => undefined);
  }, [gym?.id, role]);

  if (!gym) return null;
  const ready = Boolean(state?.dataReady && state.gymId === gym.id);
  const widgets = state?.widgets;

  const onStep = (step: DashboardChecklistStep) => {
    if (step.key === 'timetable') void open('/classes', null, { create: true });
    else if (step.key === 'staff') void open('/staff');
    else void open('/clients', { status: 'all', search: '' });
  };

  return (
    <section class="page dashboard" data-testid="screen">
      <header class="page-header">
        <h1 class="page-title" data-testid="dashboard-welcome">
          {state?.welcome ?? ''}
        </h1>
        <p class="text-secondary">{state?.subtitle ?? gym.name}</p>
      </header>

      {ready && state?.checklist.show && (
        <SetupChecklistCard
          steps={state.checklist.steps}
          progress={state.checklist.progress}
          onDismiss={() => void callStore('dashboardStore', 'dismissChecklist', { gymId: gym.id })}
          onStep={onStep}
        />
      )}

      {ready && state?.attention.show && (
        <Card className="needs-attention" header={<h2 class="card-title">{t('dashboard.needsAttention.title')}</h2>}>
          <ul class="attention-rows" data-testid="needs-attention">
            {state.attention.rows.map((row) => {
              const IconOf = ATTENTION_ICONS[row.key];
              return (
                <li key={row.key}>
                  <button
                    type="button"
                    class={`attention-row tone-${row.tone}`}
                    data-testid={`attention-${row.key}`}
                    onClick={() => void open(row.to, row.status ? { status: row.status, search: '' } : null)}
                  >
                    <IconOf size={18} class="attention-icon" />
                    <span class="attention-text">{row.text}</span>
                    <span class="attention-review">{t('dashboard.needsAttention.review')}</span>
                    <ChevronRight size={16} aria-hidden="true" />
                  </button>
                </li>
              );
            })}
          </ul>
        </Card>
      )}

      <div class="stat-grid" data-testid="dashboard-figures">
        {(state?.figures ?? []).map((figure) => (
          <StatCard
            key={figure.key}
            icon={FIGURE_ICONS[figure.key]}
            label={t(figure.labelKey)}
            value={figure.valueLabel}
            ready={ready}
            href={figure.to}
            testId={`kpi-${figure.key}`}
            onOpen={() => void open(figure.to, figure.memberFilter)}
          />
        ))}
      </div>

      <div class="dashboard-columns">
        <Card header={<h2 class="card-title">{t('dashboard.upcomingClasses.title')}</h2>}>
          {!ready ? (
            <ListSkeleton />
          ) : state!.upcoming.length === 0 ? (
            <EmptyState
              icon={asEmptyIcon(CalendarDays)}
              title={t('dashboard.upcomingClasses.emptyTitle')}
              description={t('dashboard.upcomingClasses.emptyDescription')}
            />
          ) : (
            <ul class="dashboard-list" data-testid="upcoming-classes">
              {state!.upcoming.map((c) => (
                <li key={c.id} class="dashboard-list-row">
                  <span>
                    <span class="dashboard-list-title">{c.name}</span>
                    <span class="dashboard-list-sub">
                      {c.dayLabel} · {c.timeLabel}
                    </span>
                  </span>
                  <span class="text-secondary">{c.durationLabel}</span>
                </li>
              ))}
            </ul>
          )}
        </Card>
        {widgets?.expiringMemberships && (
          <Card header={<h2 class="card-title">{t('dashboard.expiringMemberships.title')}</h2>}>
            {!ready ? (
              <ListSkeleton />
            ) : state!.expiring.length === 0 ? (
              <EmptyState
                icon={asEmptyIcon(Clock)}
                title={t('dashboard.expiringMemberships.emptyTitle')}
                description={t('dashboard.expiringMemberships.emptyDescription')}
              />
            ) : (
              <ul class="dashboard-list" data-testid="expiring-memberships">
                {state!.expiring.map((m) => (
                  <li key={m.profileId} class="dashboard-list-row">
                    <span>
                      <span class="dashboard-list-title">{m.name}</span>
                      <span class="dashboard-list-sub">{m.dateLabel}</span>
                    </span>
                    <span class="tone-warning">{m.statusLabel}</span>
                  </li>
                ))}
              </ul>
            )}
          </Card>
        )}
      </div>
    </section>
  );
}
