// What every clinical-services screen shares: the hook that loads the
// services snapshot for the signed-in viewer, the core's catalogue texts and
// the practitioner list.
import { useEffect, useState } from 'preact/hooks';
import { authState, callStore, gymState, servicesState, syncState, uiState } from '../../state/stores';
import { currentLanguage } from '../../state/i18n';
import type { CatalogueView, ServicesSnapshot } from '../../state/servicesTypes';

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

/** The core's texts for the catalogue and availability screens, asked again whenever the store or language changes. */
export function useCatalogueView(): CatalogueView | null {
  const state = servicesState.value;
  const language = uiState.value?.language;
  const [view, setView] = useState<CatalogueView | null>(null);
  useEffect(() => {
    if (!state?.snapshot) return;
    let live = true;
    callStore('servicesStore', 'catalogueView')
      .then((v) => live && setView(v))
      .catch((err) => console.error('[gym-desktop] catalogue view failed:', err));
    return () => {
      live = false;
    };
  }, [state, language]);
  return view?.ready ? view : null;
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
