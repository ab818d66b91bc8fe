// The session and the active gym as the core publishes them.
import { storeSignal } from './stores';
import type { AuthState, GymState } from './types';

export const authState = storeSignal<AuthState>('authStore');
export const gymState = storeSignal<GymState>('gymStore');
