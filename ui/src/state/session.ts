// The session and the active gym as the core publishes them.
export { authState, gymState } from './stores';
