// The routine list: templates and the routines assigned to members, with
// deletion (undoable) and the assignment dialog. The core lists, orders and
// dates the routines; this screen only renders them.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { Dumbbell, FileText, Plus } from 'lucide-preact';
import { Badge, Button, Card, EmptyState, Skeleton, undoToast, useToast } from '../kit';
import { authState, callStore, clientState, gymState, routineState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { Routine } from '../state/types';
import { AssignTemplateModal } from './RoutineAssign';

type Tab = 'templates' | 'assigned';

/** The author's and the member's shown names, where the rosters know them. */
export function usePeople() {
  const profile = authState.value?.profile;
  const clients = clientState.value?.clients ?? [];
  return {
    author: (r: Routine) => (profile && r.trainerId === profile.id ? profile.fullName || profile.email : null),
    member: (r: Routine) => clients.find((c) => c.profile.id === r.clientId)?.displayName ?? null,
  };
}

export function RoutineBadge({ routine }: { routine: Routine }) {
  if (routine.isTemplate) return <Badge variant="neutral">{t('routines.badges.template')}</Badge>;
  return routine.isActive ? (
    <Badge variant="success">{t('routines.badges.active')}</Badge>
  ) : (
    <Badge variant="warning">{t('routines.badges.inactive')}</Badge>
  );
}

export function Routines() {
  const gym = gymState.value?.gym;
  const isAdmin = !!gymState.value?.isOwnerOrAdmin;
  const state = routineState.value;
  const people = usePeople();
  const toast = useToast();
  const { route } = useLocation();
  const [tab, setTab] = useState<Tab>('templates');
  const [booted, setBooted] = useState(false);
  const [assigning, setAssigning] = useState<Routine | null>(null);

  useEffect(() => {
    if (!gym) return;
    callStore('routineStore', 'loadForGym', { gymId: gym.id })
      .catch((err) => console.error('[routines] load failed:', err))
      .finally(() => setBooted(true));
    if (!clientState.value?.loaded)
      callStore('clientStore', 'loadClients', { gymId: gym.id }).catch((err) =>
        console.error('[routines] member roster unavailable:', err),
      );
  }, [gym?.id]);

  if (!gym) return null;

  const remove = async (routine: Routine) => {
    try {
      const handle = await callStore('routineStore', 'deleteRoutine', { routineId: routine.id });
      undoToast({
        toast,
        message: t('routines.confirm.deletedToast'),
        undoLabel: t('common.undo'),
        expiredMessage: t('common.undoExpired'),
        handle: {
          deletedAtMs: handle.deletedAtMs,
          undo: () => callStore('routineStore', 'undo', { undoToken: handle.undoToken }),
        },
      });
    } catch (err) {
      toast.error(userMessage(err));
    }
  };

  const list = tab === 'templates' ? (state?.templates ?? []) : (state?.routines ?? []).filter((r) => r.clientId);
  const loadingFirst = (!booted || !state?.loaded) && list.length === 0;

  return (
    <section class="page" data-testid="routines-screen">
      <header class="page-header row between">
        <div>
          <h1 class="page-title">{t('routines.title')}</h1>
          <p class="text-secondary">{t('routines.subtitle')}</p>
        </div>
        <div class="row gap-2">
          <Button
            variant="outline"
            icon={<FileText size={16} />}
            onClick={() => route('/routines/new?mode=template')}
            data-testid="new-template"
          >
            {t('routines.newTemplateCta')}
          </Button>
          <Button icon={<Plus size={16} />} onClick={() => route('/routines/new')}>
            {t('routines.newRoutineCta')}
          </Button>
        </div>
      </header>

      <div class="tabs row gap-4" role="tablist">
        {(['templates', 'assigned'] as const).map((k) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={tab === k}
            class={tab === k ? 'tab is-active' : 'tab'}
            onClick={() => setTab(k)}
            data-testid={`tab-${k}`}
          >
            {t(`routines.tabs.${k}`)}
          </button>
        ))}
      </div>

      {state?.error && (
        <div class="banner banner-danger" role="alert">
          {state.error}
        </div>
      )}

      {loadingFirst ? (
        <div class="card-grid">
          <Skeleton variant="card" count={6} />
        </div>
      ) : list.length === 0 ? (
        tab === 'templates' ? (
          <EmptyState
            icon={FileText as unknown as ComponentType<{ size?: number; class?: string }>}
            title={t('routines.empty.templatesTitle')}
            description={t('routines.empty.templatesDescription')}
            action={{ label: t('routines.newTemplateCta'), onClick: () => route('/routines/new?mode=template') }}
          />
        ) : (
          <EmptyState
            icon={Dumbbell as unknown as ComponentType<{ size?: number; class?: string }>}
            title={t('routines.empty.assignedTitle')}
            description={t('routines.empty.assignedDescription')}
          />
        )
      ) : (
        <div class="card-grid">
          {list.map((r) => {
            const author = people.author(r);
            const member = people.member(r);
            return (
              <Card key={r.id}>
                <div class="stack gap-2" data-testid={`routine-${r.id}`} data-routine-name={r.name}>
                  <div class="row between gap-2">
                    <button type="button" class="link font-medium" onClick={() => route(`/routines/${r.id}`)}>
                      {r.name}
                    </button>
                    <RoutineBadge routine={r} />
                  </div>
                  {author && (
                    <div class="text-sm text-secondary">
                      {t('routines.card.author')}: {author}
                    </div>
                  )}
                  {member && (
                    <div class="text-sm text-secondary">
                      {t('routines.card.client')}: {member}
                    </div>
                  )}
                  <div class="text-sm text-secondary">{r.createdLabel}</div>
                  <div class="row gap-2">
                    {r.isTemplate && (
                      <Button size="sm" variant="outline" onClick={() => setAssigning(r)} data-testid="assign-open">
                        {t('routines.card.assign')}
                      </Button>
                    )}
                    {isAdmin && (
                      <>
                        <Button size="sm" variant="ghost" onClick={() => route(`/routines/${r.id}/edit`)}>
                          {t('common.edit')}
                        </Button>
                        <Button size="sm" variant="dangerGhost" onClick={() => remove(r)} data-testid="routine-delete">
                          {t('common.delete')}
                        </Button>
                      </>
                    )}
                  </div>
                </div>
              </Card>
            );
          })}
        </div>
      )}

      <AssignTemplateModal
        isOpen={!!assigning}
        template={assigning}
        onClose={() => setAssigning(null)}
        onAssigned={() => undefined}
      />
    </section>
  );
}
