// One routine with its days, exercises and sets, as the core labels them.
import { useEffect, useState } from 'preact/hooks';
import { useLocation, useRoute } from 'preact-iso';
import { ArrowLeft } from 'lucide-preact';
import { Button, Card, Skeleton } from '../kit';
import { authState, callStore, gymState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { RoutineTree } from '../state/types';
import { AssignTemplateModal } from './RoutineAssign';
import { RoutineBadge, usePeople } from './Routines';

export function RoutineDetail() {
  const { params } = useRoute();
  const { route } = useLocation();
  const people = usePeople();
  const [tree, setTree] = useState<RoutineTree | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [assigning, setAssigning] = useState(false);
  const id = params.id;

  useEffect(() => {
    setTree(null);
    setError(null);
    callStore('routineStore', 'loadRoutineDetail', { routineId: id })
      .then(setTree)
      .catch((err) => setError(userMessage(err)));
  }, [id]);

  const back = (
    <Button
      variant="ghost"
      className="self-start"
      icon={<ArrowLeft size={16} />}
      onClick={() => route('/routines')}
      data-testid="back"
    >
      {t('common.back')}
    </Button>
  );
  if (error)
    return (
      <section class="page" data-testid="routine-detail">
        {back}
        <div class="banner banner-danger" role="alert">
          {error}
        </div>
      </section>
    );
  if (!tree)
    return (
      <section class="page" data-testid="routine-detail">
        {back}
        <Skeleton variant="card" count={2} />
      </section>
    );

  const canEdit = !!gymState.value?.isOwnerOrAdmin || tree.trainerId === authState.value?.profile?.id;
  const author = people.author(tree);
  const member = people.member(tree);
  return (
    <section class="page" data-testid="routine-detail">
      {back}
      <Card>
        <div class="row between gap-2">
          <div class="stack gap-1">
            <h1 class="page-title">{tree.name}</h1>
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
          </div>
          <div class="row gap-2">
            <RoutineBadge routine={tree} />
            {tree.isTemplate && (
              <Button size="sm" variant="outline" onClick={() => setAssigning(true)}>
                {t('routines.card.assign')}
              </Button>
            )}
            {canEdit && (
              <Button size="sm" onClick={() => route(`/routines/${tree.id}/edit`)} data-testid="routine-edit">
                {t('common.edit')}
              </Button>
            )}
          </div>
        </div>
      </Card>
      <div class="card-grid">
        {tree.days.map((day) => (
          <Card key={day.id} header={<h2 class="font-medium">{day.label}</h2>}>
            {day.exercises.length === 0 ? (
              <p class="text-secondary">{t('routines.detail.noExercises')}</p>
            ) : (
              <div class="stack gap-3">
                {day.exercises.map((ex) => (
                  <div key={ex.id} class="stack gap-1" data-testid="detail-exercise">
                    <div class="font-medium">{ex.name}</div>
                    <div class="text-sm text-secondary">{ex.summary}</div>
                    {ex.exerciseSets.length > 0 && (
                      <ol class="text-sm">
                        {ex.exerciseSets.map((s) => (
                          <li key={s.id}>{s.line}</li>
                        ))}
                      </ol>
                    )}
                    {ex.notes && <p class="text-sm text-secondary">{ex.notes}</p>}
                  </div>
                ))}
              </div>
            )}
          </Card>
        ))}
      </div>
      <AssignTemplateModal
        isOpen={assigning}
        template={tree}
        onClose={() => setAssigning(false)}
        onAssigned={() => route('/routines')}
      />
    </section>
  );
}
