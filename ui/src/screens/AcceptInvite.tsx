// The pending staff invitation of a user without a gym: accept it (online
// only) or sign out.
import './auth.css';
import { useState } from 'preact/hooks';
import { Button, useIsOnline } from '../kit';
import { useSignOut } from '../app/signOut';
import { userMessage } from '../state/errors';
import { t } from '../state/i18n';
import { authState, gymState } from '../state/session';
import { callStore } from '../state/stores';

export function AcceptInvite() {
  const profile = authState.value?.profile ?? null;
  const invite = gymState.value?.pendingInvite;
  const online = useIsOnline();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const signOut = useSignOut();

  const accept = async () => {
    if (!profile?.id) return;
    setError(null);
    setBusy(true);
    try {
      await callStore('gymStore', 'acceptPendingInvite');
    } catch (err) {
      setBusy(false);
      setError(userMessage(err));
    }
  };

  return (
    <main class="auth-page" data-testid="accept-invite">
      <div class="auth-card">
        <h1>{t('gym.inviteTitle')}</h1>
        <p>{t('gym.inviteBody', { role: invite ? t(`roles.${invite.role}`) : '' })}</p>
        {error && (
          <div class="alert alert-danger" role="alert" data-testid="invite-error">
            <span>{error}</span>
          </div>
        )}
        {!online && (
          <div class="alert alert-warning" role="status">
            <span>{t('gym.inviteOffline')}</span>
          </div>
        )}
        <Button
          className="w-full"
          loading={busy}
          disabled={!online || !invite}
          onClick={() => void accept()}
          data-testid="accept-invite-submit"
        >
          {t('gym.inviteAccept')}
        </Button>
        <Button
          variant="ghost"
          className="w-full"
          disabled={busy}
          loading={signOut.busy}
          onClick={() => void signOut.signOut()}
          data-testid="sign-out"
        >
          {t('auth.logout')}
        </Button>
      </div>
      {signOut.modal}
    </main>
  );
}
