// Sign-out that never silently drops unsynced changes: the core refuses an
// unconfirmed sign-out while changes wait (or cannot be counted) and answers
// with the count; the confirmation then asks the user.
import { useState } from 'preact/hooks';
import { ConfirmModal } from '../kit';
import { t } from '../state/i18n';
import { callStore } from '../state/stores';

export function useSignOut() {
  const [pending, setPending] = useState<{ count: number | null } | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async (confirmed: boolean) => {
    setBusy(true);
    try {
      const result = await callStore('authStore', 'signOut', { confirmed });
      if (!result?.signedOut) setPending({ count: typeof result?.count === 'number' ? result.count : null });
      else setPending(null);
    } catch (err) {
      console.error('[auth] sign-out failed:', err);
    } finally {
      setBusy(false);
    }
  };

  const modal = (
    <ConfirmModal
      isOpen={pending !== null}
      title={t('auth.logoutUnsyncedTitle')}
      message={
        pending?.count === null || pending?.count === undefined
          ? t('auth.logoutUnsyncedUnknown')
          : t('auth.logoutUnsyncedMessage', { count: pending.count })
      }
      confirmLabel={t('auth.logoutAnyway')}
      loading={busy}
      onConfirm={() => void run(true)}
      onClose={() => setPending(null)}
    />
  );
  return { signOut: () => run(false), busy, modal };
}
