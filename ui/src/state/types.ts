// Snapshot shapes and records of the core stores (camelCase as published).
// The one place these types live; state/stores.ts ties them to store names.

export interface Profile {
  id: string;
  email: string;
  fullName?: string | null;
  role?: string | null;
  avatarUrl?: string | null;
  phone?: string | null;
  notificationPrefs?: Record<string, unknown> | null;
}

export interface AuthState {
  isLoading: boolean;
  isAuthenticated: boolean;
  user: { id: string; email?: string } | null;
  profile: Profile | null;
  sessionError: string | null;
  oauthPending: string | null;
}

export interface Gym {
  id: string;
  name?: string | null;
  slug?: string | null;
  logoUrl?: string | null;
  currency?: string | null;
  timezone?: string | null;
  practitionersCanCollectPayments?: boolean;
}

/** A staff invitation waiting for the signed-in user. */
export interface PendingInvite {
  gymId: string;
  role: string;
  joinedAt?: string | null;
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
  activeGymId: string | null;
  loading: boolean;
  loaded: boolean;
  loadingFor: string | null;
  pendingInvite: PendingInvite | null;
  inviteAccepted: boolean;
  error: string | null;
  isOwnerOrAdmin: boolean;
  roleRules?: RoleView;
}

/** The gym form's check: the slug it would use and the catalogue keys of its errors. */
export interface GymFormCheck {
  slug: string;
  nameError: string | null;
  slugError: string | null;
  valid: boolean;
}

/** The sign-in or registration form's check: the catalogue keys of its errors. */
export interface AuthFormCheck {
  fullNameError: string | null;
  emailError: string | null;
  passwordError: string | null;
  valid: boolean;
}

export interface GymInput {
  name: string;
  slug: string | null;
  address: string | null;
  city: string | null;
  country: string | null;
  currency: string;
}

export type Theme = 'light' | 'dark' | 'system';

export interface UiState {
  language: string;
  theme: Theme;
  darkMode: boolean;
  sidebarCollapsed: boolean;
}

export type PillStateName = 'synced' | 'syncing' | 'pending' | 'offline' | 'attention' | 'failed';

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

export interface SyncFailure {
  table: string;
  rowId: string;
  message: string;
  at: number;
}

export interface DeadLetteredRow {
  table: string;
  rowId: string;
  lastError: string | null;
  attempts: number;
  deadAt: number | null;
}

/** A line the core worked out for the drawer or the settings section: a text key and its values. */
export interface StatusLine {
  key: string;
  params: { count?: number; message?: string };
  tone: 'info' | 'danger';
}

export interface SyncState {
  isRunning: boolean;
  isSyncing: boolean;
  lastSyncAt: number | null;
  /** When the last sync finished, worded by the core in the current language. */
  lastSyncLabel: string | null;
  lastError: string | null;
  pendingActions: number;
  failedAction: string | null;
  resyncedAction: string | null;
  failures: SyncFailure[];
  deadLettered: DeadLetteredRow[];
  discardEpoch: number;
  unsyncedRows: number | null;
  online: boolean;
  pill: SyncPill;
  issueRows: IssueRow[];
  schemaDrift?: boolean;
  noUser?: boolean;
  /** The failed last cycle's message, in the interface language. */
  cycleError?: string | null;
  /** Queued calls and unsynced rows; null while they cannot be counted. */
  waiting?: number | null;
  /** What the sign-out question counts (waiting changes and failure entries). */
  signOutCount?: number | null;
  drawer?: { titleKey: string; hintKey: string | null; lines: StatusLine[] };
  settingsLines?: StatusLine[];
}

// ---- members and dues (clientStore) ----

export type PaymentStatus = 'upToDate' | 'dueToday' | 'overdue' | 'paused' | 'noPlan' | 'pending' | 'inactive';
export type DuesPeriod = 'weekly' | 'monthly' | 'quarterly' | 'yearly';

export interface DuesPlan {
  id: string;
  gymId: string;
  profileId: string;
  amount: number;
  currency: string;
  period: DuesPeriod;
  cycleStart: string;
  paidThrough: string | null;
  status: 'active' | 'paused';
  createdAt: string | null;
  updatedAt: string | null;
}

/** What the payment dialog shows for a member's plan, worked out by the core. */
export interface DuesForm {
  /** The fee as plain text, the amount field's first value. */
  amountInput: string;
  /** "Amount (EUR)". */
  amountFieldLabel: string;
  /** The day the payment settles, and that day as shown. */
  periodStart: string;
  periodStartLabel: string;
}

export interface GymMembership {
  id: string;
  gymId: string;
  profileId: string;
  role: string;
  status: string;
  joinedAt: string | null;
  expiresAt: string | null;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface ClientProfile {
  id: string;
  email: string;
  fullName: string | null;
  role: string;
  avatarUrl: string | null;
  phone: string | null;
  language: string;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface ClientRow {
  membership: GymMembership;
  profile: ClientProfile;
  billing: DuesPlan | null;
  paymentStatus: PaymentStatus;
  /** The amount owed as money text (overdue rows only). */
  owedLabel: string | null;
  action: 'registerPayment' | 'answerRequest' | '';
  displayName: string;
  joinedAtMs: number | null;
  /** The join day as shown; empty without one. */
  joinedLabel: string;
  duesForm: DuesForm | null;
}

export type StatusFilter = 'all' | PaymentStatus;

export interface StatusOption {
  value: StatusFilter;
  labelKey: string;
  count: number;
}

export interface ClientState {
  /** Sent in "store://clientRows" {version, clients}, only when the rows change. */
  clients: ClientRow[];
  /** The `version` of the rows this state indexes. */
  rowsVersion: number;
  /** The positions in `clients` of the rows the roster shows, in the order shown. */
  visibleIndex: number[];
  loading: boolean;
  loaded: boolean;
  error: string | null;
  filter: { search: string; status: StatusFilter };
  statusCounts: Record<StatusFilter, number>;
  statusOptions: StatusOption[];
  viewState: 'table' | 'noMatch' | 'empty';
  /** The gym's day. */
  today: string;
  /** The device's day (the payment dialog's first date). */
  deviceToday: string;
}

export interface InviteCode {
  id: string;
  gymId: string;
  code: string;
  createdBy: string;
  expiresAt: string;
  /** The expiry day as shown. */
  expiresAtLabel: string;
  maxUses: number | null;
  currentUses: number;
  createdAt: string;
}

/** Amounts are sent as typed; the core reads them. */
export interface DuesPlanValues {
  amount: string;
  currency: string;
  period: DuesPeriod;
  cycleStart: string;
}

export interface PaymentValues {
  categoryId: string;
  amount: string;
  transactionDate: string;
}

/** What the page tells of a registered payment. */
export interface RegisteredPayment {
  amountLabel: string;
  transactionDate: string;
}

// ---- finance ledger (financeStore) ----

export interface FinanceCategoryRecord {
  id: string;
  gymId: string;
  name: string;
  type: 'income' | 'expense';
  isDefault: boolean;
  sortOrder: number;
  archived: boolean;
  createdAt: string;
}

export interface FinanceCategory extends FinanceCategoryRecord {
  /** The name as shown (a default category's translated name). */
  label: string;
  /** A payment from a member may go to this category. */
  acceptsMember: boolean;
}

export interface Transaction {
  id: string;
  gymId: string;
  categoryId: string;
  amount: number;
  currency: string;
  description: string | null;
  clientId: string | null;
  recordedBy: string;
  transactionDate: string;
  source: 'manual' | 'dues' | 'services';
  createdAt: string;
}

/** What the transaction dialog edits of a transaction. */
export type EditedTransaction = Pick<
  Transaction,
  'id' | 'categoryId' | 'amount' | 'currency' | 'description' | 'clientId' | 'transactionDate'
>;

/** A row of a member's payment history with the texts the detail shows. */
export interface MemberPayment extends Transaction {
  categoryLabel: string;
  dateLabel: string;
  amountLabel: string;
}

/** One member as the detail screen shows it (the client store's `memberDetail`). */
export interface MemberDetail {
  found: boolean;
  client?: Pick<ClientRow, 'profile' | 'membership' | 'billing' | 'paymentStatus' | 'displayName' | 'duesForm'>;
  memberSince?: string | null;
  dues?: {
    feeLine: string;
    stateLine: string;
    tone: 'danger' | 'warning' | '';
    paused: boolean;
    canRegister: boolean;
    daysToNextDue: number | null;
  } | null;
  activeRoutine?: string | null;
  today?: string;
  defaultCurrency?: string;
}

export interface TransactionValues {
  categoryId: string;
  /** A number, or the text typed in the field (the core reads it). */
  amount: number | string;
  currency: string;
  transactionDate: string;
  description?: string | null;
  clientId?: string | null;
}

export interface FinanceState {
  categories: FinanceCategory[];
  /** The categories a dues payment may go to, labelled. */
  duesCategories: Array<{ id: string; label: string }>;
  /** The dues dialogs' first category; empty when there is none. */
  defaultDuesCategoryId: string;
  currentMonth: string;
  currentMonthMs: number;
  loading: boolean;
  error: string | null;
  /** The category a one-off payment from a member starts on; empty when none. */
  preferredMemberCategoryId: string;
  /** Today's UTC date, "YYYY-MM-DD" (a new transaction's first date). */
  todayUtc: string;
  ledger: Ledger;
}

export interface LedgerFilter {
  category: string;
  type: 'all' | 'income' | 'expense';
}

/** One shown ledger row: what the edit dialog starts from and the texts the table shows. */
export interface LedgerRow extends EditedTransaction {
  source: Transaction['source'];
  type: 'income' | 'expense' | null;
  categoryLabel: string | null;
  dateMs: number | null;
  dateLabel: string;
  clientName: string | null;
  amountLabel: string;
}

/** The shown month of the ledger, as the core computes it. */
export interface Ledger {
  monthKey: string;
  monthLabel: string;
  previousMonthMs: number;
  nextMonthMs: number;
  /** The current UTC month. */
  thisMonthMs: number;
  currency: string;
  filter: LedgerFilter;
  filterCategories: Array<{ value: string; label: string }>;
  totals: {
    income: number;
    expense: number;
    balance: number;
    incomeLabel: string;
    expenseLabel: string;
    balanceLabel: string;
    balanceNegative: boolean;
    incomeByCategory: Record<string, number>;
    expenseByCategory: Record<string, number>;
  };
  rows: LedgerRow[];
  canExport: boolean;
}

/** A CSV file built by the core. */
export interface CsvFile {
  text: string;
  fileName: string;
}

export interface UndoHandle {
  undoToken: string;
  deletedAtMs: number;
}

// ---- training routines (routineStore) ----

export interface Routine {
  id: string;
  trainerId: string;
  clientId: string | null;
  gymId: string | null;
  name: string;
  isActive: boolean;
  isTemplate: boolean;
  createdAsGymAdmin: boolean;
  progressionType: string | null;
  createdAt: string;
  updatedAt: string;
  createdAtMs: number | null;
  /** "Created {{date}}" in the interface language (list records only). */
  createdLabel?: string;
}

/** The builder's editable set row: every field as typed. */
export interface SetRow {
  id: string;
  reps: string;
  weight: string;
  targetRpe: string;
  restSeconds: string;
  setType: string;
  notes: string;
}

export interface ExerciseForm {
  name: string;
  youtubeUrl: string;
  notes: string;
  sets: SetRow[];
  placeholder: string | null;
  storedId?: string;
}

export interface RoutineSetView {
  id: string;
  setNumber: number;
  setType: string;
  /** "Set 1 · Warm-up · 8 × 40 kg · RPE 7 · 90 s rest". */
  line: string;
  notes: string | null;
}

export interface RoutineExerciseView {
  id: string;
  name: string;
  /** "3×10 · 40 kg · 90s". */
  summary: string;
  notes: string | null;
  exerciseSets: RoutineSetView[];
  form: ExerciseForm;
}

export interface RoutineDayView {
  id: string;
  dayName: string;
  weekday: number | null;
  label: string;
  /** The day name field's text and the weekday the day stands for. */
  editableName: string;
  identityWeekday: number | null;
  exercises: RoutineExerciseView[];
}

export interface RoutineTree extends Routine {
  days: RoutineDayView[];
}

export interface RoutineDayInput {
  name: string;
  weekday: number | null;
  exercises: unknown[];
}

export interface RoutineInput {
  trainerId: string;
  name: string;
  clientId: string | null;
  gymId: string;
  isTemplate: boolean;
  createdAsGymAdmin: boolean;
  days: RoutineDayInput[];
}

export interface BuilderDraft {
  name: string;
  days: Array<{ name: string; weekday: number | null; forms: ExerciseForm[] }>;
}

export interface BuilderCheck {
  valid: boolean;
  nameError: string | null;
  formError: string | null;
  selectDay: number | null;
  expand: number | null;
  errors: Record<string, { name?: string; sets?: string }>;
  summaries: Record<string, string>;
  dayLabels: string[];
  /** The weekday a day added after the last one starts on. */
  nextWeekday: number;
  days: RoutineDayInput[];
}

export interface BulkResult {
  targetId: string;
  ok: boolean;
  error?: string;
}

export interface RoutineState {
  routines: Routine[];
  templates: Routine[];
  loading: boolean;
  loaded: boolean;
  error: string | null;
}

// ---- class schedule ----

export interface ClassTemplate {
  id: string;
  gymId: string;
  name: string;
  description: string | null;
  dayOfWeek: number | null;
  startTime: string;
  durationMin: number;
  instructorId: string | null;
  instructorName: string | null;
  location: string | null;
  maxCapacity: number | null;
  isActive: boolean;
  classType: string;
  createdAt: string;
  updatedAt: string;
}

export interface ClassInstance {
  id: string;
  templateId: string | null;
  gymId: string;
  name: string;
  date: string;
  startTime: string;
  durationMin: number;
  instructorId: string | null;
  instructorName: string | null;
  location: string | null;
  maxCapacity: number | null;
  status: 'scheduled' | 'cancelled' | 'completed';
  notes: string | null;
  createdAt: string;
  updatedAt: string;
  bookedCount: number;
  /** Seated bookings against the capacity (none unless above 0). */
  occupancy: { booked: number; capacity: number | null; full: boolean };
  /** The class day is today or earlier: attendance may be marked. */
  attendanceOpen: boolean;
  isToday: boolean;
  dateLabel: string;
}

export interface ClassBooking {
  id: string;
  instanceId: string;
  profileId: string;
  status: 'booked' | 'attended' | 'no_show' | 'cancelled';
  bookedAt: string;
  bookedAtLabel: string;
  cancelledAt: string | null;
  statusOptions: string[];
  canMark: boolean;
}

export interface ClassWeekDay {
  date: string;
  label: string;
  isToday: boolean;
}

export interface ClassState {
  gymId: string | null;
  templates: ClassTemplate[];
  instancesByWeek: Record<string, ClassInstance[]>;
  weekDays: Record<string, ClassWeekDay[]>;
  materializedTemplateIdsByWeek: Record<string, string[]>;
  /** Active series still without an instance on an open day of the week. */
  missingByWeek: Record<string, number>;
  bookingsByInstance: Record<string, ClassBooking[]>;
  loading: boolean;
  error: string | null;
  today: string;
  currentWeek: string;
  nextWeek: string;
}

/** A series or one-off class as the form sends it. */
export interface ClassValues {
  name: string;
  description?: string | null;
  dayOfWeek: number;
  startTime: string;
  durationMin: number | string;
  instructorId?: string | null;
  instructorName?: string | null;
  location?: string | null;
  maxCapacity?: number | string | null;
  isActive?: boolean;
  classType?: string;
}

/** The instructor pair and location of an instance edit. */
export interface InstanceScopeValues {
  instructorId: string | null;
  instructorName: string | null;
  location: string | null;
}

/** One person of the staff roster, with what the roster shows and sorts by. */
export interface StaffRow {
  profile: ClientProfile;
  memberships: GymMembership[];
  assignedClientsCount: number;
  weeklyClassesCount: number;
  displayName: string;
  nameSortKey: string;
  rolesSortKey: string;
  isOwner: boolean;
  actions: { cancelInvite: { role: string } | null; remove: { membershipId: string } | null };
}

export interface StaffState {
  staff: StaffRow[];
  owner: StaffRow | null;
  loaded: boolean;
  loading: boolean;
  error: string | null;
  /** The display list: the owner's row first, merged with their staff memberships. */
  roster: StaffRow[];
}

export type InviteRole = 'admin' | 'trainer' | 'practitioner' | 'client';

export interface GymInvite {
  id: string;
  gymId: string;
  email: string;
  role: InviteRole;
  token: string;
  expiresAt: string;
  createdAt: string;
  /** The invitation link in the interface language. */
  url: string;
  expired: boolean;
  /** The expiry in the device's short date format. */
  expiresLabel: string;
}

export interface InviteState {
  invites: GymInvite[];
  loading: boolean;
  error: string | null;
  /** The application each invitation role joins through. */
  roleApps: Record<InviteRole, 'gym' | 'coach'>;
}

export interface InviteResult {
  invite: GymInvite;
  delivery: 'sent' | 'not-sent';
  url: string;
}

/** The dashboard as the core composes it: every figure and text already decided. */
export interface DashboardFigure {
  key: 'activeClients' | 'staff' | 'classesToday' | 'monthlyBalance';
  labelKey: string;
  value: number;
  valueLabel: string;
  to: string;
  /** Set on the way to the roster: {status: "all", search: ""}. */
  memberFilter: { status: StatusFilter; search: string } | null;
}
export interface DashboardAttentionRow {
  key: 'pending' | 'overdue' | 'dueToday' | 'emptyClasses';
  count: number;
  tone: 'warning' | 'danger' | 'muted';
  /** The roster filter the row opens; null for the class schedule. */
  status: StatusFilter | null;
  to: string;
  text: string;
}
export interface DashboardChecklistStep {
  key: 'timetable' | 'member' | 'dues' | 'staff';
  done: boolean;
  optional: boolean;
  text: string;
}
export interface DashboardState {
  gymId: string | null;
  dataReady: boolean;
  widgets: { adminKpis: boolean; needsAttention: boolean; expiringMemberships: boolean };
  welcome: string;
  subtitle: string;
  today: string;
  figures: DashboardFigure[];
  attention: {
    show: boolean;
    pendingApprovals: number;
    overdueMembers: number;
    dueTodayMembers: number;
    emptyClassesToday: number;
    overdueByCurrency: Array<{ currency: string; amount: number }>;
    overdueAmountLabel: string;
    rows: DashboardAttentionRow[];
  };
  checklist: {
    show: boolean;
    steps: DashboardChecklistStep[];
    completedCount: number;
    total: number;
    requiredComplete: boolean;
    progress: string;
  };
  upcoming: Array<{
    id: string;
    name: string;
    date: string;
    startTime: string;
    dayLabel: string;
    timeLabel: string;
    durationLabel: string;
  }>;
  expiring: Array<{
    profileId: string;
    name: string;
    expiresAtMs: number;
    dateLabel: string;
    status: string;
    statusLabel: string;
  }>;
}

/** One inbox entry as the drawer shows it (rendered in the current language). */
export interface InboxEntry {
  id: string;
  type: string;
  receivedAt: number;
  readAt: number | null;
  title: string;
  body: string;
  timeLabel: string;
}
export interface InboxGroup {
  id: 'today' | 'earlier';
  entries: InboxEntry[];
}
export interface InboxState {
  entries: InboxEntry[];
  unreadCount: number;
  shownUnreadCount: number;
  ownerId: string | null;
  badge: string | null;
  groups: { all: InboxGroup[]; unread: InboxGroup[] };
}
export interface InboxTarget {
  path: string;
  clientStatus: string | null;
}
export interface PrefSwitch {
  key: string;
  checked: boolean;
}
export interface PrefSwitches {
  email: PrefSwitch[];
  gym: PrefSwitch[];
  service: PrefSwitch[];
}
