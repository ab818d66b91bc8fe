// Sign-in: the browser sign-in buttons, then e-mail and password, with the
// password-reset mail. The core accepts the session; the route guard then
// replaces this screen.
import './auth.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../bridge';
import { LanguageSelect } from '../app/LanguageSelect';
import { Button, Input, Spinner, useToast } from '../kit';
import { PasswordInput } from '../kit/PasswordInput';
import { t } from '../state/i18n';
import { htmlAttrs } from './htmlAttrs';
import { userMessage } from '../state/errors';
import { authState } from '../state/session';
import { callStore } from '../state/stores';

const PROVIDERS = ['apple', 'google'] as const;
type Provider = (typeof PROVIDERS)[number];

interface OAuthNotice {
  kind: 'provider-error' | 'code-rejected';
  error?: string;
  description?: string | null;
}

function ProviderMark({ provider }: { provider: Provider }) {
  if (provider === 'apple')
    return (
      <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true" fill="currentColor">
        <path d="M16.4 12.6c0-2.3 1.9-3.4 2-3.5-1.1-1.6-2.8-1.8-3.4-1.8-1.4-.1-2.8.9-3.5.9-.7 0-1.8-.8-3-.8-1.5 0-3 .9-3.8 2.3-1.6 2.8-.4 7 1.2 9.3.8 1.1 1.7 2.4 2.9 2.3 1.2 0 1.6-.7 3-.7s1.8.7 3 .7c1.3 0 2.1-1.1 2.8-2.3.9-1.3 1.3-2.6 1.3-2.6s-2.5-1-2.5-3.8zM14.1 5.8c.6-.8 1.1-1.8 1-2.9-.9 0-2.1.6-2.7 1.4-.6.7-1.1 1.8-1 2.8 1 .1 2.1-.5 2.7-1.3z" />
      </svg>
    );
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">
      <path
        fill="#4285F4"
        d="M22.6 12.2c0-.8-.1-1.5-.2-2.2H12v4.2h5.9c-.3 1.4-1 2.5-2.2 3.3v2.7h3.6c2.1-1.9 3.3-4.8 3.3-8z"
      />
      <path
        fill="#34A853"
        d="M12 23c3 0 5.5-1 7.3-2.7l-3.6-2.7c-1 .7-2.2 1.1-3.7 1.1-2.9 0-5.3-1.9-6.2-4.5H2.1v2.8C3.9 20.6 7.7 23 12 23z"
      />
      <path
        fill="#FBBC05"
        d="M5.8 14.2c-.2-.7-.4-1.4-.4-2.2s.1-1.5.4-2.2V7H2.1C1.4 8.5 1 10.2 1 12s.4 3.5 1.1 5l3.7-2.8z"
      />
      <path
        fill="#EA4335"
        d="M12 5.4c1.6 0 3.1.6 4.2 1.7l3.2-3.2C17.5 2.1 15 1 12 1 7.7 1 3.9 3.4 2.1 7l3.7 2.8c.9-2.6 3.3-4.4 6.2-4.4z"
      />
    </svg>
  );
}

function OAuthButtons() {
  const toast = useToast();
  const [pending, setPending] = useState<Provider | null>(null);
  const running = useRef(false);

  useEffect(() => {
    const stop = listen<OAuthNotice>('auth://oauth-notice', (e) => {
      const n = e.payload;
      if (n.kind === 'code-rejected') toast.error(t('auth.oauthCodeRejected'));
      else toast.error(n.description ? n.description : t('errors.generic'));
    });
    return () => {
      void stop.then((fn) => fn()).catch(() => {});
      // Leaving the screen ends a running flow.
      if (running.current) void callStore('authStore', 'cancelProviderSignIn').catch(() => {});
    };
  }, []);

  const start = async (provider: Provider) => {
    setPending(provider);
    running.current = true;
    try {
      const outcome = await callStore('authStore', 'signInWithProvider', { provider });
      if (outcome?.kind === 'timed-out') toast.error(t('auth.oauthTimedOut'));
    } catch (err) {
      toast.error(userMessage(err));
    } finally {
      // A newer press replaced this flow: its own end clears the mark.
      setPending((p) => (p === provider ? null : p));
      running.current = false;
    }
  };
  const cancel = () => void callStore('authStore', 'cancelProviderSignIn').catch(() => {});

  return (
    <div class="oauth-buttons">
      {PROVIDERS.map((p) => (
        <button
          key={p}
          type="button"
          class={`oauth-button oauth-${p}`}
          disabled={pending !== null}
          aria-busy={pending === p}
          data-testid={`oauth-${p}`}
          onClick={() => void start(p)}
        >
          {pending === p ? <Spinner size="sm" /> : <ProviderMark provider={p} />}
          <span>{t(p === 'apple' ? 'auth.continueWithApple' : 'auth.continueWithGoogle')}</span>
        </button>
      ))}
      {pending !== null && (
        <div class="oauth-waiting" data-testid="oauth-waiting">
          <span>{t('auth.oauthWaiting')}</span>
          <Button variant="ghost" size="sm" onClick={cancel}>
            {t('common.cancel')}
          </Button>
        </div>
      )}
    </div>
  );
}

export function Login() {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [emailError, setEmailError] = useState<string | null>(null);
  const [passwordError, setPasswordError] = useState<string | null>(null);
  const [resetNotice, setResetNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const sessionError = authState.value?.sessionError ?? null;

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setEmailError(null);
    setPasswordError(null);
    setResetNotice(null);
    setBusy(true);
    try {
      const check = await callStore('authStore', 'checkAuthForm', { mode: 'signIn', email, password });
      if (!check.valid) {
        setEmailError(check.emailError ? t(check.emailError) : null);
        setPasswordError(check.passwordError ? t(check.passwordError) : null);
        return;
      }
      await callStore('authStore', 'signIn', { email, password });
    } catch (err) {
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const forgot = async () => {
    setError(null);
    setEmailError(null);
    try {
      const answer = await callStore('authStore', 'requestPasswordReset', { email });
      setResetNotice(t('auth.resetPasswordEmailSent', { email: answer.email }));
    } catch (err) {
      const field = (err as { field?: string })?.field;
      if (field === 'email') setEmailError(userMessage(err));
      else setError(userMessage(err));
    }
  };

  const shownError = error ?? sessionError;
  return (
    <main class="auth-page" data-testid="login">
      <div class="auth-card">
        <img src="/icon.svg" alt="" class="auth-logo" width={64} height={64} />
        <h1>{t('gym.brand')}</h1>
        <p class="text-secondary">{t('auth.loginSubtitle')}</p>
        <OAuthButtons />
        <div class="auth-divider">
          <span>{t('auth.orContinueWithEmail')}</span>
        </div>
        <form class="auth-form" onSubmit={submit} noValidate>
          {shownError && (
            <div class="alert alert-danger" role="alert" data-testid="form-error">
              <span>{shownError}</span>
            </div>
          )}
          {resetNotice && (
            <div class="alert alert-info" role="status" aria-live="polite" data-testid="reset-notice">
              <span>{resetNotice}</span>
            </div>
          )}
          <Input
            label={t('auth.email')}
            id="login-email"
            type="email"
            {...htmlAttrs({ placeholder: t('auth.emailPlaceholder') })}
            {...htmlAttrs({ required: true })}
            value={email}
            error={emailError ?? undefined}
            onInput={(e) => {
              setEmail((e.currentTarget as HTMLInputElement).value);
              setEmailError(null);
            }}
          />
          <PasswordInput
            label={t('auth.password')}
            id="login-password"
            {...htmlAttrs({ placeholder: t('auth.passwordPlaceholder') })}
            {...htmlAttrs({ required: true })}
            value={password}
            error={passwordError ?? undefined}
            showPasswordLabel={t('auth.showPassword')}
            hidePasswordLabel={t('auth.hidePassword')}
            onInput={(e) => {
              setPassword((e.currentTarget as HTMLInputElement).value);
              setPasswordError(null);
            }}
          />
          <div class="row justify-end">
            <Button variant="ghost" size="sm" onClick={() => void forgot()}>
              {t('auth.forgotPassword')}
            </Button>
          </div>
          <Button type="submit" className="w-full" disabled={busy} data-testid="login-submit">
            {busy ? t('common.loading') : t('auth.login')}
          </Button>
        </form>
        <p class="text-secondary">
          {t('auth.dontHaveAccount')} <a href="/register">{t('auth.register')}</a>
        </p>
        <div class="auth-language">
          <LanguageSelect id="login-language" />
        </div>
      </div>
    </main>
  );
}
