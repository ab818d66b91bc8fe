// The services store as the page sees it: its published state and the
// answers of the agenda's read commands, which the core computes whole.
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
  snapshot: { timezone: string; currency: string } | null;
  loading: boolean;
  error: string | null;
  rejections: ServiceRejection[];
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
