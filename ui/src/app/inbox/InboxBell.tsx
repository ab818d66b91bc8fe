// The inbox bell: opens the drawer; a small badge carries the unread count.
import { Bell } from 'lucide-preact';

export interface InboxBellProps {
  unreadCount: number;
  /** The badge text the core computed ("99+" above 99), none when nothing is unread. */
  badge: string | null;
  label: string;
  onClick: () => void;
}

export function InboxBell({ badge, label, onClick }: InboxBellProps) {
  return (
    <button
      type="button"
      class="icon-button inbox-bell"
      data-testid="inbox-bell"
      title={label}
      aria-label={label}
      onClick={onClick}
    >
      <Bell size={18} aria-hidden="true" />
      {badge && (
        <span class="inbox-badge" data-testid="inbox-badge" aria-hidden="true">
          {badge}
        </span>
      )}
    </button>
  );
}
