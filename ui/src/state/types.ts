// Snapshot shapes of the core stores the shell reads (camelCase as published).

export interface Profile {
  id: string;
  email: string;
  fullName?: string | null;
  role?: string | null;
  avatarUrl?: string | null;
}

export interface AuthState {
  isLoading: boolean;
  isAuthenticated: boolean;
  user: { id: string; email?: string } | null;
  profile: Profile | null;
}

export interface Gym {
  id: string;
  name?: string | null;
  logoUrl?: string | null;
}

export interface Membership {
  id: string;
  profileId: string;
  role: string;
  status: string;
}

export interface NavItem {
  key: string;
  path: string;
  labelKey: string;
  exact: boolean;
}

export interface RoleView {
  role: string | null;
  isAdmin: boolean;
  isPractitioner: boolean;
  homePath: string;
  navItems: NavItem[];
  access: { all: boolean; prefixes: string[] };
  dashboardWidgets: { adminKpis: boolean; needsAttention: boolean; expiringMemberships: boolean };
}

export interface GymState {
  gym: Gym | null;
  membership: Membership | null;
  loaded: boolean;
  pendingInvite: unknown | null;
  roleRules?: RoleView;
}

export type Theme = 'light' | 'dark' | 'system';

export interface UiState {
  language: string;
  theme: Theme;
  darkMode: boolean;
  sidebarCollapsed: boolean;
}

export type PillStateName = 'synced' | 'syncing' | 'pending' | 'offline' | 'attention';

export interface SyncPill {
  state: PillStateName;
  labelKey: string;
  detailKind: 'notSent' | 'waiting' | 'time' | null;
  count: number | null;
  time: string | null;
}

export interface IssueRow {
  table: string;
  rowId: string;
  givenUp: boolean;
  labelKey: string;
  message: string | null;
}

export interface SyncState {
  isRunning: boolean;
  isSyncing: boolean;
  lastSyncAt: number | null;
  lastError: string | null;
  pendingActions: number;
  failedAction: string | null;
  resyncedAction: string | null;
  failures: unknown[];
  deadLettered: unknown[];
  discardEpoch: number;
  unsyncedRows: number | null;
  online: boolean;
  pill: SyncPill;
  issueRows: IssueRow[];
  schemaDrift?: boolean;
}
