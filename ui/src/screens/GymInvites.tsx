// E-mail invitations: the form that invites one address in a role, and the
// list of open invitations with copy and cancel. The core checks the address,
// calls the backend, decides whether the mail went out and builds the links;
// these components render its answers.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, Copy, MailOpen, WifiOff, X } from 'lucide-preact';
import { Button, Card, ConfirmModal, Input, Select, useIsOnline, useToast } from '../kit';
import { callStore, inviteState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { GymInvite, InviteResult, InviteRole } from '../state/types';

const COPIED_MS = 1500;

function fieldOf(err: unknown): string {
  return err && typeof err === 'object' && 'field' in err ? String((err as { field?: unknown }).field ?? '') : '';
}

export function InviteByEmailForm({ gymId, roles }: { gymId: string; roles: InviteRole[] }) {
  const online = useIsOnline();
  const [email, setEmail] = useState('');
  const [role, setRole] = useState<InviteRole>(roles[0]);
  const [emailError, setEmailError] = useState<string | undefined>();
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<InviteResult | null>(null);
  const [copied, setCopied] = useState(false);
  const emailRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!result) emailRef.current?.focus();
  }, [result]);

  const send = async (e?: Event) => {
    e?.preventDefault();
    setBusy(true);
    setEmailError(undefined);
    setFormError(null);
    try {
      setResult(await callStore('inviteStore', 'createInvite', { gymId, email, role }));
      setEmail('');
    } catch (err) {
      if (fieldOf(err) === 'email') setEmailError(userMessage(err));
      else setFormError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const copy = async (url: string) => {
    try {
      await navigator.clipboard.writeText(url);
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      setFormError(t('gymInvites.errors.clipboardFailed'));
    }
  };

  if (result) {
    const sent = result.delivery === 'sent';
    return (
      <div class="stack gap-3" data-testid="invite-result">
        <div
          class={sent ? 'banner banner-success' : 'banner banner-warning'}
          role="status"
          data-testid="invite-delivery"
        >
          {t(sent ? 'gymInvites.sent' : 'gymInvites.notSent', { email: result.invite.email })}
        </div>
        {!sent && (
          <div class="stack gap-2">
            <span class="text-secondary text-sm">{t('gymInvites.link')}</span>
            <code class="font-mono break-all" data-testid="invite-link">
              {result.url}
            </code>
            <Button
              variant="outline"
              size="sm"
              icon={copied ? <Check size={14} /> : <Copy size={14} />}
              onClick={() => void copy(result.url)}
            >
              {t(copied ? 'gymInvites.copied' : 'gymInvites.copyLink')}
            </Button>
          </div>
        )}
        {formError && (
          <p class="field-error" role="alert">
            {formError}
          </p>
        )}
        <Button variant="outline" onClick={() => setResult(null)} data-testid="invite-another">
          {t('gymInvites.inviteAnother')}
        </Button>
      </div>
    );
  }

  const product = t(`gymInvites.product.${inviteState.value?.roleApps?.[role] ?? 'gym'}`);
  return (
    <form class="stack gap-3" onSubmit={(e) => void send(e)} noValidate data-testid="invite-form">
      <Input
        ref={emailRef}
        label={t('auth.email')}
        type="email"
        {...({ placeholder: t('auth.emailPlaceholder'), name: 'email' } as object)}
        value={email}
        error={emailError}
        onInput={(e) => {
          setEmail((e.target as HTMLInputElement).value);
          setEmailError(undefined);
        }}
      />
      {roles.length > 1 && (
        <Select
          label={t('gymInvites.roleLabel')}
          value={role}
          onChange={(e) => {
            const value = (e.target as HTMLSelectElement).value as InviteRole;
            if (roles.includes(value)) setRole(value);
          }}
          options={roles.map((r) => ({ value: r, label: t(`roles.${r}`) }))}
        />
      )}
      <div class="banner banner-info">
        <strong>{t('gymInvites.landsIn', { product })}</strong>
        <p class="text-sm">{t('gymInvites.landsInHint', { product })}</p>
      </div>
      {online ? (
        <p class="text-muted text-sm">{t('gymInvites.onlineOnly')}</p>
      ) : (
        <div class="banner banner-warning row gap-2" role="status">
          <WifiOff size={16} />
          <span>{t('gymInvites.offline')}</span>
        </div>
      )}
      {formError && (
        <p class="field-error" role="alert" data-testid="invite-form-error">
          {formError}
        </p>
      )}
      <Button
        type="submit"
        loading={busy}
        disabled={!online}
        title={online ? undefined : t('gymInvites.offline')}
        data-testid="invite-send"
      >
        {t('gymInvites.send')}
      </Button>
    </form>
  );
}

export function PendingInvitesPanel({ gymId, roles }: { gymId: string; roles: InviteRole[] }) {
  const state = inviteState.value;
  const online = useIsOnline();
  const toast = useToast();
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState<GymInvite | null>(null);
  const [busy, setBusy] = useState(false);

  if (state?.error) {
    return (
      <div class="banner banner-danger" role="alert">
        {state.error}
      </div>
    );
  }
  const invites = (state?.invites ?? []).filter((i) => roles.includes(i.role));
  if (!invites.length) return null;

  const copy = async (invite: GymInvite) => {
    try {
      await navigator.clipboard.writeText(invite.url);
      setCopiedId(invite.id);
      setTimeout(() => setCopiedId((id) => (id === invite.id ? null : id)), COPIED_MS);
    } catch {
      toast.error(t('gymInvites.errors.clipboardFailed'));
    }
  };

  const confirmCancel = async () => {
    if (!cancelling) return;
    setBusy(true);
    try {
      await callStore('inviteStore', 'cancelInvite', { gymId, inviteId: cancelling.id });
      toast.success(t('gymInvites.pending.canceled', { email: cancelling.email }));
      setCancelling(null);
    } catch (err) {
      toast.error(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card
      header={
        <div class="row gap-2">
          <MailOpen size={16} />
          <span>{t('gymInvites.pending.title')}</span>
        </div>
      }
    >
      <ul class="stack gap-2" data-testid="pending-invites">
        {invites.map((invite) => (
          <li key={invite.id} class="row between gap-2" data-testid="pending-invite">
            <div>
              <div>{invite.email}</div>
              <div class="text-secondary text-sm">
                {t(`roles.${invite.role}`)}
                {' · '}
                {invite.expired ? (
                  <span class="text-danger">{t('gymInvites.pending.expired')}</span>
                ) : (
                  t('gymInvites.pending.expires', { date: invite.expiresLabel })
                )}
              </div>
            </div>
            <div class="row gap-2">
              <Button
                size="sm"
                variant="ghost"
                disabled={invite.expired}
                icon={copiedId === invite.id ? <Check size={14} /> : <Copy size={14} />}
                onClick={() => void copy(invite)}
              >
                {t(copiedId === invite.id ? 'gymInvites.copied' : 'gymInvites.copyLink')}
              </Button>
              <Button
                size="sm"
                variant="dangerGhost"
                disabled={!online}
                title={online ? undefined : t('gymInvites.offline')}
                icon={<X size={14} />}
                onClick={() => setCancelling(invite)}
                data-testid="pending-invite-cancel"
              >
                {t('gymInvites.pending.cancel')}
              </Button>
            </div>
          </li>
        ))}
      </ul>
      <ConfirmModal
        isOpen={!!cancelling}
        title={t('gymInvites.pending.cancelConfirmTitle')}
        message={cancelling ? t('gymInvites.pending.cancelConfirmMessage', { email: cancelling.email }) : ''}
        confirmLabel={t('gymInvites.pending.cancel')}
        loading={busy}
        onConfirm={() => void confirmCancel()}
        onClose={() => setCancelling(null)}
      />
    </Card>
  );
}
