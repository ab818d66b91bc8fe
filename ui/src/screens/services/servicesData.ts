// Loading the services snapshot for the signed-in viewer: again whenever the
// gym, the viewer or the end of a sync cycle changes, so every finished cycle
// shows the backend's decisions.
import { useEffect } from 'preact/hooks';
import { authState, callStore, gymState, servicesState, syncState } from '../../state/stores';

export interface ServicesViewer {
  gymId: string;
  role: string;
  userId: string;
}

export function useServicesViewer(): ServicesViewer | null {
  const gymId = gymState.value?.gym?.id;
  const role = gymState.value?.membership?.role;
  const userId = authState.value?.profile?.id;
  if (!gymId || !role || !userId) return null;
  return { gymId, role, userId };
}

export function useServicesLoad(viewer: ServicesViewer | null) {
  const lastSyncAt = syncState.value?.lastSyncAt ?? null;
  useEffect(() => {
    if (!viewer) return;
    void callStore('servicesStore', 'load', {
      gymId: viewer.gymId,
      viewer: { role: viewer.role, userId: viewer.userId },
    }).catch(() => undefined);
  }, [viewer?.gymId, viewer?.role, viewer?.userId, lastSyncAt]);
  return servicesState.value;
}
