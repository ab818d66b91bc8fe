// Registration: full name, e-mail, password (at least 8 characters) and the
// account role. A signed-in user whose profile has no role also lands here,
// and can sign out from it.
import './auth.css';
import { useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { Button, Input, Select } from '../kit';
import { PasswordInput } from '../kit/PasswordInput';
import { useSignOut } from '../app/signOut';
import { t } from '../state/i18n';
import { htmlAttrs } from './htmlAttrs';
import { userMessage } from '../state/errors';
import { authState } from '../state/session';
import { callStore } from '../state/stores';
import type { AuthFormCheck } from '../state/types';

export function Register() {
  const { route } = useLocation();
  const [fullName, setFullName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [role, setRole] = useState('trainer');
  const [error, setError] = useState<string | null>(null);
  const [fieldErrors, setFieldErrors] = useState<Partial<AuthFormCheck>>({});
  const [busy, setBusy] = useState(false);
  const signedIn = Boolean(authState.value?.isAuthenticated);
  const signOut = useSignOut();

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      const check = await callStore('authStore', 'checkAuthForm', { mode: 'signUp', fullName, email, password });
      setFieldErrors(check);
      if (!check.valid) return;
      await callStore('authStore', 'signUp', { email, password, role, fullName });
      route('/');
    } catch (err) {
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="auth-page" data-testid="register">
      <div class="auth-card">
        <img src="/icon.svg" alt="" class="auth-logo" width={64} height={64} />
        <h1>{t('gym.brand')}</h1>
        <p class="text-secondary">{t('auth.registerSubtitle')}</p>
        <form class="auth-form" onSubmit={submit} noValidate>
          {error && (
            <div class="alert alert-danger" role="alert" data-testid="form-error">
              <span>{error}</span>
            </div>
          )}
          <Input
            label={t('auth.fullName')}
            id="register-name"
            {...htmlAttrs({ required: true })}
            value={fullName}
            error={fieldErrors.fullNameError ? t(fieldErrors.fullNameError) : undefined}
            onInput={(e) => setFullName((e.currentTarget as HTMLInputElement).value)}
          />
          <Input
            label={t('auth.email')}
            id="register-email"
            type="email"
            {...htmlAttrs({ placeholder: t('auth.emailPlaceholder') })}
            {...htmlAttrs({ required: true })}
            value={email}
            error={fieldErrors.emailError ? t(fieldErrors.emailError) : undefined}
            onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)}
          />
          <PasswordInput
            label={t('auth.password')}
            id="register-password"
            {...htmlAttrs({ placeholder: t('auth.passwordPlaceholder') })}
            {...htmlAttrs({ required: true })}
            {...htmlAttrs({ minLength: 8 })}
            value={password}
            error={fieldErrors.passwordError ? t(fieldErrors.passwordError) : undefined}
            showPasswordLabel={t('auth.showPassword')}
            hidePasswordLabel={t('auth.hidePassword')}
            onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
          />
          <Select
            label={t('auth.selectRole')}
            id="register-role"
            value={role}
            options={[
              { value: 'trainer', label: t('auth.trainer') },
              { value: 'nutritionist', label: t('auth.nutritionist') },
            ]}
            onChange={(e) => setRole((e.currentTarget as HTMLSelectElement).value)}
          />
          <Button type="submit" className="w-full" disabled={busy} data-testid="register-submit">
            {busy ? t('common.loading') : t('auth.register')}
          </Button>
        </form>
        {signedIn ? (
          <Button
            variant="ghost"
            className="w-full"
            loading={signOut.busy}
            onClick={() => void signOut.signOut()}
            data-testid="sign-out"
          >
            {t('auth.logout')}
          </Button>
        ) : (
          <p class="text-secondary">
            {t('auth.alreadyHaveAccount')} <a href="/login">{t('auth.login')}</a>
          </p>
        )}
      </div>
      {signOut.modal}
    </main>
  );
}
