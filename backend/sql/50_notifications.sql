-- Notifications: what writes a row into public.notifications, and who gets one.
--
-- Every row reaches its user's private channel "user:<profile_id>" through the
-- broadcast trigger of 40_triggers.sql, with its id and created_at. Sources:
--   membership_request     a member's pending request to join   -> the gym's owners and admins
--   staff_invite_accepted  accept_staff_invite (30_procedures)   -> the gym's owners and admins
--   class_capacity_full    a booking that takes the last seat    -> the gym's owners and admins
--   service_booked         a seat booked in an appointment       -> the appointment's practitioner
--   service_cancelled      a booked seat cancelled               -> the appointment's practitioner
--   finance_weekly_summary send_weekly_finance_summaries()       -> the gym's owners and admins
-- Nobody is told about what they did themselves. A recipient who switched a
-- kind off (notification_prefs: {"<kind>": false}) gets no row of it: the gate
-- below drops the row before it is stored, whatever wrote it.

set client_min_messages = warning;

-- The preference gate ------------------------------------------------------------

create or replace function public.notification_pref_gate()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  if exists (select 1 from public.profiles p
             where p.id = new.profile_id and p.notification_prefs -> new.type = 'false'::jsonb) then
    return null;
  end if;
  return new;
end
$$;

drop trigger if exists notification_pref_gate on public.notifications;
create trigger notification_pref_gate
  before insert on public.notifications
  for each row execute function public.notification_pref_gate();

-- Helpers --------------------------------------------------------------------------

-- Writes one notification of that kind to every active owner and admin of the gym
-- but the one who caused it; answers how many rows were stored.
create or replace function public.notify_gym_admins(p_gym_id uuid, p_type text, p_data jsonb, p_except uuid)
returns integer
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_count integer;
begin
  insert into public.notifications (profile_id, gym_id, type, data)
  select m.profile_id, p_gym_id, p_type, p_data
  from public.gym_memberships m
  where m.gym_id = p_gym_id and m.status = 'active' and m.role in ('owner', 'admin')
    and m.profile_id is distinct from p_except
  group by m.profile_id;
  get diagnostics v_count = row_count;
  return v_count;
end
$$;

-- The name a person is shown by: the profile's full name, else its address.
create or replace function public.notification_person_name(p_profile_id uuid)
returns text
language sql stable
security definer
set search_path = public, pg_temp
as $$
  select coalesce(nullif(btrim(p.full_name), ''), nullif(btrim(p.email), ''), '')
  from public.profiles p where p.id = p_profile_id
$$;

-- A local date and "HH:MM" in the gym's zone as an instant; null when either does
-- not read (the client then shows the text without a time).
create or replace function public.notification_local_instant(p_gym_id uuid, p_date date, p_time text)
returns timestamptz
language plpgsql stable
security definer
set search_path = public, pg_temp
as $$
declare
  v_zone text;
begin
  select coalesce((select name from pg_timezone_names where name = g.timezone), 'UTC') into v_zone
  from public.gyms g where g.id = p_gym_id;
  return (p_date + p_time::time) at time zone coalesce(v_zone, 'UTC');
exception when others then
  return null;
end
$$;

-- Membership requests ------------------------------------------------------------

create or replace function public.notify_membership_request()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  if new.role <> 'client' or new.status <> 'pending' then
    return new;
  end if;
  if tg_op = 'UPDATE' and old.status = 'pending' then
    return new;
  end if;
  perform public.notify_gym_admins(
    new.gym_id, 'membership_request',
    jsonb_build_object('gymName', (select name from public.gyms where id = new.gym_id),
                       'memberName', public.notification_person_name(new.profile_id),
                       'membershipId', new.id),
    auth.uid());
  return new;
end
$$;

drop trigger if exists notify_membership_request on public.gym_memberships;
create trigger notify_membership_request
  after insert or update of status on public.gym_memberships
  for each row execute function public.notify_membership_request();

-- Classes reaching capacity ------------------------------------------------------
-- Told once per filling: when a seat taken (a new booking, or a cancelled one
-- taken again) makes the seats taken equal to the class's capacity. The class
-- row is locked first so that two last-seat bookings at once are counted one
-- after the other.

create or replace function public.notify_class_capacity_full()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_class public.gym_class_instances%rowtype;
  v_taken integer;
  v_starts timestamptz;
begin
  if new.status = 'cancelled' then
    return new;
  end if;
  if tg_op = 'UPDATE' and old.status <> 'cancelled' and old.instance_id = new.instance_id then
    return new;
  end if;
  select * into v_class from public.gym_class_instances where id = new.instance_id for update;
  if not found or v_class.max_capacity is null or v_class.max_capacity <= 0 then
    return new;
  end if;
  select count(*) into v_taken from public.gym_class_bookings
  where instance_id = new.instance_id and status <> 'cancelled';
  if v_taken <> v_class.max_capacity then
    return new;
  end if;
  v_starts := public.notification_local_instant(v_class.gym_id, v_class.date, v_class.start_time);
  perform public.notify_gym_admins(
    v_class.gym_id, 'class_capacity_full',
    jsonb_strip_nulls(jsonb_build_object(
      'gymName', (select name from public.gyms where id = v_class.gym_id),
      'className', v_class.name,
      'classId', v_class.id,
      'startsAt', v_starts)),
    auth.uid());
  return new;
end
$$;

drop trigger if exists notify_class_capacity_full on public.gym_class_bookings;
create trigger notify_class_capacity_full
  after insert or update of status, instance_id on public.gym_class_bookings
  for each row execute function public.notify_class_capacity_full();

-- Service bookings ---------------------------------------------------------------
-- The appointment's practitioner hears of each seat booked (a new seat, or a
-- cancelled one booked again) and each booked seat cancelled (one by one, or
-- with the whole appointment), unless the practitioner did it.

create or replace function public.notify_service_attendance()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_kind text;
  v_appt public.gym_service_appointments%rowtype;
begin
  if tg_op = 'INSERT' and new.status = 'booked' then
    v_kind := 'service_booked';
  elsif tg_op = 'UPDATE' and new.status = 'booked' and old.status = 'cancelled' then
    v_kind := 'service_booked';
  elsif tg_op = 'UPDATE' and new.status = 'cancelled' and old.status = 'booked' then
    v_kind := 'service_cancelled';
  else
    return new;
  end if;
  select * into v_appt from public.gym_service_appointments where id = new.appointment_id;
  if not found or v_appt.practitioner_id is not distinct from auth.uid() then
    return new;
  end if;
  -- Only a practitioner who still works at the gym is told.
  if not exists (select 1 from public.gym_memberships m
                 where m.gym_id = v_appt.gym_id and m.profile_id = v_appt.practitioner_id
                   and m.status = 'active' and m.role in ('owner', 'admin', 'practitioner')) then
    return new;
  end if;
  insert into public.notifications (profile_id, gym_id, type, data)
  values (v_appt.practitioner_id, v_appt.gym_id, v_kind,
          jsonb_build_object(
            'gymName', (select name from public.gyms where id = v_appt.gym_id),
            'patientName', coalesce((select nullif(btrim(full_name), '') from public.gym_service_patients
                                     where id = new.patient_id), ''),
            'serviceName', coalesce((select name from public.gym_services where id = v_appt.service_id), ''),
            'startsAt', v_appt.starts_at,
            'appointmentId', v_appt.id));
  return new;
end
$$;

drop trigger if exists notify_service_attendance on public.gym_service_attendees;
create trigger notify_service_attendance
  after insert or update of status on public.gym_service_attendees
  for each row execute function public.notify_service_attendance();

-- Weekly finance summary ---------------------------------------------------------
-- For each gym with transactions in the last complete week (Monday to Sunday in the
-- gym's zone), its income and expense in the gym's currency go to its owners and
-- admins. Run by the backend on a schedule (any time, as often as it likes: a
-- recipient gets one summary per gym and week) or on demand by the service role.
-- Answers the number of notifications stored.

create or replace function public.send_weekly_finance_summaries(p_at timestamptz default now())
returns integer
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_gym record;
  v_week_start date;
  v_week_end date;
  v_total integer := 0;
  v_count integer;
begin
  -- One run at a time, so two runs never both see a summary as missing.
  perform pg_advisory_xact_lock(hashtext('public.send_weekly_finance_summaries'));
  for v_gym in
    select g.id, g.name, g.currency,
           coalesce((select z.name from pg_timezone_names z where z.name = g.timezone), 'UTC') as zone
    from public.gyms g
  loop
    v_week_end := date_trunc('week', p_at at time zone v_gym.zone)::date;
    v_week_start := v_week_end - 7;
    with week as (
      select c.type, f.amount
      from public.gym_finances f
      join public.finance_categories c on c.id = f.category_id
      where f.gym_id = v_gym.id and f.currency = v_gym.currency
        and f.transaction_date >= v_week_start and f.transaction_date < v_week_end
    ), totals as (
      select count(*) as n,
             coalesce(sum(amount) filter (where type = 'income'), 0)::numeric(14, 2) as income,
             coalesce(sum(amount) filter (where type = 'expense'), 0)::numeric(14, 2) as expense
      from week
    )
    insert into public.notifications (profile_id, gym_id, type, data)
    select m.profile_id, v_gym.id, 'finance_weekly_summary',
           jsonb_build_object('gymName', v_gym.name, 'income', t.income::text, 'expense', t.expense::text,
                              'currency', v_gym.currency, 'weekStart', v_week_start)
    from totals t
    join public.gym_memberships m
      on m.gym_id = v_gym.id and m.status = 'active' and m.role in ('owner', 'admin')
    where t.n > 0
      and not exists (select 1 from public.notifications n
                      where n.profile_id = m.profile_id and n.gym_id = v_gym.id
                        and n.type = 'finance_weekly_summary'
                        and n.data ->> 'weekStart' = v_week_start::text)
    group by m.profile_id, t.income, t.expense;
    get diagnostics v_count = row_count;
    v_total := v_total + v_count;
  end loop;
  return v_total;
end
$$;

revoke execute on function
  public.notification_pref_gate(), public.notify_gym_admins(uuid, text, jsonb, uuid),
  public.notification_person_name(uuid), public.notification_local_instant(uuid, date, text),
  public.notify_membership_request(), public.notify_class_capacity_full(),
  public.notify_service_attendance(), public.send_weekly_finance_summaries(timestamptz)
  from public, anon, authenticated;
grant execute on function public.send_weekly_finance_summaries(timestamptz) to service_role;
