// The profile section: the avatar, then the name, e-mail and phone, viewed or
// edited. A new e-mail goes to the account, which confirms it by mail.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ImageUp } from 'lucide-preact';
import { Button, Input, useIsOnline } from '../../kit';
import { t } from '../../state/i18n';
import { userMessage } from '../../state/errors';
import { authState, callStore } from '../../state/stores';
import type { Profile } from '../../state/types';
import { SettingsSection } from './SettingsSection';
import { failureField } from './errors';
import { fileToBase64 } from './files';

const AVATAR_TYPES = 'image/png,image/jpeg,image/webp';

function AvatarControl({ profile }: { profile: Profile }) {
  const online = useIsOnline();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chooser = useRef<HTMLInputElement>(null);
  const initial = ((profile.fullName ?? '').trim() || profile.email || '?').charAt(0).toUpperCase();

  const upload = async (file: File | undefined) => {
    if (chooser.current) chooser.current.value = '';
    if (!file || !profile.id) return;
    setBusy(true);
    setError(null);
    try {
      await callStore('authStore', 'uploadAvatar', { contentType: file.type, data: await fileToBase64(file) });
    } catch (err) {
      console.error('[settings] avatar upload failed:', err);
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await callStore('authStore', 'removeAvatar');
    } catch (err) {
      console.error('[settings] avatar remove failed:', err);
      setError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="settings-avatar" data-testid="avatar-control">
      {profile.avatarUrl ? (
        <img class="avatar-64" src={profile.avatarUrl} alt="" data-testid="avatar-image" />
      ) : (
        <span class="avatar-64" aria-hidden="true" data-testid="avatar-initial">
          {initial}
        </span>
      )}
      <div class="stack gap-2">
        <div>
          <div class="font-medium">{t('settings.avatar')}</div>
          <div class="text-sm text-secondary">{t('settings.avatarHint')}</div>
        </div>
        <div class="row gap-2">
          <input
            ref={chooser}
            type="file"
            class="sr-file"
            accept={AVATAR_TYPES}
            data-testid="avatar-file"
            onChange={(e) => void upload((e.currentTarget as HTMLInputElement).files?.[0])}
          />
          <Button
            variant="outline"
            size="sm"
            icon={<ImageUp size={16} aria-hidden="true" />}
            disabled={busy || !online}
            loading={busy}
            onClick={() => chooser.current?.click()}
          >
            {t('settings.uploadAvatar')}
          </Button>
          {profile.avatarUrl && (
            <Button variant="ghost" size="sm" disabled={busy || !online} onClick={remove} data-testid="avatar-remove">
              {t('settings.removeAvatar')}
            </Button>
          )}
        </div>
        {!online && <p class="settings-note">{t('offline.needsConnection')}</p>}
        {error && (
          <p class="settings-error" role="alert" data-testid="avatar-error">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}

export function ProfileSection() {
  const profile = authState.value?.profile ?? null;
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const [fullName, setFullName] = useState('');
  const [email, setEmail] = useState('');
  const [phone, setPhone] = useState('');
  const [emailError, setEmailError] = useState<string | undefined>(undefined);

  const fill = (p: Profile | null) => {
    setFullName(p?.fullName ?? '');
    setEmail(p?.email ?? '');
    setPhone(p?.phone ?? '');
  };
  // While not editing, the fields follow the profile.
  useEffect(() => {
    if (!editing) fill(profile);
  }, [profile, editing]);

  if (!profile) return null;

  const save = async (e?: Event) => {
    e?.preventDefault();
    setMessage(null);
    setEmailError(undefined);
    setSaving(true);
    try {
      const { emailChanged } = await callStore('authStore', 'saveProfile', { fullName, email, phone });
      setMessage({ text: t(emailChanged ? 'settings.emailConfirmation' : 'settings.profileUpdated'), error: false });
      setEditing(false);
    } catch (err) {
      console.error('[settings] profile update failed:', err);
      if (failureField(err) === 'email') setEmailError(userMessage(err));
      else setMessage({ text: userMessage(err), error: true });
    } finally {
      setSaving(false);
    }
  };
  const cancel = () => {
    fill(profile);
    setMessage(null);
    setEmailError(undefined);
    setEditing(false);
  };
  const messageLine = message && (
    <p class={message.error ? 'settings-error' : 'settings-message'} role="status" data-testid="profile-message">
      {message.text}
    </p>
  );

  return (
    <SettingsSection
      id="profile"
      title={t('settings.profile')}
      action={
        !editing && (
          <Button variant="outline" size="sm" onClick={() => setEditing(true)} data-testid="profile-edit">
            {t('settings.edit')}
          </Button>
        )
      }
    >
      <AvatarControl profile={profile} />
      {editing ? (
        <form class="stack gap-3" onSubmit={save} noValidate>
          <Input
            id="settings-full-name"
            label={t('settings.fullName')}
            value={fullName}
            onInput={(e) => setFullName((e.currentTarget as HTMLInputElement).value)}
          />
          <Input
            id="settings-email"
            type="email"
            label={t('settings.email')}
            value={email}
            error={emailError}
            onInput={(e) => {
              setEmail((e.currentTarget as HTMLInputElement).value);
              setEmailError(undefined);
            }}
          />
          <Input
            id="settings-phone"
            type="tel"
            label={t('settings.phone')}
            value={phone}
            {...({ placeholder: t('settings.phonePlaceholder') } as object)}
            onInput={(e) => setPhone((e.currentTarget as HTMLInputElement).value)}
          />
          {messageLine}
          <div class="row gap-2">
            <Button type="submit" loading={saving} data-testid="profile-save">
              {saving ? t('settings.saving') : t('settings.save')}
            </Button>
            <Button variant="ghost" disabled={saving} onClick={cancel}>
              {t('settings.cancel')}
            </Button>
          </div>
        </form>
      ) : (
        <>
          <dl class="settings-pairs" data-testid="profile-view">
            <dt>{t('settings.fullName')}</dt>
            <dd data-testid="profile-full-name">{profile.fullName?.trim() || t('settings.noName')}</dd>
            <dt>{t('settings.email')}</dt>
            <dd>{profile.email}</dd>
            <dt>{t('settings.phone')}</dt>
            <dd>{profile.phone || '—'}</dd>
          </dl>
          {messageLine}
        </>
      )}
    </SettingsSection>
  );
}
