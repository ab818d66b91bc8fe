// The sync indicator at the foot of the sidebar: the state the core worked out,
// its detail, and a click that opens the issues drawer.
import { AlertTriangle, Check, Clock, CloudOff, RefreshCw } from 'lucide-preact';
import { classNames } from '../kit';
import { t } from '../state/i18n';
import type { PillStateName, SyncPill } from '../state/types';

const ICONS: Record<PillStateName, typeof Check> = {
  synced: Check,
  syncing: RefreshCw,
  pending: Clock,
  offline: CloudOff,
  attention: AlertTriangle,
  failed: CloudOff,
};

/** The pill's text: the state's label, and its detail after " · ". */
export function pillText(pill: SyncPill): string {
  const label = t(pill.labelKey);
  let detail: string | null = null;
  if (pill.detailKind === 'notSent' || pill.detailKind === 'waiting')
    detail = t(`sync.pill.${pill.detailKind}`, { count: pill.count ?? 0 });
  else if (pill.detailKind === 'time' && pill.time) detail = pill.time;
  return detail ? `${label} · ${detail}` : label;
}

export function SyncStatusPill({
  pill,
  collapsed,
  onOpen,
}: {
  pill: SyncPill;
  collapsed: boolean;
  onOpen: () => void;
}) {
  const text = pillText(pill);
  const Icon = ICONS[pill.state] ?? Clock;
  return (
    <button
      type="button"
      data-testid="sync-pill"
      data-state={pill.state}
      class={classNames(
        'sync-pill',
        (pill.state === 'attention' || pill.state === 'failed') && 'is-attention',
        collapsed && 'is-collapsed',
      )}
      title={text}
      aria-label={`${t('sync.pill.open')}: ${text}`}
      onClick={onOpen}
    >
      <Icon size={16} class={classNames(pill.state === 'syncing' && 'spin')} aria-hidden="true" />
      {!collapsed && <span class="truncate">{text}</span>}
    </button>
  );
}
