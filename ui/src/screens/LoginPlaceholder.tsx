// Until the sign-in screen lands: the brand and the sign-in heading.
import { t } from '../state/i18n';

export function Login() {
  return (
    <main class="auth-page" data-testid="login">
      <div class="auth-card">
        <img src="/icon.svg" alt="" class="auth-logo" />
        <h1>{t('gym.brand')}</h1>
        <p class="text-secondary">{t('auth.login')}</p>
      </div>
    </main>
  );
}
