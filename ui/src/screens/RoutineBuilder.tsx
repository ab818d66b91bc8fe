// The routine builder: name, type and member, then day by day the exercises and
// their set rows. The core opens the forms, checks them, words their labels and
// turns them into the routine it saves; this screen keeps what is being typed.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { useLocation, useRoute } from 'preact-iso';
import { AlertCircle, ArrowLeft, ChevronDown, ChevronRight, Plus, X } from 'lucide-preact';
import { Button, Card, FullScreenLoading, Input, Modal, Select, Textarea } from '../kit';
import { authState, callStore, gymState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import type { BuilderCheck, ExerciseForm, RoutineTree, SetRow } from '../state/types';
import { useMembers } from './RoutineAssign';

const WEEKDAY_TOKENS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
const WEEKDAY_DISPLAY_ORDER = [1, 2, 3, 4, 5, 6, 0];
const SET_TYPES = ['warmup', 'working', 'dropset', 'backoff'];

interface DayDraft {
  name: string;
  weekday: number | null;
  forms: ExerciseForm[];
}

interface Meta {
  name: string;
  clientId: string | null;
  isTemplate: boolean;
  trainerId: string;
  createdAsGymAdmin: boolean;
}

const rowId = () => crypto.randomUUID();

function DayDialog({
  mode,
  initial,
  onClose,
  onSave,
}: {
  mode: 'add' | 'edit' | null;
  initial: { name: string; weekday: number | null };
  onClose: () => void;
  onSave: (name: string, weekday: number | null) => void;
}) {
  const [name, setName] = useState('');
  const [weekday, setWeekday] = useState<number | null>(null);
  useEffect(() => {
    if (!mode) return;
    setName(initial.name);
    setWeekday(initial.weekday);
  }, [mode]);
  const identified = name.trim() !== '' || weekday !== null;
  const submit = () => identified && onSave(name.trim(), weekday);
  return (
    <Modal
      isOpen={!!mode}
      onClose={onClose}
      size="sm"
      title={t(mode === 'edit' ? 'routines.builder.editDayTitle' : 'routines.builder.addDayTitle')}
      onSubmit={submit}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" disabled={!identified} data-testid="day-save">
            {t('common.save')}
          </Button>
        </>
      }
    >
      <>
        <Input
          label={t('routines.builder.dayName')}
          value={name}
          autoFocus
          {...({ placeholder: t('routines.builder.dayNamePlaceholder') } as object)}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
          data-testid="day-name"
        />
        <Select
          label={t('routines.builder.dayOfWeek')}
          value={weekday === null ? '' : String(weekday)}
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            setWeekday(v === '' ? null : Number(v));
          }}
          options={[
            { value: '', label: t('routines.builder.noWeekday') },
            ...WEEKDAY_DISPLAY_ORDER.map((w) => ({ value: String(w), label: t(`days.${WEEKDAY_TOKENS[w]}`) })),
          ]}
          data-testid="day-weekday"
        />
        {!identified && <p class="text-secondary text-sm">{t('routines.builder.dayStepHint')}</p>}
      </>
    </Modal>
  );
}

function SetTable({
  rows,
  disabled,
  onChange,
}: {
  rows: SetRow[];
  disabled: boolean;
  onChange: (rows: SetRow[]) => void;
}) {
  const update = (i: number, patch: Partial<SetRow>) =>
    onChange(rows.map((r, k) => (k === i ? { ...r, ...patch } : r)));
  const text = (i: number, key: 'reps' | 'weight' | 'targetRpe' | 'restSeconds', column: string, numeric = false) => (
    <input
      class="input input-sm"
      value={rows[i][key]}
      disabled={disabled}
      inputMode={numeric ? 'numeric' : undefined}
      aria-label={`${t('routines.builder.setN', { n: i + 1 })} · ${column}`}
      onInput={(e) => update(i, { [key]: (e.target as HTMLInputElement).value })}
      data-testid={`set-${key}-${i}`}
    />
  );
  return (
    <table class="table table-compact">
      <thead>
        <tr>
          <th>#</th>
          <th>{t('routines.builder.setType')}</th>
          <th>{t('routines.builder.reps')}</th>
          <th>{t('routines.builder.setWeight')}</th>
          <th>{t('routines.builder.rpe')}</th>
          <th>{t('routines.builder.restSeconds')}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={r.id}>
            <td>{i + 1}</td>
            <td>
              <select
                class="input input-sm select"
                value={r.setType}
                disabled={disabled}
                onChange={(e) => update(i, { setType: (e.target as HTMLSelectElement).value })}
              >
                {SET_TYPES.map((type) => (
                  <option key={type} value={type}>
                    {t(`routines.builder.setTypes.${type}`)}
                  </option>
                ))}
              </select>
            </td>
            <td>{text(i, 'reps', t('routines.builder.reps'))}</td>
            <td>{text(i, 'weight', t('routines.builder.setWeight'))}</td>
            <td>{text(i, 'targetRpe', t('routines.builder.rpe'), true)}</td>
            <td>{text(i, 'restSeconds', t('routines.builder.restSeconds'), true)}</td>
            <td>
              {!disabled && rows.length > 1 && (
                <button
                  type="button"
                  class="icon-button"
                  aria-label={t('routines.builder.removeSet', { n: i + 1 })}
                  onClick={() => onChange(rows.filter((_, k) => k !== i))}
                >
                  <X size={14} />
                </button>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function RoutineBuilder() {
  const { params, query } = useRoute();
  const { route } = useLocation();
  const profile = authState.value?.profile;
  const gym = gymState.value?.gym;
  const isAdmin = !!gymState.value?.isOwnerOrAdmin;
  const members = useMembers();
  const editingId = params.id ?? null;

  const [loaded, setLoaded] = useState<RoutineTree | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [meta, setMeta] = useState<Meta | null>(null);
  const [days, setDays] = useState<DayDraft[]>([]);
  const [selected, setSelected] = useState(0);
  const [expanded, setExpanded] = useState<number | null>(null);
  const [nameError, setNameError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [errors, setErrors] = useState<BuilderCheck['errors']>({});
  const [dialog, setDialog] = useState<'add' | 'edit' | null>(null);
  const [saving, setSaving] = useState(false);
  const [check, setCheck] = useState<BuilderCheck | null>(null);

  // Start: a new routine with one Monday and one exercise, or the stored routine's forms.
  useEffect(() => {
    if (!profile || !gym) return;
    setLoadError(null);
    if (!editingId) {
      callStore('routineStore', 'newExerciseForm').then((form) => {
        setMeta({
          name: '',
          clientId: null,
          isTemplate: query.mode === 'template',
          trainerId: profile.id,
          createdAsGymAdmin: isAdmin,
        });
        setDays([{ name: '', weekday: 1, forms: [form] }]);
        setExpanded(0);
      });
      return;
    }
    callStore('routineStore', 'loadRoutineDetail', { routineId: editingId })
      .then(async (tree) => {
        const drafts: DayDraft[] = [];
        for (const d of tree.days) {
          const forms = d.exercises.map((e) => e.form);
          drafts.push({
            name: d.editableName,
            weekday: d.identityWeekday,
            forms: forms.length > 0 ? forms : [await callStore('routineStore', 'newExerciseForm')],
          });
        }
        setLoaded(tree);
        setMeta({
          name: tree.name,
          clientId: tree.clientId,
          isTemplate: tree.isTemplate,
          trainerId: tree.trainerId,
          createdAsGymAdmin: tree.createdAsGymAdmin,
        });
        setDays(drafts);
        setExpanded(null);
      })
      .catch((err) => setLoadError(userMessage(err)));
  }, [editingId, profile?.id, gym?.id]);

  const draft = useMemo(
    () => ({ name: meta?.name ?? '', days: days.map((d) => ({ name: d.name, weekday: d.weekday, forms: d.forms })) }),
    [meta?.name, days],
  );
  // Labels and summaries follow every change.
  useEffect(() => {
    if (!meta) return;
    callStore('routineStore', 'checkBuilder', { draft })
      .then(setCheck)
      .catch((err) => console.error('[routines] builder check failed:', err));
  }, [draft]);

  if (!profile || !gym) return null;
  const back = () => route('/routines');
  if (loadError)
    return (
      <section class="page" data-testid="routine-builder">
        <Button variant="ghost" className="self-start" icon={<ArrowLeft size={16} />} onClick={back} data-testid="back">
          {t('common.back')}
        </Button>
        <div class="banner banner-danger" role="alert" data-testid="builder-not-found">
          {loadError}
        </div>
      </section>
    );
  if (!meta) return <FullScreenLoading />;

  const canEdit = !editingId || isAdmin || loaded?.trainerId === profile.id;
  const day = days[selected] ?? days[0];
  const clearErrors = () => {
    setErrors({});
    setFormError(null);
  };
  const setForms = (d: number, forms: ExerciseForm[]) => setDays(days.map((x, k) => (k === d ? { ...x, forms } : x)));
  const updateForm = (e: number, patch: Partial<ExerciseForm>, clears: 'name' | 'sets') => {
    setForms(
      selected,
      day.forms.map((f, k) => (k === e ? { ...f, ...patch } : f)),
    );
    const key = `${selected}:${e}`;
    if (errors[key]?.[clears]) setErrors({ ...errors, [key]: { ...errors[key], [clears]: undefined } });
  };

  const addExercise = async () => {
    const form = await callStore('routineStore', 'newExerciseForm');
    setForms(selected, [...day.forms, form]);
    setExpanded(day.forms.length);
    clearErrors();
  };
  const removeExercise = (e: number) => {
    if (day.forms.length <= 1) {
      setFormError(t('routines.builder.minOneExercise'));
      return;
    }
    clearErrors();
    setForms(
      selected,
      day.forms.filter((_, k) => k !== e),
    );
    setExpanded(expanded === null || expanded === e ? null : expanded > e ? expanded - 1 : expanded);
  };
  const removeDay = (d: number) => {
    if (days.length <= 1) {
      setFormError(t('routines.builder.minOneDay'));
      return;
    }
    clearErrors();
    setExpanded(null);
    const next = days.filter((_, k) => k !== d);
    setDays(next);
    if (selected > next.length - 1) setSelected(next.length - 1);
  };
  const saveDay = async (name: string, weekday: number | null) => {
    if (dialog === 'edit') {
      setDays(days.map((x, k) => (k === selected ? { ...x, name, weekday } : x)));
    } else {
      const form = await callStore('routineStore', 'newExerciseForm');
      setDays([...days, { name, weekday, forms: [form] }]);
      setSelected(days.length);
      setExpanded(0);
      clearErrors();
    }
    setDialog(null);
  };

  const save = async () => {
    if (saving) return;
    setFormError(null);
    const result = await callStore('routineStore', 'checkBuilder', { draft });
    setNameError(result.nameError);
    setErrors(result.errors);
    if (result.formError) setFormError(result.formError);
    if (result.selectDay !== null && result.selectDay !== selected) setSelected(result.selectDay);
    if (result.expand !== null) setExpanded(result.expand);
    if (!result.valid) return;
    const input = {
      trainerId: editingId ? meta.trainerId : profile.id,
      name: meta.name,
      clientId: meta.isTemplate ? null : meta.clientId,
      gymId: gym.id,
      isTemplate: meta.isTemplate,
      createdAsGymAdmin: editingId ? meta.createdAsGymAdmin : isAdmin,
      days: result.days,
    };
    setSaving(true);
    try {
      if (editingId) await callStore('routineStore', 'updateRoutine', { routineId: editingId, input });
      else await callStore('routineStore', 'createRoutine', { input });
      route('/routines');
    } catch (err) {
      setFormError(userMessage(err));
    } finally {
      setSaving(false);
    }
  };

  const dayLabel = (d: number) => check?.dayLabels[d] ?? t('routines.builder.dayNumber', { n: d + 1 });
  return (
    <section class="page" data-testid="routine-builder">
      <Button variant="ghost" className="self-start" icon={<ArrowLeft size={16} />} onClick={back}>
        {t('common.back')}
      </Button>
      <header class="page-header">
        <h1 class="page-title">{t(editingId ? 'routines.builder.editTitle' : 'routines.builder.createTitle')}</h1>
        <p class="text-secondary">{t('routines.builder.subtitle')}</p>
      </header>
      {!canEdit && <div class="banner banner-warning">{t('routines.builder.readOnlyAuthor')}</div>}

      <Card>
        <Input
          label={t('routines.builder.name')}
          value={meta.name}
          error={nameError ?? undefined}
          disabled={!canEdit}
          {...({ placeholder: t('routines.builder.namePlaceholder') } as object)}
          onInput={(e) => {
            setMeta({ ...meta, name: (e.target as HTMLInputElement).value });
            setNameError(null);
          }}
          data-testid="routine-name"
        />
        <Select
          label={t('routines.builder.isTemplate')}
          value={meta.isTemplate ? 'template' : 'personal'}
          {...({ disabled: !canEdit } as object)}
          onChange={(e) => {
            const isTemplate = (e.target as HTMLSelectElement).value === 'template';
            setMeta({ ...meta, isTemplate, clientId: isTemplate ? null : meta.clientId });
          }}
          options={[
            { value: 'template', label: t('routines.builder.template') },
            { value: 'personal', label: t('routines.builder.personal') },
          ]}
          data-testid="routine-type"
        />
        {!meta.isTemplate && (
          <Select
            label={t('routines.builder.assignTo')}
            value={meta.clientId ?? ''}
            {...({ disabled: !canEdit } as object)}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              setMeta({ ...meta, clientId: v === '' ? null : v });
            }}
            options={[
              { value: '', label: t('routines.builder.backlog') },
              ...members.map((m) => ({ value: m.id, label: m.name })),
            ]}
            data-testid="routine-client"
          />
        )}
      </Card>

      <Card
        header={
          <div class="row between">
            <h2 class="font-medium">{t('routines.builder.days')}</h2>
            <Button
              size="sm"
              variant="outline"
              icon={<Plus size={14} />}
              disabled={!canEdit}
              onClick={() => setDialog('add')}
              data-testid="add-day"
            >
              {t('routines.builder.addDay')}
            </Button>
          </div>
        }
      >
        <div class="row gap-2 wrap">
          {days.map((_, d) => (
            <span key={d} class={d === selected ? 'chip is-selected' : 'chip'}>
              <button
                type="button"
                class="chip-label"
                onClick={() => {
                  setSelected(d);
                  setExpanded(null);
                }}
                data-testid={`day-chip-${d}`}
              >
                {dayLabel(d)}
              </button>
              {canEdit && days.length > 1 && (
                <button
                  type="button"
                  class="icon-button"
                  aria-label={t('routines.builder.removeDay')}
                  onClick={() => removeDay(d)}
                >
                  <X size={12} />
                </button>
              )}
            </span>
          ))}
        </div>
        <div class="row between">
          <span class="font-medium">{dayLabel(selected)}</span>
          <Button size="sm" variant="ghost" disabled={!canEdit} onClick={() => setDialog('edit')}>
            {t('routines.builder.editDay')}
          </Button>
        </div>
      </Card>

      {day.forms.map((form, e) => {
        const key = `${selected}:${e}`;
        const error = errors[key];
        const open = expanded === e;
        return (
          <Card key={`${selected}-${e}`}>
            <div class="row between">
              <button
                type="button"
                class="link row gap-2"
                onClick={() => setExpanded(open ? null : e)}
                aria-label={open ? undefined : `${t('routines.builder.editExercise')}: ${check?.summaries[key] ?? ''}`}
                data-testid={`exercise-toggle-${e}`}
              >
                {open ? <ChevronDown size={16} /> : <ChevronRight size={16} />}
                {open ? t('routines.builder.exerciseN', { n: e + 1 }) : (check?.summaries[key] ?? '')}
              </button>
              {canEdit && day.forms.length > 1 && (
                <Button size="sm" variant="dangerGhost" onClick={() => removeExercise(e)}>
                  {t('common.delete')}
                </Button>
              )}
            </div>
            {!open && (error?.name || error?.sets) && (
              <p class="field-error row gap-1">
                <AlertCircle size={14} />
                {error.name ?? error.sets}
              </p>
            )}
            {open && (
              <div class="stack gap-2">
                <Input
                  label={t('routines.builder.exerciseName')}
                  value={form.name}
                  error={error?.name}
                  disabled={!canEdit}
                  {...({ placeholder: t('routines.builder.exerciseNamePlaceholder') } as object)}
                  onInput={(ev) => updateForm(e, { name: (ev.target as HTMLInputElement).value }, 'name')}
                  data-testid={`exercise-name-${e}`}
                />
                <Input
                  label={t('routines.builder.youtubeUrl')}
                  value={form.youtubeUrl}
                  disabled={!canEdit}
                  {...({ placeholder: 'https://www.youtube.com/watch?v=…' } as object)}
                  onInput={(ev) => updateForm(e, { youtubeUrl: (ev.target as HTMLInputElement).value }, 'name')}
                />
                <span class="field-label">{t('routines.builder.sets')}</span>
                <SetTable rows={form.sets} disabled={!canEdit} onChange={(sets) => updateForm(e, { sets }, 'sets')} />
                {error?.sets && <p class="field-error">{error.sets}</p>}
                {canEdit && (
                  <Button
                    size="sm"
                    variant="outline"
                    icon={<Plus size={14} />}
                    onClick={() => {
                      const last = form.sets[form.sets.length - 1];
                      const row: SetRow = last
                        ? { ...last, id: rowId(), setType: 'working' }
                        : {
                            id: rowId(),
                            reps: '12',
                            weight: '',
                            targetRpe: '',
                            restSeconds: '60',
                            setType: 'working',
                            notes: '',
                          };
                      updateForm(e, { sets: [...form.sets, row] }, 'sets');
                    }}
                    data-testid={`add-set-${e}`}
                  >
                    {t('routines.builder.addSet')}
                  </Button>
                )}
                <Textarea
                  label={t('routines.builder.notes')}
                  {...({
                    value: form.notes,
                    disabled: !canEdit,
                    placeholder: t('routines.builder.notesPlaceholder'),
                  } as object)}
                  onInput={(ev) => updateForm(e, { notes: (ev.target as HTMLTextAreaElement).value }, 'name')}
                />
              </div>
            )}
          </Card>
        );
      })}
      <Button
        variant="outline"
        icon={<Plus size={14} />}
        disabled={!canEdit}
        onClick={addExercise}
        data-testid="add-exercise"
      >
        {t('routines.builder.addExercise')}
      </Button>

      <footer class="sticky-footer row between gap-2">
        <div>
          {formError && (
            <div class="banner banner-danger" role="alert" data-testid="builder-error">
              {formError}
            </div>
          )}
        </div>
        <div class="row gap-2">
          <Button variant="outline" onClick={back}>
            {t('common.cancel')}
          </Button>
          <Button loading={saving} disabled={!canEdit} onClick={save} data-testid="routine-save">
            {t(editingId ? 'routines.builder.saveEdit' : 'routines.builder.save')}
          </Button>
        </div>
      </footer>

      <DayDialog
        mode={dialog}
        initial={
          dialog === 'edit' ? { name: day.name, weekday: day.weekday } : { name: '', weekday: check?.nextWeekday ?? 1 }
        }
        onClose={() => setDialog(null)}
        onSave={saveDay}
      />
    </section>
  );
}
