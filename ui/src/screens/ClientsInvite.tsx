// The invite dialog: an e-mail invitation or a shared join code.
import { useState } from 'preact/hooks';
import { Check, Link, Mail } from 'lucide-preact';
import { Button, Input, Modal } from '../kit';
import { callStore } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { InviteCode } from '../state/types';
import { InviteByEmailForm } from './GymInvites';

export function InviteClientModal({ isOpen, onClose, gymId }: { isOpen: boolean; onClose: () => void; gymId: string }) {
  const [mode, setMode] = useState<'email' | 'code'>('email');
  const [days, setDays] = useState('7');
  const [maxUses, setMaxUses] = useState('1');
  const [errors, setErrors] = useState<Partial<Record<'daysValid' | 'maxUses', string>>>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [code, setCode] = useState<InviteCode | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState<'no' | 'yes' | 'failed'>('no');

  const close = () => {
    setMode('email');
    setDays('7');
    setMaxUses('1');
    setErrors({});
    setFormError(null);
    setCode(null);
    setCopied('no');
    onClose();
  };

  const generate = async () => {
    setBusy(true);
    setFormError(null);
    try {
      setCode(await callStore('clientStore', 'generateInviteCode', { gymId, daysValid: days, maxUses }));
    } catch (err) {
      const field = err && typeof err === 'object' && 'field' in err ? (err as { field?: string }).field : '';
      if (field === 'daysValid' || field === 'maxUses') setErrors({ [field]: userMessage(err) });
      else setFormError(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const copy = async () => {
    if (!code) return;
    try {
      await navigator.clipboard.writeText(code.code);
      setCopied('yes');
      setTimeout(() => setCopied('no'), 1500);
    } catch {
      setCopied('failed');
    }
  };

  const footer =
    mode === 'email' ? (
      <Button variant="outline" onClick={close}>
        {t('common.close')}
      </Button>
    ) : code ? (
      <Button onClick={close}>{t('common.done')}</Button>
    ) : (
      <>
        <Button variant="outline" onClick={close}>
          {t('common.cancel')}
        </Button>
        <Button loading={busy} onClick={generate}>
          {t('clients.invite.generate')}
        </Button>
      </>
    );

  return (
    <Modal isOpen={isOpen} onClose={close} title={t('clients.invite.title')} footer={footer}>
      <div class="stack gap-3">
        <div class="row gap-2" role="tablist">
          <Button
            variant={mode === 'email' ? 'primary' : 'outline'}
            size="sm"
            icon={<Mail size={14} />}
            onClick={() => setMode('email')}
          >
            {t('clients.invite.modeEmail')}
          </Button>
          <Button
            variant={mode === 'code' ? 'primary' : 'outline'}
            size="sm"
            icon={<Link size={14} />}
            onClick={() => setMode('code')}
          >
            {t('clients.invite.modeCode')}
          </Button>
        </div>
        {mode === 'email' && <InviteByEmailForm gymId={gymId} roles={['client']} />}
        {mode === 'code' && !code && (
          <>
            <div class="row gap-3">
              <Input
                label={t('clients.invite.daysValid')}
                type="number"
                {...({ min: 1 } as object)}
                value={days}
                error={errors.daysValid}
                onInput={(e) => {
                  setDays((e.target as HTMLInputElement).value);
                  setErrors((x) => ({ ...x, daysValid: undefined }));
                }}
              />
              <Input
                label={t('clients.invite.maxUses')}
                type="number"
                {...({ min: 1, placeholder: t('clients.invite.unlimited') } as object)}
                value={maxUses}
                error={errors.maxUses}
                onInput={(e) => {
                  setMaxUses((e.target as HTMLInputElement).value);
                  setErrors((x) => ({ ...x, maxUses: undefined }));
                }}
              />
            </div>
            <p class="text-secondary text-sm">{t('clients.invite.hint')}</p>
            {formError && (
              <p class="field-error" role="alert">
                {formError}
              </p>
            )}
          </>
        )}
        {mode === 'code' && code && (
          <>
            <p>{t('clients.invite.success')}</p>
            <p class="invite-code font-mono" data-testid="invite-code">
              {code.code}
            </p>
            <Button
              variant="outline"
              size="sm"
              icon={copied === 'yes' ? <Check size={14} /> : undefined}
              onClick={copy}
            >
              {t(copied === 'yes' ? 'clients.invite.copied' : 'clients.invite.copy')}
            </Button>
            {copied === 'failed' && <p class="field-error">{t('clients.invite.clipboardFailed')}</p>}
            <p class="text-secondary text-sm">{t('clients.invite.expiresAt', { date: code.expiresAtLabel })}</p>
          </>
        )}
      </div>
    </Modal>
  );
}
