// The dialog that gives a template to one or many members. The core copies the
// template for each member in turn and words the outcome; the failed members
// stay selected so that a second press tries them again.
import { useEffect, useState } from 'preact/hooks';
import { Button, Modal } from '../kit';
import { callStore, clientState, gymState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { Routine } from '../state/types';

/** The members of the roster, in roster order, with their shown names. */
export function useMembers(): Array<{ id: string; name: string }> {
  const state = clientState.value;
  const gym = gymState.value?.gym;
  useEffect(() => {
    if (gym && state && !state.loaded && !state.loading)
      callStore('clientStore', 'loadClients', { gymId: gym.id }).catch((err) =>
        console.error('[routines] member roster unavailable:', err),
      );
  }, [gym?.id, state?.loaded]);
  return (state?.clients ?? [])
    .filter((c) => c.membership.status === 'active')
    .map((c) => ({ id: c.profile.id, name: c.displayName }));
}

export function AssignTemplateModal({
  isOpen,
  template,
  preselectedClientId,
  onClose,
  onAssigned,
}: {
  isOpen: boolean;
  template: Routine | null;
  preselectedClientId?: string | null;
  onClose: () => void;
  onAssigned: (ids: string[]) => void;
}) {
  const members = useMembers();
  const [selected, setSelected] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [selectionError, setSelectionError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);

  useEffect(() => {
    if (!isOpen) return;
    const gym = gymState.value?.gym;
    if (gym && members.length === 0)
      callStore('clientStore', 'loadClients', { gymId: gym.id }).catch((err) =>
        console.error('[routines] member roster unavailable:', err),
      );
    setSelected(preselectedClientId ? [preselectedClientId] : []);
    setSelectionError(null);
    setResult(null);
  }, [isOpen]);

  if (!template) return null;

  // Toggling keeps the roster's order.
  const toggle = (id: string) => {
    const next = selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id];
    setSelected(members.map((m) => m.id).filter((m) => next.includes(m)));
  };

  const assign = async () => {
    if (selected.length === 0) {
      setSelectionError(t('routines.assignModal.clientRequired'));
      return;
    }
    setBusy(true);
    setSelectionError(null);
    setResult(null);
    try {
      const results = await callStore('routineStore', 'assignTemplateToClients', {
        templateId: template.id,
        memberIds: selected,
      });
      const names = Object.fromEntries(members.map((m) => [m.id, m.name]));
      const summary = await callStore('routineStore', 'summarizeAssignment', { results, names });
      if (summary.kind === 'all') {
        onAssigned(summary.succeeded);
        onClose();
        return;
      }
      setSelected(summary.retryIds);
      if (summary.succeeded.length > 0) onAssigned(summary.succeeded);
      setResult(summary.message);
    } catch (err) {
      setResult(userMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const count = selected.length;
  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      title={t('routines.assignModal.title', { name: template.name })}
      onSubmit={assign}
      footer={
        <>
          <Button variant="outline" disabled={busy} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={busy} disabled={count === 0} data-testid="assign-confirm">
            {count > 1 ? t('bulkAssign.assignTo', { count }) : t('routines.assignModal.confirmCta')}
          </Button>
        </>
      }
    >
      <p class="text-secondary">{t('routines.assignModal.body')}</p>
      {members.length === 0 ? (
        <p class="text-secondary">{t('bulkAssign.noTargets')}</p>
      ) : (
        <>
          <div class="row between gap-2">
            <span aria-live="polite">{t('bulkAssign.selectedCount', { count })}</span>
            <div class="row gap-2">
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => setSelected(members.map((m) => m.id))}>
                {t('bulkAssign.selectAll')}
              </Button>
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => setSelected([])}>
                {t('bulkAssign.clearSelection')}
              </Button>
            </div>
          </div>
          <div role="group" aria-label={t('routines.assignModal.clientLabel')} class="stack gap-1 scroll-list">
            {members.map((m) => (
              <label key={m.id} class="row gap-2">
                <input
                  type="checkbox"
                  disabled={busy}
                  checked={selected.includes(m.id)}
                  onChange={() => toggle(m.id)}
                  data-testid={`assign-member-${m.id}`}
                />
                {m.name}
              </label>
            ))}
          </div>
        </>
      )}
      {selectionError && <p class="field-error">{selectionError}</p>}
      <p class="text-secondary text-sm">{t('routines.assignModal.replacesActive')}</p>
      {result && (
        <div class="banner banner-danger" role="alert" data-testid="assign-result">
          {result}
        </div>
      )}
    </Modal>
  );
}
