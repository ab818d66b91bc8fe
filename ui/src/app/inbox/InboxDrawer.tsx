// The inbox drawer: the signed-in user's notifications in the current
// language, in "today" and "earlier" groups, with an all/unread filter. Opening
// an entry marks it read and goes to its screen (the member roster filtered to
// pending members for a membership request).
import { useEffect, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { Bell, CheckCheck } from 'lucide-preact';
import { SideDrawer } from '../../kit';
import { t } from '../../state/i18n';
import { authState, callStore, inboxState } from '../../state/stores';
import type { InboxEntry } from '../../state/types';
import './inbox.css';

export interface InboxDrawerProps {
  isOpen: boolean;
  onClose: () => void;
}

type Tab = 'all' | 'unread';

function EntryButton({ entry, onOpen }: { entry: InboxEntry; onOpen: (entry: InboxEntry) => void }) {
  const unread = entry.readAt === null;
  return (
    <button
      type="button"
      class={unread ? 'inbox-entry is-unread' : 'inbox-entry'}
      data-testid="inbox-entry"
      data-id={entry.id}
      onClick={() => onOpen(entry)}
    >
      {unread && <span class="inbox-dot" aria-hidden="true" />}
      <span class="inbox-entry-text">
        <span class="inbox-entry-head">
          <span class="inbox-entry-title">{entry.title}</span>
          <span class="inbox-entry-time">{entry.timeLabel}</span>
        </span>
        <span class="inbox-entry-body">{entry.body}</span>
        {unread && <span class="sr-only">{t('inbox.unread')}</span>}
      </span>
    </button>
  );
}

export function InboxList({ onClose }: { onClose: () => void }) {
  const { route } = useLocation();
  const [tab, setTab] = useState<Tab>('all');
  const state = inboxState.value;
  const userId = authState.value?.profile?.id ?? null;
  const groups = state?.groups[tab] ?? [];
  const unread = state?.shownUnreadCount ?? 0;
  const hasEntries = (state?.entries.length ?? 0) > 0;

  const open = async (entry: InboxEntry) => {
    if (!userId) return;
    const target = await callStore('inboxStore', 'open', { userId, id: entry.id }).catch((err: unknown) => {
      console.error('[inbox] could not open the notification:', err);
      return null;
    });
    if (!target) return;
    if (target.clientStatus)
      await callStore('clientStore', 'setFilter', { search: '', status: target.clientStatus as never }).catch(() => {});
    onClose();
    route(target.path);
  };

  return (
    <div class="inbox-list">
      <div class="inbox-header">
        <div role="radiogroup" aria-label={t('inbox.filter')} class="inbox-tabs">
          {(['all', 'unread'] as const).map((id) => (
            <button
              key={id}
              type="button"
              role="radio"
              aria-checked={tab === id}
              class={tab === id ? 'inbox-tab is-active' : 'inbox-tab'}
              data-testid={`inbox-tab-${id}`}
              onClick={() => setTab(id)}
            >
              {t(id === 'all' ? 'inbox.tabAll' : 'inbox.tabUnread')}
            </button>
          ))}
        </div>
        <span class="text-sm text-secondary" data-testid="inbox-unread-count">
          {t('inbox.unreadCount', { count: unread })}
        </span>
        <button
          type="button"
          class="btn btn-ghost btn-sm"
          data-testid="inbox-mark-all"
          disabled={unread === 0 || !userId}
          onClick={() => userId && void callStore('inboxStore', 'markAllRead', { userId }).catch(() => {})}
        >
          <CheckCheck size={16} aria-hidden="true" />
          <span>{t('inbox.markAllRead')}</span>
        </button>
      </div>
      {groups.length === 0 ? (
        <div class="inbox-empty" data-testid="inbox-empty">
          <Bell size={28} aria-hidden="true" />
          <p>{t(tab === 'unread' && hasEntries ? 'inbox.allCaughtUp' : 'inbox.empty')}</p>
        </div>
      ) : (
        groups.map((group) => (
          <section key={group.id} class="inbox-group" data-group={group.id}>
            <h3 class="inbox-group-title">{t(group.id === 'today' ? 'inbox.today' : 'inbox.earlier')}</h3>
            {group.entries.map((entry) => (
              <EntryButton key={entry.id} entry={entry} onOpen={(e) => void open(e)} />
            ))}
          </section>
        ))
      )}
    </div>
  );
}

export function InboxDrawer({ isOpen, onClose }: InboxDrawerProps) {
  // The relative times are re-rendered each time the drawer opens.
  useEffect(() => {
    if (isOpen) void callStore('inboxStore', 'refresh').catch(() => {});
  }, [isOpen]);
  return (
    <SideDrawer isOpen={isOpen} onClose={onClose} title={t('inbox.title')} closeLabel={t('common.close')}>
      <InboxList onClose={onClose} />
    </SideDrawer>
  );
}
