// Gym creation for a signed-in user without a gym: name, URL slug (suggested
// from the name until edited), address, city, country and currency. The
// core checks the form and creates the gym; the route guard then opens the
// application.
import './auth.css';
import { useEffect, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { Button, Input } from '../kit';
import { useSignOut } from '../app/signOut';
import { currentLanguage, t } from '../state/i18n';
import { htmlAttrs } from './htmlAttrs';
import { CurrencyPicker } from './CurrencyPicker';
import { userMessage } from '../state/errors';
import { authState } from '../state/session';
import { callStore } from '../state/stores';

export function CreateGym() {
  const { route } = useLocation();
  const profile = authState.value?.profile ?? null;
  const [name, setName] = useState('');
  const [typedSlug, setTypedSlug] = useState('');
  const [slugEdited, setSlugEdited] = useState(false);
  const [suggested, setSuggested] = useState('');
  const [address, setAddress] = useState('');
  const [city, setCity] = useState('');
  const [country, setCountry] = useState('');
  const [currency, setCurrency] = useState('USD');
  const [nameError, setNameError] = useState<string | null>(null);
  const [slugError, setSlugError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const signOut = useSignOut();
  const slug = slugEdited ? typedSlug : suggested;

  useEffect(() => {
    const locales = navigator.languages?.length ? [...navigator.languages] : [navigator.language];
    callStore('gymStore', 'gymFormCurrencies', {
      locales,
      language: currentLanguage(),
    })
      .then((r) => {
        setCurrency(r.currency);
      })
      .catch((err) => console.error('[gym] currency list failed:', err));
  }, []);

  useEffect(() => {
    if (slugEdited) return;
    let live = true;
    callStore('gymStore', 'checkGymForm', { name, slug: '', slugEdited: false })
      .then((r) => live && setSuggested(r.slug))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [name, slugEdited]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setFormError(null);
    setNameError(null);
    setSlugError(null);
    const check = await callStore('gymStore', 'checkGymForm', { name, slug: typedSlug, slugEdited });
    if (!check.valid) {
      if (check.nameError) setNameError(t(check.nameError));
      if (check.slugError) setSlugError(t(check.slugError));
      return;
    }
    const orNull = (v: string) => (v.trim() === '' ? null : v.trim());
    setBusy(true);
    try {
      await callStore('gymStore', 'createGym', {
        input: {
          name: name.trim(),
          slug: check.slug === '' ? null : check.slug,
          address: orNull(address),
          city: orNull(city),
          country: orNull(country),
          currency,
        },
      });
      route('/');
    } catch (err) {
      setBusy(false);
      if ((err as { field?: string })?.field === 'slug') setSlugError(userMessage(err));
      else setFormError(userMessage(err));
    }
  };

  const welcome = profile?.fullName || profile?.email || '';
  return (
    <main class="auth-page" data-testid="create-gym">
      <div class="auth-card auth-card-wide">
        <img src="/icon.svg" alt="" class="auth-logo" width={64} height={64} />
        <h1>{t('gym.createTitle')}</h1>
        <p class="text-secondary">{t('gym.createSubtitle', { name: welcome })}</p>
        <form class="auth-form" onSubmit={submit} noValidate>
          {formError && (
            <div class="alert alert-danger" role="alert" data-testid="form-error">
              <span>{formError}</span>
            </div>
          )}
          <Input
            label={t('gym.name')}
            id="gym-name"
            {...htmlAttrs({ placeholder: t('gym.namePlaceholder') })}
            {...htmlAttrs({ required: true })}
            {...htmlAttrs({ maxLength: 100 })}
            value={name}
            error={nameError ?? undefined}
            onInput={(e) => {
              setName((e.currentTarget as HTMLInputElement).value);
              setNameError(null);
              if (!slugEdited) setSlugError(null);
            }}
          />
          <Input
            label={t('gym.slug')}
            id="gym-slug"
            {...htmlAttrs({ placeholder: 'my-gym' })}
            {...htmlAttrs({ maxLength: 60 })}
            value={slug}
            error={slugError ?? undefined}
            onInput={(e) => {
              setTypedSlug((e.currentTarget as HTMLInputElement).value);
              setSlugEdited(true);
              setSlugError(null);
            }}
          />
          <Input
            label={t('gym.address')}
            id="gym-address"
            {...htmlAttrs({ placeholder: t('gym.addressPlaceholder') })}
            value={address}
            onInput={(e) => setAddress((e.currentTarget as HTMLInputElement).value)}
          />
          <div class="row gap-3">
            <Input
              label={t('gym.city')}
              id="gym-city"
              value={city}
              onInput={(e) => setCity((e.currentTarget as HTMLInputElement).value)}
            />
            <Input
              label={t('gym.country')}
              id="gym-country"
              value={country}
              onInput={(e) => setCountry((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
          <div class="field">
            <span class="field-label">{t('gym.currency')}</span>
            <CurrencyPicker value={currency} onChange={setCurrency} disabled={busy} />
            <p class="field-hint text-secondary">{t('gym.currencyHint')}</p>
          </div>
          <Button type="submit" className="w-full" loading={busy} data-testid="create-gym-submit">
            {t('gym.createCta')}
          </Button>
        </form>
        <p class="text-secondary">{t('gym.notAnOwnerHint')}</p>
        <Button
          variant="ghost"
          className="w-full"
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
