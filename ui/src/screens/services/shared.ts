// What every clinical-services screen shares: the hook that loads the
// services snapshot for the signed-in viewer and the core's catalogue texts
// (with the practitioner list).
import { useEffect, useState } from 'preact/hooks';
import { authState, callStore, gymState, servicesState, syncState, uiState } from '../../state/stores';
import type { CatalogueView } from '../../state/servicesTypes';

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
