// The services store as the page sees it: the snapshot (records as the core
// publishes them) and the views the core computes for the patients screen.

export interface ServiceRejection {
  id: string;
  fn: string;
  code: string | null;
}

export interface ServicesState {
  gymId: string | null;
  viewer: { role: string; userId: string } | null;
  snapshot: { timezone: string; currency: string; patients: unknown[]; incomeCategories: unknown[] } | null;
  loading: boolean;
  error: string | null;
  rejections: ServiceRejection[];
  patientNotes: Record<string, unknown[]>;
  patientConsents: Record<string, unknown[]>;
  noteProfileNames: Record<string, string>;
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
