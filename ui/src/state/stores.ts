// The core stores as the page sees them: one registry that names, per store,
// its published snapshot and its commands with their argument records and
// results. `storeSignal` follows a store's "store://<name>" snapshot and
// `callStore` sends "plugin:<store>|<operation>", both type-checked against
// the registry, so a screen reads signals and sends intents and never spells
// a shape of its own.
import { signal, type Signal } from '@preact/signals';
import { invoke, subscribeStore } from '../bridge';
import type {
  AuthState,
  BuilderCheck,
  BuilderDraft,
  BulkResult,
  ExerciseForm,
  Routine,
  RoutineInput,
  RoutineState,
  RoutineTree,
  ClassInstance,
  ClassState,
  ClassValues,
  InstanceScopeValues,
  StaffState,
  ClientState,
  DuesPlanValues,
  CsvFile,
  DashboardState,
  FinanceCategoryRecord,
  FinanceState,
  Gym,
  GymFormCheck,
  AuthFormCheck,
  GymInput,
  GymState,
  InboxState,
  InboxTarget,
  PrefSwitches,
  InviteResult,
  InviteRole,
  InviteState,
  InviteCode,
  LedgerFilter,
  MemberDetail,
  MemberPayment,
  PaymentValues,
  Profile,
  RegisteredPayment,
  StatusFilter,
  SyncState,
  Theme,
  Transaction,
  TransactionValues,
  UiState,
  UndoHandle,
} from './types';
import type {
  AgendaView,
  AppointmentDetail,
  BookingOptions,
  PatientOption,
  PatientRef,
  ServicePaymentForm,
  ServicePaymentValues,
  ServicesState,
  ServiceValues,
  PatientDetail,
  PatientFieldsInput,
  PatientsView,
  CatalogueView,
  PackSaleCheck,
} from './servicesTypes';

/** A command's argument record and result. */
interface Op<Args, Result> {
  args: Args;
  result: Result;
}
/** A command that takes no arguments. */
type NoArgs = Record<string, never>;
type GymRef = { gymId: string };
type MemberRef = { gymId: string; profileId: string };

export interface StoreRegistry {
  authStore: {
    state: AuthState;
    commands: {
      initialize: Op<NoArgs, AuthState>;
      signIn: Op<{ email: string; password: string }, null>;
      signUp: Op<{ email: string; password: string; role: string; fullName: string }, null>;
      checkAuthForm: Op<
        { mode: 'signIn' | 'signUp'; fullName?: string; email: string; password: string },
        AuthFormCheck
      >;
      signOutCheck: Op<NoArgs, { count: number | null; needsConfirmation: boolean }>;
      signOut: Op<{ confirmed: boolean }, { signedOut: boolean; count?: number | null }>;
      loadProfile: Op<NoArgs, Profile | null>;
      updateProfile: Op<{ patch: Record<string, unknown> }, Profile | null>;
      saveProfile: Op<{ fullName: string; email: string; phone: string }, { emailChanged: boolean }>;
      uploadAvatar: Op<{ contentType: string; data: string }, Profile | null>;
      removeAvatar: Op<NoArgs, Profile | null>;
      changePassword: Op<{ currentPassword: string; newPassword: string; confirmPassword: string }, null>;
      deleteAccount: Op<{ confirmation: string }, null>;
      requestPasswordReset: Op<{ email: string }, { email: string }>;
      signInWithProvider: Op<{ provider: string }, { kind: string }>;
      cancelProviderSignIn: Op<NoArgs, null>;
    };
  };
  gymStore: {
    state: GymState;
    commands: {
      loadMyGym: Op<NoArgs, GymState>;
      acceptPendingInvite: Op<NoArgs, GymState>;
      createGym: Op<{ input: GymInput }, Gym | null>;
      transferOwnership: Op<{ newOwnerProfileId: string }, null>;
      setGymLogo: Op<{ url: string | null }, null>;
      uploadGymLogo: Op<{ contentType: string; inputBytes: number; png: string }, null>;
      removeGymLogo: Op<NoArgs, null>;
      logoSize: Op<{ width: number; height: number }, { width: number; height: number }>;
      setGymTimezone: Op<{ zone: string }, null>;
      setGymCurrency: Op<{ code: string }, null>;
      setPractitionersCanCollectPayments: Op<{ flag: boolean }, null>;
      refreshGymCurrency: Op<NoArgs, null>;
      checkGymForm: Op<{ name: string; slug: string; slugEdited: boolean }, GymFormCheck>;
      gymFormCurrencies: Op<
        { locales: string[]; language: string },
        { currency: string; currencies: Array<{ code: string; name: string }> }
      >;
      clearGymContext: Op<NoArgs, null>;
    };
  };
  uiStore: {
    state: UiState;
    commands: {
      setLanguage: Op<{ language: string }, UiState>;
      setTheme: Op<{ theme: Theme }, UiState>;
      setDarkMode: Op<{ darkMode: boolean }, UiState>;
      toggleDarkMode: Op<NoArgs, UiState>;
      setSidebarCollapsed: Op<{ collapsed: boolean }, UiState>;
      toggleSidebar: Op<NoArgs, UiState>;
      setSystemDark: Op<{ dark: boolean }, UiState>;
    };
  };
  syncStore: {
    state: SyncState;
    commands: {
      retryFailures: Op<NoArgs, null>;
      discardFailure: Op<{ table: string; rowId: string }, null>;
      syncNow: Op<NoArgs, { outcome: 'synced' }>;
      dismissResyncNotice: Op<NoArgs, null>;
      refreshDeadLetters: Op<NoArgs, null>;
      refreshUnsyncedCount: Op<NoArgs, null>;
      signOutUnsyncedCount: Op<NoArgs, number | null>;
      getState: Op<NoArgs, SyncState>;
    };
  };
  clientStore: {
    state: ClientState;
    commands: {
      setFilter: Op<{ search?: string; status?: StatusFilter }, null>;
      loadClients: Op<GymRef, null>;
      approveClient: Op<GymRef & { membershipId: string }, null>;
      rejectClient: Op<GymRef & { membershipId: string }, null>;
      /** The dialog's fields as typed; a blank `maxUses` is unlimited. */
      generateInviteCode: Op<GymRef & { daysValid: string | number; maxUses: string | number | null }, InviteCode>;
      saveDuesPlan: Op<
        MemberRef & { values: DuesPlanValues; firstPayment?: { categoryId: string } },
        { firstPayment: 'none' | 'queued' | 'failed' }
      >;
      setDuesPaused: Op<MemberRef & { paused: boolean }, null>;
      removeDuesPlan: Op<MemberRef, null>;
      registerDuesPayment: Op<MemberRef & { payment: PaymentValues }, RegisteredPayment>;
      /** One member, their dues card texts and active routine. */
      memberDetail: Op<MemberRef, MemberDetail>;
      /** The shown roster as CSV. */
      exportCsv: Op<NoArgs, CsvFile>;
      reset: Op<NoArgs, null>;
    };
  };
  classStore: {
    state: ClassState;
    commands: {
      loadTemplates: Op<GymRef, null>;
      /** `date`: any "YYYY-MM-DD" day of the wanted week. */
      loadInstancesForWeek: Op<GymRef & { date: string }, null>;
      ensureWeekInstances: Op<GymRef & { date: string }, null>;
      loadBookingsForInstance: Op<{ instanceId: string }, null>;
      listMemberBookings: Op<
        MemberRef & { limit?: number },
        Array<{ booking: ClassState['bookingsByInstance'][string][number]; instance: ClassInstance; whenLabel: string }>
      >;
      createTemplate: Op<GymRef & { input: ClassValues }, null>;
      updateTemplate: Op<{ templateId: string; patch: Partial<ClassValues> }, null>;
      cancelSeries: Op<{ templateId: string; fromIso: string }, null>;
      deleteTemplate: Op<{ templateId: string }, UndoHandle>;
      undo: Op<{ undoToken: string }, boolean>;
      createAdHocInstance: Op<
        GymRef & { input: Omit<ClassValues, 'dayOfWeek'> & { templateId: null; date: string; status: string } },
        string
      >;
      updateInstance: Op<
        {
          instanceId: string;
          patch: Partial<Pick<ClassInstance, 'instructorId' | 'instructorName' | 'location' | 'notes' | 'status'>>;
        },
        null
      >;
      cancelInstance: Op<{ instanceId: string }, null>;
      markAttendance: Op<{ bookingId: string; status: 'attended' | 'no_show' }, null>;
      oneOffDate: Op<{ weekStartIso: string; dayOfWeek: number }, { ok: boolean; date?: string; reason?: string }>;
      shiftWeek: Op<{ date: string; weeks: number }, string>;
      needsSeriesScope: Op<{ instanceId: string; next: InstanceScopeValues }, boolean>;
      saveInstance: Op<
        { instanceId: string; next: InstanceScopeValues; notes: string | null; scope: 'this' | 'all' },
        null
      >;
      createSeries: Op<GymRef & { input: ClassValues; weekDate: string }, { materialized: boolean }>;
      createOneOff: Op<GymRef & { input: ClassValues; weekStartIso: string }, string>;
      reset: Op<NoArgs, null>;
    };
  };
  financeStore: {
    state: FinanceState;
    commands: {
      /** `date`: milliseconds or a "YYYY-MM-DD" day of the wanted month. */
      setCurrentMonth: Op<{ date: string | number }, null>;
      loadCategories: Op<GymRef, null>;
      loadTransactions: Op<GymRef & { month?: string | number }, null>;
      listClientTransactions: Op<GymRef & { clientId: string; limit?: number }, MemberPayment[]>;
      recordTransaction: Op<GymRef & { values: TransactionValues }, Transaction | null>;
      updateTransaction: Op<{ id: string; patch: Partial<TransactionValues> }, null>;
      deleteTransaction: Op<{ id: string }, UndoHandle>;
      undo: Op<{ undoToken: string }, boolean>;
      createCategory: Op<GymRef & { name: string; type: 'income' | 'expense' }, FinanceCategoryRecord>;
      renameCategory: Op<{ id: string; name: string }, null>;
      archiveCategory: Op<{ id: string }, null>;
      restoreCategory: Op<{ id: string }, null>;
      moveCategory: Op<{ id: string; direction: 'up' | 'down' }, null>;
      setLedgerFilter: Op<Partial<LedgerFilter>, null>;
      /** The shown ledger rows as CSV. */
      exportCsv: Op<NoArgs, CsvFile>;
      /** The currency list of the picker, in the interface language. */
      currencyOptions: Op<{ query?: string; current?: string }, Array<{ code: string; name: string }>>;
      reset: Op<NoArgs, null>;
    };
  };
  routineStore: {
    state: RoutineState;
    commands: {
      loadForGym: Op<GymRef, null>;
      loadRoutineDetail: Op<{ routineId: string }, RoutineTree>;
      createRoutine: Op<{ input: RoutineInput }, Routine>;
      updateRoutine: Op<{ routineId: string; input: Partial<RoutineInput> }, null>;
      deleteRoutine: Op<{ routineId: string }, UndoHandle>;
      undo: Op<{ undoToken: string }, boolean>;
      assignTemplateToClients: Op<{ templateId: string; memberIds: string[] }, BulkResult[]>;
      assignTemplateToClient: Op<{ templateId: string; memberId: string }, Routine>;
      setActive: Op<{ routineId: string; value: boolean }, null>;
      newExerciseForm: Op<NoArgs, ExerciseForm>;
      checkBuilder: Op<{ draft: BuilderDraft }, BuilderCheck>;
      summarizeAssignment: Op<
        { results: BulkResult[]; names: Record<string, string> },
        { kind: 'all' | 'none' | 'partial'; succeeded: string[]; retryIds: string[]; message: string | null }
      >;
      reset: Op<NoArgs, null>;
    };
  };
  staffStore: {
    state: StaffState;
    commands: {
      loadStaff: Op<GymRef, null>;
      cancelInvite: Op<MemberRef & { role: string }, null>;
      removeStaff: Op<{ membershipId: string }, null>;
      reset: Op<NoArgs, null>;
    };
  };
  servicesStore: {
    state: ServicesState;
    commands: {
      load: Op<{ gymId: string; viewer: { role: string; userId: string } }, null>;
      reload: Op<NoArgs, null>;
      saveService: Op<ServiceValues, string>;
      /** Every field error of the service form, field -> message key; empty when valid. */
      checkService: Op<ServiceValues, Record<string, string>>;
      setServiceActive: Op<{ serviceId: string; active: boolean }, null>;
      assignPractitioner: Op<{ serviceId: string; practitionerId: string }, null>;
      unassignPractitioner: Op<{ assignmentId: string }, null>;
      addAvailability: Op<{ practitionerId: string; weekday: number; startTime: string; endTime: string }, null>;
      removeAvailability: Op<{ windowId: string }, null>;
      /** `from`, `to`: the form's "YYYY-MM-DDTHH:MM" texts, read in the gym's zone. */
      addTimeOffLocal: Op<{ practitionerId: string; from: string; to: string; reason: string }, null>;
      removeTimeOff: Op<{ timeOffId: string }, null>;
      timeZoneOptions: Op<{ current: string }, string[]>;
      /** Saves the gym's zone; an unknown zone is refused as an invalid "timezone". */
      setTimezone: Op<{ zone: string }, null>;
      /** The catalogue's and availability's texts, made in the current language and the gym's zone. */
      catalogueView: Op<NoArgs, CatalogueView>;
      /** The price a pack of the typed sessions of the service suggests; empty when none. */
      packPriceHint: Op<{ serviceId: string; sessions: string }, string>;
      /** The sell-pack form's texts read and checked field by field. */
      checkPackSale: Op<
        { sessions: string; price: string; expiresOn: string | null; collect: boolean; categoryId: string | null },
        PackSaleCheck
      >;
      dismissRejection: Op<{ id: string }, null>;
      agendaView: Op<{ view: 'day' | 'week'; anchor: string | null; practitionerId: string | null }, AgendaView | null>;
      bookingOptions: Op<
        { serviceId: string | null; practitionerId: string | null; date: string; time: string | null },
        BookingOptions | null
      >;
      patientOptions: Op<{ tab: 'existing' | 'member'; search: string }, PatientOption[]>;
      appointmentDetail: Op<{ appointmentId: string }, AppointmentDetail>;
      paymentForm: Op<NoArgs, ServicePaymentForm | null>;
      /** A typed amount (digits, points, commas); null when it is not one. */
      parseAmount: Op<{ text: string }, number | null>;
      createAppointment: Op<
        {
          serviceId: string;
          practitionerId: string;
          startsAt: number;
          patient: PatientRef | null;
          location: string | null;
        },
        string
      >;
      addAttendee: Op<{ appointmentId: string; patient: PatientRef }, null>;
      cancelAttendance: Op<{ attendeeId: string }, null>;
      cancelAppointment: Op<{ appointmentId: string }, null>;
      markAttendance: Op<{ attendeeId: string; status: 'attended' | 'no_show' | 'booked' }, null>;
      registerSessionPayment: Op<{ attendeeId: string; values: ServicePaymentValues }, null>;
      patientsView: Op<{ query: string }, PatientsView>;
      patientDetail: Op<{ patientId: string }, PatientDetail>;
      createExternalPatient: Op<PatientFieldsInput, string>;
      updatePatient: Op<PatientFieldsInput & { patientId: string }, null>;
      validatePatientEdit: Op<
        { fullName: string; phone: string; storedFullName: string; storedPhone: string },
        Record<string, string>
      >;
      loadPatientNotes: Op<{ patientId: string }, null>;
      loadPatientConsents: Op<{ patientId: string }, null>;
      recordPatientConsent: Op<{ patientId: string; reference: string }, null>;
      revokePatientConsent: Op<{ patientId: string }, null>;
      addPatientNote: Op<{ patientId: string; body: string }, null>;
      updatePatientNote: Op<{ noteId: string; body: string }, null>;
      deletePatientNote: Op<{ noteId: string }, null>;
      sellPack: Op<
        {
          patientId: string;
          serviceId: string | null;
          sessionsTotal: number;
          price: number;
          expiresOn: string | null;
          collect?: { categoryId: string; paidOn: string };
        },
        string
      >;
      registerPackPayment: Op<
        { packId: string; values: { amount: number; categoryId: string | null; paidOn: string } },
        null
      >;
    };
  };
  dashboardStore: {
    state: DashboardState;
    commands: {
      /** The page opened or the gym changed: loads every source and the checklist. */
      open: Op<GymRef, DashboardState>;
      /** The page left: sync cycles stop reloading its sources. */
      close: Op<NoArgs, null>;
      dismissChecklist: Op<GymRef, null>;
      snapshot: Op<NoArgs, DashboardState>;
    };
  };
  inboxStore: {
    state: InboxState;
    commands: {
      load: Op<{ userId: string }, null>;
      markRead: Op<{ userId: string; id: string }, null>;
      markAllRead: Op<{ userId: string }, null>;
      open: Op<{ userId: string; id: string }, InboxTarget | null>;
      refresh: Op<NoArgs, null>;
      prefSwitches: Op<{ prefs: Record<string, unknown>; role: string | null }, PrefSwitches>;
      togglePref: Op<{ prefs: Record<string, unknown>; key: string }, Record<string, unknown>>;
    };
  };
  inviteStore: {
    state: InviteState;
    commands: {
      loadInvites: Op<GymRef, null>;
      createInvite: Op<GymRef & { email: string; role: InviteRole }, InviteResult>;
      cancelInvite: Op<GymRef & { inviteId: string }, null>;
      reset: Op<NoArgs, null>;
    };
  };
}

export type StoreName = keyof StoreRegistry;
export type Snapshot<S extends StoreName> = StoreRegistry[S]['state'];
export type Operation<S extends StoreName> = keyof StoreRegistry[S]['commands'] & string;
type OpOf<S extends StoreName, O extends Operation<S>> = StoreRegistry[S]['commands'][O];
export type ArgsOf<S extends StoreName, O extends Operation<S>> = OpOf<S, O> extends Op<infer A, unknown> ? A : never;
export type ResultOf<S extends StoreName, O extends Operation<S>> = OpOf<S, O> extends Op<unknown, infer R> ? R : never;
/** The argument list of a command: none for a command without arguments. */
type ArgList<A> = [A] extends [NoArgs] ? [] : [args: A];

const signals = new Map<StoreName, Signal<unknown>>();

/**
 * Stores whose rows the core sends in a state of their own, "store://<event>"
 * {version, <key>: rows}, only when the rows change (a filter change sends the
 * small state alone). The signal holds the small state with the rows put back
 * under `key`, once its `rowsVersion` names the rows received.
 */
const rowStates: Partial<Record<StoreName, { event: string; key: string }>> = {
  clientStore: { event: 'clientRows', key: 'clients' },
};

const followFailed = (name: string) => (err: unknown) => console.error(`[gym-desktop] could not follow ${name}:`, err);

/** The store's latest snapshot (undefined until the core published one). */
export function storeSignal<S extends StoreName>(storeName: S): Signal<Snapshot<S> | undefined> {
  let s = signals.get(storeName);
  if (!s) {
    s = signal<unknown>(undefined);
    signals.set(storeName, s);
    const target = s;
    const rowState = rowStates[storeName];
    if (!rowState) {
      subscribeStore<Snapshot<S>>(storeName, (state) => {
        target.value = state;
      }).catch(followFailed(storeName));
    } else {
      let small: Record<string, unknown> | undefined;
      let rows: Record<string, unknown> | undefined;
      const join = () => {
        if (small && rows && small.rowsVersion === rows.version)
          target.value = { ...small, [rowState.key]: rows[rowState.key] };
      };
      subscribeStore<Record<string, unknown>>(rowState.event, (state) => {
        rows = state;
        join();
      }).catch(followFailed(rowState.event));
      subscribeStore<Record<string, unknown>>(storeName, (state) => {
        small = state;
        join();
      }).catch(followFailed(storeName));
    }
  }
  return s as Signal<Snapshot<S> | undefined>;
}

/** Sends an operation to a core store: "plugin:<store>|<operation>". */
export function callStore<S extends StoreName, O extends Operation<S>>(
  storeName: S,
  operation: O,
  ...args: ArgList<ArgsOf<S, O>>
): Promise<ResultOf<S, O>> {
  return invoke<ResultOf<S, O>>(`plugin:${storeName}|${operation}`, args[0] ?? {});
}

// The stores' snapshots, followed from the page's start.
export const authState = storeSignal('authStore');
export const gymState = storeSignal('gymStore');
export const uiState = storeSignal('uiStore');
export const syncState = storeSignal('syncStore');
export const clientState = storeSignal('clientStore');
export const financeState = storeSignal('financeStore');
export const routineState = storeSignal('routineStore');
export const classState = storeSignal('classStore');
export const staffState = storeSignal('staffStore');
export const inviteState = storeSignal('inviteStore');
export const servicesState = storeSignal('servicesStore');
export const dashboardState = storeSignal('dashboardStore');
export const inboxState = storeSignal('inboxStore');
