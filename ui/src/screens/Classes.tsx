// The class schedule: a week of seven day columns with the gym's classes, the
// bookings of a class with attendance marking, the series form, the instance
// dialog with its scope question and the ended series. The core computes the
// weeks, seat counts, occupancy, missing classes, date labels and which
// bookings may be marked; this screen renders them and forwards intents.
import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { CalendarDays, CalendarPlus, CalendarRange, Plus } from 'lucide-preact';
import {
  Button,
  Card,
  ConfirmModal,
  EmptyState,
  Input,
  Modal,
  Select,
  SideDrawer,
  Skeleton,
  Table,
  Textarea,
  undoToast,
  useToast,
} from '../kit';
import type { Column } from '../kit';
import { callStore, classState, clientState, gymState } from '../state/stores';
import { t } from '../state/i18n';
import { userMessage } from '../state/errors';
import { htmlAttrs } from './htmlAttrs';
import type { ClassBooking, ClassInstance, ClassTemplate, ClassValues, InstanceScopeValues } from '../state/types';

const DAYS = [0, 1, 2, 3, 4, 5, 6];
const DaysIcon = CalendarDays as unknown as ComponentType<{ size?: number; class?: string }>;
const GUEST_MAX = 100;

function formErrorText(err: unknown): string {
  return userMessage(err);
}

export function Classes() {
  const gym = gymState.value?.gym;
  const state = classState.value;
  const location = useLocation() as ReturnType<typeof useLocation> & { state?: { create?: boolean; tab?: string } };
  const nav = (history.state ?? {}) as { create?: boolean; tab?: string };
  const toast = useToast();
  const [tab, setTab] = useState<'week' | 'bookings'>(nav.tab === 'bookings' ? 'bookings' : 'week');
  const [week, setWeek] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(nav.create === true);
  const [editing, setEditing] = useState<ClassTemplate | null>(null);
  const [openInstance, setOpenInstance] = useState<ClassInstance | null>(null);
  const [drawerId, setDrawerId] = useState<string | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [hydrating, setHydrating] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const hydration = useRef(0);
  void location;

  const weekKey = week ?? state?.currentWeek ?? null;

  useEffect(() => {
    if (!gym) return;
    callStore('classStore', 'loadTemplates', { gymId: gym.id }).catch((err) =>
      console.warn('[Classes] templates load failed:', err),
    );
    callStore('clientStore', 'loadClients', { gymId: gym.id }).catch((err) =>
      console.warn('[Classes] members load failed:', err),
    );
  }, [gym?.id]);

  useEffect(() => {
    if (!gym || !weekKey) return;
    const run = ++hydration.current;
    setHydrating(weekKey);
    callStore('classStore', 'ensureWeekInstances', { gymId: gym.id, date: weekKey })
      .catch(async (err) => {
        if (run !== hydration.current) return;
        console.warn('[Classes] week hydration failed:', err);
        await callStore('classStore', 'loadInstancesForWeek', { gymId: gym.id, date: weekKey }).catch(() => {});
      })
      .finally(() => {
        if (run === hydration.current) setHydrating(null);
      });
  }, [gym?.id, weekKey]);

  if (!gym || !state || !weekKey) return null;

  const instances = state.instancesByWeek[weekKey] ?? [];
  const days = state.weekDays[weekKey] ?? [];
  const missing = state.missingByWeek[weekKey] ?? 0;
  const activeSeries = (id: string | null) => state.templates.find((s) => s.id === id && s.isActive) ?? null;
  const drawerInstance = drawerId ? (instances.find((i) => i.id === drawerId) ?? null) : null;

  // Each wrapped action shows the generic banner on failure and rethrows.
  const wrapped = async <T,>(fn: () => Promise<T>): Promise<T> => {
    setSaving(true);
    setActionError(null);
    try {
      return await fn();
    } catch (err) {
      console.error('[useClassScheduler] action failed:', err);
      setActionError('errors.generic');
      throw err;
    } finally {
      setSaving(false);
    }
  };
  const reloadWeek = () => callStore('classStore', 'loadInstancesForWeek', { gymId: gym.id, date: weekKey });

  const goWeek = async (target: Promise<string> | string) => {
    setDrawerId(null);
    setWeek(await target);
  };
  const shift = (weeks: number) => goWeek(callStore('classStore', 'shiftWeek', { date: weekKey, weeks }));

  const openDrawer = (instance: ClassInstance) => {
    setDrawerId(instance.id);
    callStore('classStore', 'loadBookingsForInstance', { instanceId: instance.id }).catch((err) =>
      console.warn('[Classes] bookings load failed:', err),
    );
  };

  const markAttendance = async (booking: ClassBooking, status: 'attended' | 'no_show', reload: boolean) => {
    try {
      await callStore('classStore', 'markAttendance', { bookingId: booking.id, status });
      if (reload) await reloadWeek().catch(() => {});
    } catch (err) {
      toast.error(userMessage(err));
    }
  };

  const reactivate = async (series: ClassTemplate) => {
    try {
      await wrapped(() =>
        callStore('classStore', 'updateTemplate', { templateId: series.id, patch: { isActive: true } }),
      );
      await wrapped(() => callStore('classStore', 'ensureWeekInstances', { gymId: gym.id, date: weekKey }));
    } catch (err) {
      toast.error(userMessage(err));
    }
  };
  const remove = async (series: ClassTemplate) => {
    try {
      const handle = await callStore('classStore', 'deleteTemplate', { templateId: series.id });
      undoToast({
        toast,
        message: t('classes.schedule.deletedToast'),
        undoLabel: t('common.undo'),
        expiredMessage: t('common.undoExpired'),
        handle: {
          deletedAtMs: handle.deletedAtMs,
          undo: () => callStore('classStore', 'undo', { undoToken: handle.undoToken }),
        },
      });
    } catch (err) {
      toast.error(userMessage(err));
    }
  };

  const ended = state.templates.filter((s) => !s.isActive);

  return (
    <section class="page" data-testid="screen">
      <header class="page-header row">
        <div>
          <h1 class="page-title">{t('classes.title')}</h1>
          <p class="text-secondary">{t('classes.subtitle')}</p>
        </div>
        {tab === 'week' && (
          <Button
            icon={<Plus size={16} />}
            onClick={() => {
              setEditing(null);
              setFormOpen(true);
            }}
            data-testid="new-class"
          >
            {t('classes.schedule.newClass')}
          </Button>
        )}
      </header>
      <div class="tabs row gap-2" role="tablist">
        <button role="tab" class={tab === 'week' ? 'tab is-active' : 'tab'} onClick={() => setTab('week')}>
          <CalendarRange size={16} /> {t('classes.tabs.week')}
        </button>
        <button
          role="tab"
          class={tab === 'bookings' ? 'tab is-active' : 'tab'}
          onClick={() => setTab('bookings')}
          data-testid="tab-bookings"
        >
          <CalendarDays size={16} /> {t('classes.tabs.bookings')}
        </button>
      </div>
      {state.error && (
        <div class="banner banner-danger" role="alert">
          {state.error}
        </div>
      )}
      {actionError && (
        <div class="banner banner-danger" role="alert">
          {t(actionError)}
        </div>
      )}

      {tab === 'week' ? (
        <>
          <div class="row gap-2 week-toolbar">
            <Button variant="outline" size="sm" onClick={() => shift(-1)} data-testid="week-prev">
              {t('classes.week.prev')}
            </Button>
            <Button variant="outline" size="sm" onClick={() => goWeek(state.currentWeek)}>
              {t('classes.week.today')}
            </Button>
            <Button variant="outline" size="sm" onClick={() => goWeek(state.nextWeek)}>
              {t('classes.week.nextWeek')}
            </Button>
            <Button variant="outline" size="sm" onClick={() => shift(1)} data-testid="week-next">
              {t('classes.week.next')}
            </Button>
            <span data-testid="week-of">{t('classes.week.weekOf', { date: weekKey })}</span>
            {missing > 0 && (
              <Button
                size="sm"
                icon={<CalendarPlus size={16} />}
                disabled={saving || state.loading}
                onClick={() =>
                  wrapped(() => callStore('classStore', 'ensureWeekInstances', { gymId: gym.id, date: weekKey })).catch(
                    () => {},
                  )
                }
                data-testid="add-missing"
              >
                {t('classes.week.addMissing', { count: missing })}
              </Button>
            )}
          </div>
          <div class="week-grid">
            {DAYS.map((d) => {
              const day = days[d];
              const list = day ? instances.filter((i) => i.date.slice(0, 10) === day.date) : [];
              return (
                <div
                  key={d}
                  class={day?.isToday ? 'week-day is-today' : 'week-day'}
                  data-testid={`day-${day?.date ?? d}`}
                >
                  <div class="week-day-head">
                    <strong>{t(`classes.days.${d}`)}</strong>
                    <span class="text-secondary text-sm">{day?.label}</span>
                    {day?.isToday && <span class="badge">{t('classes.week.todayBadge')}</span>}
                  </div>
                  {hydrating === weekKey && !state.instancesByWeek[weekKey] ? (
                    <Skeleton variant="card" count={2} />
                  ) : list.length === 0 ? (
                    <p class="text-secondary text-sm">{t('classes.week.noClasses')}</p>
                  ) : (
                    list.map((i) => (
                      <InstanceItem
                        key={i.id}
                        instance={i}
                        onOpen={() => openDrawer(i)}
                        onEdit={() => setOpenInstance(i)}
                      />
                    ))
                  )}
                </div>
              );
            })}
          </div>
          {ended.length > 0 && (
            <details class="ended-series" data-testid="ended-series">
              <summary>{t('classes.schedule.endedTitle', { count: ended.length })}</summary>
              {ended.map((s) => (
                <div key={s.id} class="row gap-2">
                  <span>
                    {s.name} · {t(`classes.days.${s.dayOfWeek ?? 0}`)} {s.startTime.slice(0, 5)}
                  </span>
                  <Button size="sm" variant="outline" onClick={() => reactivate(s)}>
                    {t('classes.schedule.reactivate')}
                  </Button>
                  <Button size="sm" variant="outline" onClick={() => remove(s)}>
                    {t('common.delete')}
                  </Button>
                </div>
              ))}
            </details>
          )}
        </>
      ) : (
        <BookingsTab
          instances={instances}
          selectedId={selectedId}
          onSelect={(i) => {
            setSelectedId(i.id);
            callStore('classStore', 'loadBookingsForInstance', { instanceId: i.id }).catch(() => {});
          }}
          onMark={(b, s) => markAttendance(b, s, false)}
        />
      )}

      <SideDrawer
        isOpen={drawerInstance !== null}
        onClose={() => setDrawerId(null)}
        title={drawerInstance?.name}
        subtitle={drawerInstance ? `${drawerInstance.dateLabel} · ${drawerInstance.startTime.slice(0, 5)}` : undefined}
        closeLabel={t('common.close')}
      >
        {drawerInstance && <BookingsPanel instance={drawerInstance} onMark={(b, s) => markAttendance(b, s, true)} />}
      </SideDrawer>

      {formOpen && (
        <ClassSeriesForm
          series={editing}
          saving={saving}
          onClose={() => {
            setFormOpen(false);
            setEditing(null);
          }}
          onSave={async (values, repeat) => {
            if (editing) {
              await wrapped(() => callStore('classStore', 'updateTemplate', { templateId: editing.id, patch: values }));
            } else if (repeat) {
              const { materialized } = await wrapped(() =>
                callStore('classStore', 'createSeries', { gymId: gym.id, input: values, weekDate: weekKey }),
              );
              if (!materialized) toast.error(t('classes.schedule.weekNotReady'));
            } else {
              await wrapped(() =>
                callStore('classStore', 'createOneOff', { gymId: gym.id, input: values, weekStartIso: weekKey }),
              );
            }
            setFormOpen(false);
            setEditing(null);
          }}
        />
      )}

      {openInstance && (
        <ClassInstanceDialog
          instance={instances.find((i) => i.id === openInstance.id) ?? openInstance}
          series={activeSeries(openInstance.templateId)}
          saving={saving}
          wrapped={wrapped}
          onClose={() => setOpenInstance(null)}
          onEditSeries={(series) => {
            setOpenInstance(null);
            setEditing(series);
            setFormOpen(true);
          }}
        />
      )}
    </section>
  );
}

function InstanceItem({
  instance: i,
  onOpen,
  onEdit,
}: {
  instance: ClassInstance;
  onOpen: () => void;
  onEdit: () => void;
}) {
  let line: string;
  if (i.status === 'cancelled') line = t('classes.instanceStatus.cancelled');
  else if (i.status !== 'scheduled') line = t(`classes.instanceStatus.${i.status}`);
  else if (i.occupancy.capacity === null) line = t('classes.week.bookedCount', { count: i.occupancy.booked });
  else
    line =
      t('classes.week.booked', { booked: i.occupancy.booked, capacity: i.occupancy.capacity }) +
      (i.occupancy.full ? ` · ${t('classes.week.full')}` : '');
  return (
    <div class="class-item card" data-testid={`instance-${i.id}`} data-status={i.status}>
      <button
        type="button"
        class="class-item-open"
        aria-label={t('classes.week.openAttendance', { name: i.name })}
        onClick={onOpen}
      >
        <span class="text-sm">
          {i.startTime.slice(0, 5)} · {i.durationMin} {t('classes.instance.minAbbrev')}
        </span>
        <strong class={i.status === 'cancelled' ? 'line-through' : ''}>{i.name}</strong>
        <span class="text-secondary text-sm" data-testid="occupancy">
          {line}
        </span>
      </button>
      <div class="row gap-2">
        <Button size="sm" variant="outline" onClick={onEdit} data-testid="edit-instance">
          {t('common.edit')}
        </Button>
        <Button size="sm" variant="outline" onClick={onOpen} data-testid="open-bookings">
          {t('classes.week.bookings')}
        </Button>
      </div>
    </div>
  );
}

function BookingsPanel({
  instance,
  onMark,
}: {
  instance: ClassInstance;
  onMark: (booking: ClassBooking, status: 'attended' | 'no_show') => void;
}) {
  const bookings = classState.value?.bookingsByInstance[instance.id] ?? [];
  const members = clientState.value?.clients ?? [];
  const profileOf = (id: string) => members.find((c) => c.profile.id === id)?.profile;
  const nameOf = (id: string) => {
    const p = profileOf(id);
    return p ? p.fullName || p.email || '' : t('classes.bookings.unknownProfile');
  };
  const counted = bookings.filter((b) => b.status !== 'cancelled').length;
  const capacity = instance.maxCapacity && instance.maxCapacity > 0 ? instance.maxCapacity : null;
  const columns: Column<ClassBooking>[] = [
    {
      key: 'client',
      header: t('classes.bookings.columns.client'),
      sortValue: (b) => nameOf(b.profileId),
      render: (b) => {
        const p = profileOf(b.profileId);
        return (
          <div>
            <div class="font-medium">{nameOf(b.profileId)}</div>
            {p?.fullName && <div class="text-secondary text-sm">{p.email}</div>}
          </div>
        );
      },
    },
    {
      key: 'bookedAt',
      header: t('classes.bookings.columns.bookedAt'),
      sortValue: (b) => b.bookedAt,
      render: (b) => b.bookedAtLabel,
    },
    {
      key: 'status',
      header: t('classes.bookings.columns.status'),
      sortValue: (b) => b.status,
      render: (b) => (
        <span title={instance.attendanceOpen ? undefined : t('classes.bookings.cannotMarkBeforeClass')}>
          <Select
            aria-label={t('classes.bookings.columns.status')}
            value={b.status}
            {...htmlAttrs({ disabled: !b.canMark || !instance.attendanceOpen })}
            options={b.statusOptions.map((s) => ({ value: s, label: t(`classes.bookingStatus.${s}`) }))}
            onChange={(e) => {
              const v = (e.currentTarget as HTMLSelectElement).value;
              if (v === 'attended' || v === 'no_show') onMark(b, v);
              (e.currentTarget as HTMLSelectElement).value = b.status;
            }}
            data-testid={`attendance-${b.id}`}
          />
        </span>
      ),
    },
  ];
  return (
    <div data-testid="bookings-panel">
      <div class="row gap-2">
        <strong>{t('classes.bookings.attendees')}</strong>
        <span
          class={capacity !== null && counted >= capacity ? 'badge badge-danger' : 'badge'}
          data-testid="bookings-chip"
        >
          {capacity !== null
            ? t('classes.bookings.capacity', { booked: counted, capacity })
            : t('classes.bookings.bookedCount', { count: counted })}
        </span>
      </div>
      {bookings.length === 0 ? (
        <EmptyState
          icon={DaysIcon}
          title={t('classes.bookings.empty.title')}
          description={t('classes.bookings.empty.description')}
        />
      ) : (
        <Table columns={columns} data={bookings} keyExtractor={(b) => b.id} />
      )}
    </div>
  );
}

function BookingsTab({
  instances,
  selectedId,
  onSelect,
  onMark,
}: {
  instances: ClassInstance[];
  selectedId: string | null;
  onSelect: (i: ClassInstance) => void;
  onMark: (booking: ClassBooking, status: 'attended' | 'no_show') => void;
}) {
  if (instances.length === 0)
    return (
      <Card>
        <EmptyState
          icon={DaysIcon}
          title={t('classes.bookings.empty.noInstancesTitle')}
          description={t('classes.bookings.empty.noInstancesDescription')}
        />
      </Card>
    );
  const selected = instances.find((i) => i.id === selectedId) ?? null;
  return (
    <div class="two-columns">
      <Card header={t('classes.bookings.pickInstance')}>
        {instances.map((i) => (
          <button
            key={i.id}
            type="button"
            class={i.id === selectedId ? 'list-item is-selected' : 'list-item'}
            onClick={() => onSelect(i)}
          >
            <strong>{i.name}</strong>
            <span class="text-secondary text-sm">
              {i.dateLabel} · {i.startTime.slice(0, 5)}
            </span>
          </button>
        ))}
      </Card>
      {selected ? (
        <Card>
          <BookingsPanel instance={selected} onMark={onMark} />
        </Card>
      ) : (
        <Card>
          <EmptyState
            icon={DaysIcon}
            title={t('classes.bookings.pickInstance')}
            description={t('classes.bookings.pickInstanceDescription')}
          />
        </Card>
      )}
    </div>
  );
}

interface FormDraft {
  name: string;
  description: string;
  dayOfWeek: string;
  startTime: string;
  durationMin: string;
  maxCapacity: string;
  instructorName: string;
  classType: string;
  location: string;
  repeat: boolean;
  isActive: boolean;
}

function draftOf(series: ClassTemplate | null): FormDraft {
  return {
    name: series?.name ?? '',
    description: series?.description ?? '',
    dayOfWeek: String(series?.dayOfWeek ?? 0),
    startTime: series ? series.startTime.slice(0, 5) : '09:00',
    durationMin: String(series?.durationMin ?? 60),
    maxCapacity: series?.maxCapacity != null ? String(series.maxCapacity) : '',
    instructorName: series?.instructorName ?? '',
    classType: series?.classType ?? 'group',
    location: series?.location ?? '',
    repeat: true,
    isActive: series?.isActive ?? true,
  };
}

function ClassSeriesForm({
  series,
  saving,
  onClose,
  onSave,
}: {
  series: ClassTemplate | null;
  saving: boolean;
  onClose: () => void;
  onSave: (values: ClassValues, repeat: boolean) => Promise<void>;
}) {
  const [draft, setDraft] = useState<FormDraft>(() => draftOf(series));
  const [error, setError] = useState<string | null>(null);
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const set = (patch: Partial<FormDraft>) => {
    setDraft({ ...draft, ...patch });
    const cleared = { ...fieldErrors };
    for (const k of Object.keys(patch)) delete cleared[k];
    setFieldErrors(cleared);
  };
  const submit = async () => {
    setError(null);
    const values: ClassValues = {
      name: draft.name,
      description: draft.description || null,
      dayOfWeek: Number(draft.dayOfWeek),
      startTime: draft.startTime,
      durationMin: draft.durationMin,
      maxCapacity: draft.maxCapacity,
      instructorId: draft.instructorName ? null : (series?.instructorId ?? null),
      instructorName: draft.instructorName || null,
      location: draft.location || null,
      isActive: draft.isActive,
      classType: draft.classType,
    };
    try {
      await onSave(values, series !== null || draft.repeat);
    } catch (err) {
      const field = (err as { field?: string })?.field;
      if (field) setFieldErrors({ [field]: userMessage(err) });
      else setError(formErrorText(err));
    }
  };
  return (
    <Modal
      isOpen
      onClose={onClose}
      title={series ? t('classes.schedule.editSeriesTitle') : t('classes.schedule.newClass')}
      onSubmit={() => void submit()}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" loading={saving} data-testid="save-class">
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div class="stack gap-3" data-testid="class-form">
        <Input
          label={t('classes.template.name')}
          value={draft.name}
          error={fieldErrors.name}
          autoFocus
          onInput={(e) => set({ name: e.currentTarget.value })}
          data-testid="class-name"
        />
        <Textarea
          label={t('classes.template.description')}
          {...htmlAttrs({ value: draft.description })}
          onInput={(e) => set({ description: e.currentTarget.value })}
        />
        <div class="row gap-2">
          <Select
            label={t('classes.template.dayOfWeek')}
            value={draft.dayOfWeek}
            options={DAYS.map((d) => ({ value: String(d), label: t(`classes.days.${d}`) }))}
            onChange={(e) => set({ dayOfWeek: e.currentTarget.value })}
            data-testid="class-day"
          />
          <Input
            type="time"
            label={t('classes.template.startTime')}
            value={draft.startTime}
            error={fieldErrors.startTime}
            onInput={(e) => set({ startTime: e.currentTarget.value })}
            data-testid="class-time"
          />
        </div>
        <div class="row gap-2">
          <Input
            type="number"
            {...htmlAttrs({ min: 1 })}
            label={t('classes.template.durationMin')}
            value={draft.durationMin}
            error={fieldErrors.durationMin}
            onInput={(e) => set({ durationMin: e.currentTarget.value })}
          />
          <Input
            type="number"
            {...htmlAttrs({ min: 1, placeholder: t('classes.template.maxCapacityPlaceholder') })}
            label={t('classes.template.maxCapacity')}
            value={draft.maxCapacity}
            error={fieldErrors.maxCapacity}
            onInput={(e) => set({ maxCapacity: e.currentTarget.value })}
            data-testid="class-capacity"
          />
        </div>
        <div class="row gap-2">
          <Select
            label={t('classes.template.instructor')}
            value=""
            options={[{ value: '', label: t('classes.template.noInstructor') }]}
            onChange={() => set({ instructorName: '' })}
          />
          <Input
            label={t('classes.template.guestInstructor')}
            {...htmlAttrs({ placeholder: t('classes.template.guestInstructorPlaceholder'), maxLength: GUEST_MAX })}
            value={draft.instructorName}
            onInput={(e) => set({ instructorName: e.currentTarget.value })}
          />
          <Select
            label={t('classes.template.classType')}
            value={draft.classType}
            options={['group', 'personal', 'open'].map((c) => ({ value: c, label: t(`classes.types.${c}`) }))}
            onChange={(e) => set({ classType: e.currentTarget.value })}
          />
        </div>
        <Input
          label={t('classes.template.location')}
          value={draft.location}
          onInput={(e) => set({ location: e.currentTarget.value })}
        />
        {!series && (
          <label class="row gap-2">
            <input
              type="checkbox"
              checked={draft.repeat}
              onChange={(e) => set({ repeat: e.currentTarget.checked })}
              data-testid="class-repeat"
            />
            <span>
              {t('classes.schedule.repeatWeekly')}
              <span class="text-secondary text-sm"> {t('classes.schedule.repeatWeeklyHint')}</span>
            </span>
          </label>
        )}
        <label class="row gap-2">
          <input
            type="checkbox"
            checked={draft.isActive}
            onChange={(e) => set({ isActive: e.currentTarget.checked })}
          />
          <span>{t('classes.template.isActive')}</span>
        </label>
        {error && (
          <p class="field-error" role="alert" data-testid="class-form-error">
            {error}
          </p>
        )}
      </div>
    </Modal>
  );
}

function ClassInstanceDialog({
  instance,
  series,
  saving,
  wrapped,
  onClose,
  onEditSeries,
}: {
  instance: ClassInstance;
  series: ClassTemplate | null;
  saving: boolean;
  wrapped: <T>(fn: () => Promise<T>) => Promise<T>;
  onClose: () => void;
  onEditSeries: (series: ClassTemplate) => void;
}) {
  const [guest, setGuest] = useState(instance.instructorName ?? '');
  const [place, setPlace] = useState(instance.location ?? '');
  const [notes, setNotes] = useState(instance.notes ?? '');
  const [error, setError] = useState<string | null>(null);
  const [scope, setScope] = useState<'save' | 'cancel' | null>(null);
  const [confirmCancel, setConfirmCancel] = useState(false);
  const [working, setWorking] = useState(false);
  const cancelled = instance.status === 'cancelled';
  const next: InstanceScopeValues = {
    instructorId: guest ? null : instance.instructorId,
    instructorName: guest || null,
    location: place.trim() || null,
  };
  const notice =
    instance.bookedCount > 0
      ? t('classes.instance.cancelConfirmBooked', { count: instance.bookedCount })
      : t('classes.instance.cancelConfirmNoBookings');

  const run = async (fn: () => Promise<unknown>) => {
    setWorking(true);
    setError(null);
    try {
      await fn();
      setScope(null);
      onClose();
    } catch (err) {
      setError(formErrorText(err));
    } finally {
      setWorking(false);
    }
  };
  const save = (which: 'this' | 'all') =>
    run(() =>
      wrapped(() =>
        callStore('classStore', 'saveInstance', {
          instanceId: instance.id,
          next,
          notes: notes.trim() || null,
          scope: which,
        }),
      ),
    );
  const cancel = (which: 'this' | 'all') =>
    run(() =>
      which === 'all' && series
        ? callStore('classStore', 'cancelSeries', { templateId: series.id, fromIso: instance.date })
        : wrapped(() => callStore('classStore', 'cancelInstance', { instanceId: instance.id })),
    );
  const askSave = async () => {
    try {
      const ask = await callStore('classStore', 'needsSeriesScope', { instanceId: instance.id, next });
      if (ask) setScope('save');
      else await save('this');
    } catch (err) {
      setError(formErrorText(err));
    }
  };

  return (
    <>
      <Modal
        isOpen={scope === null && !confirmCancel}
        onClose={onClose}
        title={t('classes.instance.title', { name: instance.name })}
        onSubmit={() => void askSave()}
        footer={
          <>
            <Button
              variant="danger"
              disabled={working || saving || cancelled}
              onClick={() => (series ? setScope('cancel') : setConfirmCancel(true))}
              data-testid="cancel-class"
            >
              {t('classes.instance.cancelCta')}
            </Button>
            <span class="spacer" />
            <Button variant="outline" onClick={onClose}>
              {t('common.cancel')}
            </Button>
            <Button type="submit" disabled={cancelled} loading={working} data-testid="save-instance">
              {t('common.save')}
            </Button>
          </>
        }
      >
        <div class="stack gap-3" data-testid="instance-dialog">
          <dl class="summary">
            <dt>{t('classes.instance.date')}</dt>
            <dd>{instance.dateLabel}</dd>
            <dt>{t('classes.instance.time')}</dt>
            <dd>
              {instance.startTime.slice(0, 5)} · {instance.durationMin} {t('classes.instance.minAbbrev')}
            </dd>
            <dt>{t('classes.instance.status')}</dt>
            <dd>{t(`classes.instanceStatus.${instance.status}`)}</dd>
            {instance.maxCapacity != null && (
              <>
                <dt>{t('classes.template.maxCapacity')}</dt>
                <dd>{instance.maxCapacity}</dd>
              </>
            )}
          </dl>
          <Select
            label={t('classes.template.instructor')}
            value=""
            options={[{ value: '', label: t('classes.template.noInstructor') }]}
            onChange={() => setGuest('')}
          />
          <Input
            label={t('classes.template.guestInstructor')}
            {...htmlAttrs({ placeholder: t('classes.template.guestInstructorPlaceholder'), maxLength: GUEST_MAX })}
            value={guest}
            onInput={(e) => setGuest(e.currentTarget.value)}
          />
          <Input
            label={t('classes.template.location')}
            value={place}
            onInput={(e) => setPlace(e.currentTarget.value)}
            data-testid="instance-location"
          />
          <Textarea
            label={t('classes.instance.notes')}
            {...htmlAttrs({ value: notes })}
            onInput={(e) => setNotes(e.currentTarget.value)}
          />
          {series && (
            <div class="row gap-2">
              <span>{t('classes.schedule.repeatsWeekly')}</span>
              <Button
                size="sm"
                variant="outline"
                disabled={working || saving || cancelled}
                onClick={() => onEditSeries(series)}
                data-testid="edit-series"
              >
                {t('classes.schedule.editSeries')}
              </Button>
            </div>
          )}
          {error && (
            <p class="field-error" role="alert" data-testid="instance-error">
              {error}
            </p>
          )}
        </div>
      </Modal>
      {scope && (
        <Modal
          isOpen
          size="sm"
          onClose={() => setScope(null)}
          title={t(scope === 'save' ? 'classes.schedule.scopeEditTitle' : 'classes.schedule.cancelScopeTitle')}
          footer={
            <>
              <Button variant="outline" disabled={working} onClick={() => setScope(null)}>
                {t('common.cancel')}
              </Button>
              <Button
                variant={scope === 'cancel' ? 'danger' : 'primary'}
                disabled={working}
                onClick={() => (scope === 'save' ? save('this') : cancel('this'))}
                data-testid="scope-this"
              >
                {t(scope === 'save' ? 'classes.schedule.scopeThis' : 'classes.schedule.cancelThis')}
              </Button>
              <Button
                variant={scope === 'cancel' ? 'danger' : 'primary'}
                loading={working}
                onClick={() => (scope === 'save' ? save('all') : cancel('all'))}
                data-testid="scope-all"
              >
                {t(scope === 'save' ? 'classes.schedule.scopeAll' : 'classes.schedule.cancelFollowing')}
              </Button>
            </>
          }
        >
          <p class="text-secondary">
            {scope === 'save'
              ? t('classes.schedule.scopeEditMessage')
              : `${notice} ${t('classes.schedule.cancelScopeMessage')}`}
          </p>
          {error && <p class="field-error">{error}</p>}
        </Modal>
      )}
      <ConfirmModal
        isOpen={confirmCancel}
        title={t('classes.instance.cancelConfirmTitle')}
        message={notice}
        confirmLabel={t('classes.instance.cancelCta')}
        cancelLabel={t('classes.instance.keepCta')}
        destructive
        loading={working}
        onConfirm={() => cancel('this')}
        onClose={() => setConfirmCancel(false)}
      />
    </>
  );
}
