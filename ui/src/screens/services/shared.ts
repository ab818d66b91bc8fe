// What every clinical-services screen shares: the hook that loads the
// services snapshot for the signed-in viewer, the practitioner list and the
// time and date formatters in the gym's zone.
import { useEffect } from 'preact/hooks';
import { authState, callStore, gymState, servicesState, syncState } from '../../state/stores';
import { currentLanguage } from '../../state/i18n';
import type { ServicesSnapshot } from '../../state/servicesTypes';

const ADMIN_ROLES = ['owner', 'admin'];

/** Loads the snapshot on each visit, for each gym, role and user, and after every finished sync. */
export function useServicesSnapshot() {
  const gymId = gymState.value?.gym?.id ?? null;
  const role = gymState.value?.membership?.role ?? '';
  const userId = authState.value?.profile?.id ?? null;
  const lastSyncAt = syncState.value?.lastSyncAt ?? null;
  useEffect(() => {
    if (!gymId || !userId) return;
    callStore('servicesStore', 'load', { gymId, viewer: { role, userId } }).catch((err) =>
      console.error('[gym-desktop] services snapshot load failed:', err),
    );
  }, [gymId, role, userId, lastSyncAt]);
  const state = servicesState.value;
  return {
    state,
    lastSyncAt,
    snapshot: state?.snapshot ?? null,
    error: state?.error ?? null,
    gymId,
    userId,
    role,
    isAdmin: !!role && ADMIN_ROLES.includes(role),
    isPractitioner: role === 'practitioner',
  };
}

export interface ServicePractitioner {
  id: string;
  name: string;
  role: string;
  pending: boolean;
}

const PRACTITIONER_ROLES = ['owner', 'admin', 'practitioner'];

function personName(snapshot: ServicesSnapshot, profileId: string | undefined): string {
  const p = snapshot.profiles.find((x) => x.id === profileId);
  return (p?.fullName ?? '').trim() || p?.email || '—';
}

/** The staff who may deliver services: one entry per person, owners first, active before pending, then by name. */
export function servicePractitioners(snapshot: ServicesSnapshot): ServicePractitioner[] {
  const byId = new Map<string, ServicePractitioner>();
  for (const s of snapshot.staff) {
    if (!PRACTITIONER_ROLES.includes(s.role)) continue;
    const earlier = byId.get(s.profileId);
    if (earlier && earlier.role !== 'practitioner') continue;
    byId.set(s.profileId, {
      id: s.profileId,
      name: personName(snapshot, s.profileId),
      role: s.role,
      pending: s.status === 'pending',
    });
  }
  const collator = new Intl.Collator(localeTag());
  return [...byId.values()].sort(
    (a, b) =>
      PRACTITIONER_ROLES.indexOf(a.role) - PRACTITIONER_ROLES.indexOf(b.role) ||
      Number(a.pending) - Number(b.pending) ||
      collator.compare(a.name, b.name),
  );
}

export function practitionersForService(snapshot: ServicesSnapshot, serviceId: string): ServicePractitioner[] {
  const assigned = new Set(snapshot.assignments.filter((a) => a.serviceId === serviceId).map((a) => a.practitionerId));
  return servicePractitioners(snapshot).filter((p) => assigned.has(p.id));
}

/** The interface language as a locale: "en" -> "en-US", "it" -> "it-IT", else "es-ES". */
export function localeTag(language = currentLanguage()): string {
  return language === 'en' ? 'en-US' : language === 'it' ? 'it-IT' : 'es-ES';
}

export function formatTimeInZone(instant: number, zone: string, locale = localeTag()): string {
  return new Intl.DateTimeFormat(locale, {
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
    timeZone: zone,
  }).format(instant);
}

export function formatTimeRange(start: number, end: number, zone: string, locale = localeTag()): string {
  return `${formatTimeInZone(start, zone, locale)} – ${formatTimeInZone(end, zone, locale)}`;
}

/** A "YYYY-MM-DD" key read as a UTC calendar day. */
export function formatDayLabel(dateKey: string, locale = localeTag()): string {
  return new Intl.DateTimeFormat(locale, {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    timeZone: 'UTC',
  }).format(Date.parse(`${dateKey}T00:00:00Z`));
}

/** 0 = Sunday; 4 October 2026 is a Sunday. */
export function formatWeekdayName(weekday: number, locale = localeTag()): string {
  return new Intl.DateTimeFormat(locale, { weekday: 'long', timeZone: 'UTC' }).format(Date.UTC(2026, 9, 4 + weekday));
}

export function formatDateTimeInZone(instant: number, zone: string, locale = localeTag()): string {
  return new Intl.DateTimeFormat(locale, {
    dateStyle: 'medium',
    timeStyle: 'short',
    hourCycle: 'h23',
    timeZone: zone,
  }).format(instant);
}

/** The gym's day of an instant as a "YYYY-MM-DD" key. */
export function dateKeyInZone(instant: number, zone: string): string {
  return new Intl.DateTimeFormat('en-CA', { year: 'numeric', month: '2-digit', day: '2-digit', timeZone: zone }).format(
    instant,
  );
}

export function formatMoney(amount: number, currency: string, locale = localeTag()): string {
  try {
    return new Intl.NumberFormat(locale, { style: 'currency', currency }).format(amount);
  } catch {
    return String(amount);
  }
}

/** Trim; the first comma becomes a point; none for the empty text or a text that is not a number. */
export function parseServiceAmount(text: string): number | null {
  const s = text.trim().replace(',', '.');
  if (!s) return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}
