// The signed-in viewer of the clinical screens: the active gym, the role there and the profile.
import { authState, gymState } from '../../state/stores';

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
