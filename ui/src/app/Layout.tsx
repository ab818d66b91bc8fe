// The frame of every signed-in screen: sidebar (gym, navigation by role, sync
// pill, dark mode, settings, sign-out), offline banner, the given-up-action
// notice and the current screen keyed by the discard count.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import {
  AlertTriangle,
  Calendar,
  CalendarClock,
  ClipboardList,
  Clock,
  CloudOff,
  Dumbbell,
  HandHeart,
  LayoutDashboard,
  LogOut,
  Moon,
  PanelLeftClose,
  PanelLeftOpen,
  Settings as SettingsIcon,
  Sun,
  UserCog,
  Users,
  Wallet,
  X,
} from 'lucide-preact';
import { classNames, useIsOnline } from '../kit';
import { t } from '../state/i18n';
import { callStore, inboxState, syncState } from '../state/stores';
import { authState, gymState } from '../state/session';
import { toggleDarkMode, toggleSidebar, uiState } from '../state/ui';
import type { SyncPill, SyncState } from '../state/types';
import { SyncStatusPill } from '../sync/SyncStatusPill';
import { SyncIssuesDrawer } from '../sync/SyncIssuesDrawer';
import { Redirect } from './Redirect';
import { UpdatePrompt } from './UpdatePrompt';
import { useSignOut } from './signOut';
import { pathAllowed, roleViewFor } from './roles';
import { InboxBell } from './inbox/InboxBell';
import { InboxDrawer } from './inbox/InboxDrawer';
import { followSystemNotifications } from './inbox/systemNotifications';

const NAV_ICONS: Record<string, typeof Users> = {
  dashboard: LayoutDashboard,
  clients: Users,
  staff: UserCog,
  classes: Calendar,
  routines: Dumbbell,
  finances: Wallet,
  services: HandHeart,
  agenda: CalendarClock,
  patients: ClipboardList,
  availability: Clock,
};

const UNKNOWN_PILL: SyncPill = {
  state: 'pending',
  labelKey: 'sync.pill.pending',
  detailKind: null,
  count: null,
  time: null,
};

export function SidebarGymLogo({ logoUrl }: { logoUrl?: string | null }) {
  const [failed, setFailed] = useState(false);
  const src = logoUrl && !failed ? logoUrl : '/icon.svg';
  return <img class="gym-logo" src={src} alt="" onError={() => setFailed(true)} />;
}

function isActive(path: string, itemPath: string, exact: boolean) {
  return exact ? path === itemPath : path === itemPath || path.startsWith(`${itemPath}/`);
}

export function OfflineBanner() {
  const online = useIsOnline();
  if (online) return null;
  return (
    <div class="offline-banner" role="status" data-testid="offline-banner">
      <CloudOff size={16} aria-hidden="true" />
      <span>{t('sync.offline')}</span>
    </div>
  );
}

function SideButton({
  label,
  collapsed,
  onClick,
  icon,
  className,
  testId,
}: {
  label: string;
  collapsed: boolean;
  onClick: () => void;
  icon: ComponentChildren;
  className?: string;
  testId?: string;
}) {
  return (
    <button
      type="button"
      class={classNames('nav-link', className)}
      title={collapsed ? label : undefined}
      aria-label={collapsed ? label : undefined}
      data-testid={testId}
      onClick={onClick}
    >
      {icon}
      {!collapsed && <span class="truncate">{label}</span>}
    </button>
  );
}

export function Layout({ children }: { children?: ComponentChildren }) {
  const { path } = useLocation();
  const auth = authState.value;
  const gym = gymState.value;
  const ui = uiState.value;
  const sync = syncState.value;
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [inboxOpen, setInboxOpen] = useState(false);
  const signOut = useSignOut();

  const role = gym?.membership?.role ?? null;
  const roleView = roleViewFor(role, gym?.roleRules);
  // Owners and admins see the inbox: loaded once the profile is known.
  const inboxUser = roleView?.isAdmin ? (auth?.profile?.id ?? null) : null;
  useEffect(() => {
    if (inboxUser) void callStore('inboxStore', 'load', { userId: inboxUser }).catch(() => {});
  }, [inboxUser]);
  useEffect(() => {
    const stop = followSystemNotifications().catch(() => null);
    return () => void stop.then((unlisten) => unlisten?.());
  }, []);
  const inbox = inboxState.value;
  if (roleView && role !== null && !pathAllowed(roleView, path) && path !== roleView.homePath)
    return <Redirect to={roleView.homePath} />;

  const collapsed = ui?.sidebarCollapsed ?? false;
  const profile = auth?.profile ?? null;
  const gymName = gym?.gym?.name || t('gym.brand');

  return (
    <div class="app-frame">
      <OfflineBanner />
      <div class="app-body">
        <aside
          class={classNames('sidebar', collapsed && 'is-collapsed')}
          data-testid="sidebar"
          data-collapsed={String(collapsed)}
        >
          <div class="sidebar-header">
            <SidebarGymLogo logoUrl={gym?.gym?.logoUrl} />
            {!collapsed && (
              <div class="sidebar-titles">
                <h2 class="gym-name" title={gymName}>
                  {gymName}
                </h2>
                <p class="text-xs text-muted truncate">{profile?.fullName || profile?.email}</p>
              </div>
            )}
            <div class="sidebar-tools">
              {inboxUser && (
                <div class="inbox-slot" data-testid="inbox-slot">
                  <InboxBell
                    unreadCount={inbox?.unreadCount ?? 0}
                    badge={inbox?.badge ?? null}
                    label={
                      (inbox?.unreadCount ?? 0) > 0
                        ? t('inbox.openUnread', { count: inbox?.unreadCount ?? 0 })
                        : t('inbox.open')
                    }
                    onClick={() => setInboxOpen(true)}
                  />
                </div>
              )}
              <button
                type="button"
                class="icon-button"
                data-testid="collapse-sidebar"
                title={t(collapsed ? 'navigation.expandSidebar' : 'navigation.collapseSidebar')}
                aria-label={t(collapsed ? 'navigation.expandSidebar' : 'navigation.collapseSidebar')}
                aria-expanded={!collapsed}
                onClick={() => void toggleSidebar()}
              >
                {collapsed ? <PanelLeftOpen size={18} /> : <PanelLeftClose size={18} />}
              </button>
            </div>
          </div>
          <nav class="sidebar-nav" data-testid="nav">
            {(roleView?.navItems ?? []).map((item) => {
              const Icon = NAV_ICONS[item.key] ?? LayoutDashboard;
              const label = t(item.labelKey);
              return (
                <a
                  key={item.key}
                  href={item.path}
                  data-nav={item.key}
                  class={classNames('nav-link', isActive(path, item.path, item.exact) && 'is-active')}
                  title={collapsed ? label : undefined}
                  aria-label={collapsed ? label : undefined}
                >
                  <Icon size={18} aria-hidden="true" />
                  {!collapsed && <span class="truncate">{label}</span>}
                </a>
              );
            })}
          </nav>
          <div class="sidebar-footer">
            <SyncStatusPill
              pill={sync?.pill ?? UNKNOWN_PILL}
              collapsed={collapsed}
              onOpen={() => setDrawerOpen(true)}
            />
            <SideButton
              label={t('settings.darkMode')}
              collapsed={collapsed}
              testId="dark-mode"
              icon={ui?.darkMode ? <Sun size={18} aria-hidden="true" /> : <Moon size={18} aria-hidden="true" />}
              onClick={() => void toggleDarkMode()}
            />
            <a
              href="/settings"
              class={classNames('nav-link settings-link', isActive(path, '/settings', false) && 'is-active')}
              title={collapsed ? t('navigation.settings') : undefined}
              aria-label={collapsed ? t('navigation.settings') : undefined}
            >
              <SettingsIcon size={18} aria-hidden="true" />
              {!collapsed && <span>{t('navigation.settings')}</span>}
            </a>
            <SideButton
              label={t('auth.logout')}
              collapsed={collapsed}
              className="sign-out"
              testId="sign-out"
              icon={<LogOut size={18} aria-hidden="true" />}
              onClick={() => void signOut.signOut()}
            />
          </div>
        </aside>
        <main class="main-area">
          {sync?.resyncedAction && (
            <div class="alert alert-warning" role="alert">
              <AlertTriangle size={16} aria-hidden="true" />
              <span>{t('sync.actionResyncedFromServer')}</span>
              <button
                type="button"
                class="icon-button"
                aria-label={t('common.dismiss')}
                onClick={() => void callStore('syncStore', 'dismissResyncNotice').catch(() => {})}
              >
                <X size={16} />
              </button>
            </div>
          )}
          <div key={sync?.discardEpoch ?? 0} class="outlet">
            {children}
          </div>
          <div class="update-prompt-slot">
            <UpdatePrompt />
          </div>
        </main>
      </div>
      {sync && <SyncIssuesDrawer isOpen={drawerOpen} onClose={() => setDrawerOpen(false)} sync={sync as SyncState} />}
      {inboxUser && <InboxDrawer isOpen={inboxOpen} onClose={() => setInboxOpen(false)} />}
      {signOut.modal}
    </div>
  );
}
