// Keeps the services store loaded for the active gym and the signed-in
// viewer, and loads it again after every finished sync cycle.
import { useEffect } from 'preact/hooks';
import { authState, callStore, gymState, servicesState, syncState } from '../../state/stores';

export function useServicesSnapshot() {
  const gymId = gymState.value?.gym?.id ?? null;
  const role = gymState.value?.membership?.role ?? '';
  const userId = authState.value?.profile?.id ?? null;
  const lastSyncAt = syncState.value?.lastSyncAt ?? null;
  useEffect(() => {
    if (!gymId || !userId) return;
    void callStore('servicesStore', 'load', { gymId, viewer: { role, userId } }).catch(() => undefined);
  }, [gymId, role, userId, lastSyncAt]);
  const state = servicesState.value;
  return { state, snapshot: state?.snapshot ?? null, role, userId, lastSyncAt };
}
