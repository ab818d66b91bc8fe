// The services store's snapshot as the page sees it: the local rows of the
// clinical tables (camelCase fields, instants in milliseconds) and the people
// they refer to.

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
}
export interface ServicesState {
  gymId: string | null;
  viewer: { role: string; userId: string } | null;
  snapshot: ServicesSnapshot | null;
  loading: boolean;
  error: string | null;
  rejections: ServiceRejection[];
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
