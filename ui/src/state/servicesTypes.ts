// The services store as the page sees it: its published state (the local rows
// of the clinical tables, camelCase fields, instants in milliseconds, and the
// people they refer to) and the answers of the agenda's read commands.

export interface GymServiceRecord {
  id: string;
  gymId?: string;
  name?: string;
  description?: string | null;
  kind?: 'individual' | 'group';
  durationMin?: number;
  price?: number;
  currency?: string;
  capacity?: number;
  color?: string | null;
  active?: boolean;
  createdAt?: number;
}
export interface ServiceAssignmentRecord {
  id: string;
  serviceId?: string;
  practitionerId?: string;
}
export interface AvailabilityRecord {
  id: string;
  practitionerId?: string;
  weekday?: number;
  startTime?: string;
  endTime?: string;
}
export interface TimeOffRecord {
  id: string;
  practitionerId?: string;
  startsAt?: number;
  endsAt?: number;
  reason?: string | null;
}
export interface SnapshotStaff {
  profileId: string;
  role: string;
  status: string;
}
export interface SnapshotPerson {
  id: string;
  fullName: string | null;
  email: string | null;
  phone: string | null;
}
export interface ServicesSnapshot {
  timezone: string;
  currency: string;
  practitionersCanCollect: boolean;
  services: GymServiceRecord[];
  assignments: ServiceAssignmentRecord[];
  availability: AvailabilityRecord[];
  timeOff: TimeOffRecord[];
  patients: Array<Record<string, unknown> & { id: string }>;
  appointments: Array<Record<string, unknown> & { id: string }>;
  attendees: Array<Record<string, unknown> & { id: string }>;
  packs: Array<Record<string, unknown> & { id: string }>;
  staff: SnapshotStaff[];
  members: SnapshotPerson[];
  profiles: SnapshotPerson[];
  incomeCategories: Array<{ id: string; name: string; isDefault: boolean }>;
}
export interface ServiceRejection {
  id: string;
  fn: string;
  code: string | null;
  /** The translation key of the reason. */
  messageKey: string;
}

export interface ServicesState {
  gymId: string | null;
  viewer: { role: string; userId: string } | null;
  snapshot: ServicesSnapshot | null;
  loading: boolean;
  error: string | null;
  rejections: ServiceRejection[];
  patientNotes: Record<string, unknown[]>;
  patientConsents: Record<string, unknown[]>;
  noteProfileNames: Record<string, string>;
}
export interface ServiceValues {
  id?: string | null;
  name: string;
  description: string | null;
  kind: 'individual' | 'group';
  durationMin: number;
  price: number | null;
  capacity: number;
  color: string | null;
}

export type PaymentState = 'cancelled' | 'paid' | 'covered_by_pack' | 'pack_available' | 'unpaid';

export interface AgendaItem {
  id: string;
  practitionerId: string;
  practitionerName: string;
  serviceName: string | null;
  color: string | null;
  time: string;
  timeRange: string;
  names: string | null;
  seats: { taken: number; capacity: number } | null;
  payment: PaymentState | null;
}
export interface AgendaBlock extends AgendaItem {
  topPct: number;
  heightPct: number;
  lane: number;
  lanes: number;
}
export interface AgendaDay {
  key: string;
  label: string;
  isToday: boolean;
}
export interface AgendaView {
  zone: string;
  today: string;
  anchor: string;
  /** The anchor one day (day view) or seven days (week view) earlier / later. */
  previousAnchor: string;
  nextAnchor: string;
  view: 'day' | 'week';
  isAdmin: boolean;
  practitionerId: string | null;
  practitioners: Array<{ id: string; name: string; pending: boolean }>;
  heading: string;
  days: AgendaDay[];
  count: number;
  day: {
    hours: string[];
    showHeaders: boolean;
    columns: Array<{ id: string; name: string; blocks: AgendaBlock[] }>;
  } | null;
  week: Array<AgendaDay & { items: AgendaItem[] }> | null;
}

export interface BookingOptions {
  zone: string;
  services: Array<{ id: string; name: string; kind: string; durationMin: number }>;
  serviceId: string | null;
  group: boolean;
  canChoosePractitioner: boolean;
  canPickMember: boolean;
  practitioners: Array<{ id: string; name: string }>;
  practitionerId: string | null;
  slots: Array<{ startsAt: number; label: string }>;
  customStart: number | null;
}

export type PatientRef =
  | { kind: 'existing'; patientId: string }
  | { kind: 'member'; profileId: string }
  | { kind: 'external'; fullName: string; phone: string };

export interface PatientOption {
  id: string;
  name: string;
  detail: string | null;
}

export interface AppointmentDetail {
  found: boolean;
  id: string;
  title: string | null;
  dayLabel: string;
  timeRange: string;
  practitionerName: string;
  location: string | null;
  priceText: string | null;
  price: number;
  currency: string;
  status: string;
  cancelled: boolean;
  group: boolean;
  seats: { taken: number; capacity: number } | null;
  freeSeats: number;
  mayAct: boolean;
  open: boolean;
  canCancel: boolean;
  canAddAttendee: boolean;
  canPickMember: boolean;
  attendees: Array<{
    id: string;
    patientName: string;
    status: string;
    payment: PaymentState;
    actions: Array<'attend' | 'no_show' | 'cancel' | 'undo'>;
    canPay: boolean;
  }>;
}

export interface ServicePaymentForm {
  today: string;
  amountLocked: boolean;
  categoryEditable: boolean;
  minDate: string | null;
  maxDate: string | null;
  backdateDays: number;
  categories: Array<{ id: string; label: string }>;
  defaultCategoryId: string | null;
}

export interface ServicePaymentValues {
  amount: number;
  categoryId: string | null;
  paidOn: string;
}

export type Tone = 'success' | 'neutral' | 'warning';

export interface PatientRow {
  id: string;
  name: string;
  kind: 'member' | 'external';
  kindLabel: string;
  contact: string;
  packs: Array<{ id: string; text: string; tone: Tone }>;
  packsSort: number | null;
}

/** One of the staff who may deliver services. */
export interface ServicePractitioner {
  id: string;
  name: string;
  role: string;
  pending: boolean;
}

export interface CatalogueView {
  ready: boolean;
  /** Every service in display order with its summary line and its practitioners' names. */
  services?: Array<{ id: string; summary: string; practitioners: string[] }>;
  /** The staff who may deliver services: owners first, active before pending, then by name. */
  practitioners?: ServicePractitioner[];
  /** Monday first; 0 = Sunday. */
  weekdays?: Array<{ weekday: number; name: string }>;
  /** Time-off id -> "from → to · reason". */
  timeOff?: Record<string, string>;
}

export interface PackSaleCheck {
  /** field -> message key; empty when the form is valid. */
  errors: Record<string, string>;
  sessionsTotal: number | null;
  price: number | null;
}

export interface PatientsView {
  ready: boolean;
  hasPatients?: boolean;
  rows?: PatientRow[];
}

export interface PatientPackView {
  id: string;
  title: string;
  priceLine: string;
  status: 'active' | 'exhausted' | 'expired';
  statusText: string;
  statusTone: Tone;
  paid: boolean;
  paidText: string;
  paidTone: Tone;
  canRegisterPayment: boolean;
  price: number;
  currency: string;
  subject: string;
}

export interface PatientSessionView {
  appointmentId: string;
  title: string;
  timeLine: string;
  payment: string;
  paymentText: string;
}

export interface PatientDetail {
  found: boolean;
  id?: string;
  name?: string;
  kind?: 'member' | 'external';
  kindLabel?: string;
  contact?: string;
  receptionNotes?: string | null;
  canEdit?: boolean;
  stored?: { fullName: string; phone: string; email: string; notes: string };
  canSellPack?: boolean;
  categories?: Array<{ id: string; name: string; isDefault: boolean; label: string }>;
  packs?: PatientPackView[];
  sessions?: PatientSessionView[];
  consent?: {
    visible: boolean;
    mayManage: boolean;
    active: boolean;
    recordedLine?: string;
    referenceLine?: string | null;
  };
  notes?: {
    visible: boolean;
    loadable: boolean;
    mayWrite: boolean;
    hint: string;
    items: Array<{ id: string; meta: string; body: string; own: boolean }>;
  };
}

export interface PatientFieldsInput {
  fullName: string;
  phone: string;
  email: string | null;
  notes?: string | null;
}
