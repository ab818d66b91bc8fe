import { useState } from 'preact/hooks';
import { Button } from '../kit';
import { t } from '../state/i18n';
import { callStore } from '../state/stores';
import { useSignOut } from './signOut';

export function ProfileLoadFailedScreen() {
  const [busy, setBusy] = useState<'retry' | 'signOut' | null>(null);
  const retry = async () => {
    setBusy('retry');
    try {
      // The core loads the signed-in user's profile.
      await callStore('authStore', 'loadProfile');
    } catch (err) {
      console.error('[gym-desktop] retry loadProfile failed:', err);
    } finally {
      setBusy(null);
    }
  };
  const signOutFlow = useSignOut();
  const signOut = async () => {
    setBusy('signOut');
    try {
      await signOutFlow.signOut();
    } finally {
      setBusy(null);
    }
  };
  return (
    <main class="auth-page">
      <div class="auth-card" data-testid="profile-load-failed">
        <p>{t('errors.profile_load_failed.message')}</p>
        <div class="row gap-3 justify-center">
          <Button variant="outline" loading={busy === 'retry'} disabled={busy === 'signOut'} onClick={retry}>
            {t('errors.profile_load_failed.retry')}
          </Button>
          <Button loading={busy === 'signOut'} disabled={busy === 'retry'} onClick={signOut}>
            {t('errors.profile_load_failed.sign_out')}
          </Button>
        </div>
      </div>
      {signOutFlow.modal}
    </main>
  );
}
