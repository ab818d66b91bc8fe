-- Clinical services: the seven calls the desk queues offline and replays
-- (bookings, seats, attendance, packs and payments), and the consent rules.
--
-- Appointments, seats, packs and service payments are written only here: their
-- tables are read-only over REST. Each procedure derives the gym from the row it
-- targets, requires an active owner, admin or practitioner membership there, and
-- makes every check the desk makes again, plus those the desk cannot make (the
-- past, availability and time off in the gym's zone, seats counted under a row
-- lock, the pack pick, the practitioner payment rules).
--
-- Every call is idempotent on the ids the desk draws: a replay whose ids already
-- carry the same effect answers success and records nothing again. Business
-- refusals carry the bare code as the message (42501 not allowed, P0002 no such
-- row, 22023 bad argument, P0001 refused); an overlapping booking that slips past
-- the check fails on the exclusion constraint with 23P01.

set client_min_messages = warning;

-- Helpers ----------------------------------------------------------------------

-- The gym's zone; the default zone when the gym has none or an unknown one.
create or replace function public.svc_gym_zone(p_gym_id uuid)
returns text
language plpgsql stable
set search_path = public, pg_temp
as $$
declare
  v_zone text;
begin
  select timezone into v_zone from public.gyms where id = p_gym_id;
  if v_zone is null or not exists (select 1 from pg_timezone_names where name = v_zone) then
    return 'America/Argentina/Buenos_Aires';
  end if;
  return v_zone;
end
$$;

-- The caller's active staff role in the gym; NOT_ALLOWED for anyone else.
create or replace function public.svc_require_staff(p_gym_id uuid)
returns text
language plpgsql stable
set search_path = public, pg_temp
as $$
declare
  v_role text;
begin
  select m.role into v_role
  from public.gym_memberships m
  where m.gym_id = p_gym_id and m.profile_id = auth.uid() and m.status = 'active'
    and m.role in ('owner', 'admin', 'practitioner')
  order by case m.role when 'owner' then 0 when 'admin' then 1 else 2 end
  limit 1;
  if v_role is null then
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
  return v_role;
end
$$;

-- The caller's role in the gym of an appointment the caller may change: any for
-- an owner or admin, their own for a practitioner; NOT_ALLOWED for anyone else.
create or replace function public.svc_require_appointment_staff(p_gym_id uuid, p_practitioner_id uuid)
returns text
language plpgsql stable
set search_path = public, pg_temp
as $$
declare
  v_role text := public.svc_require_staff(p_gym_id);
begin
  if v_role not in ('owner', 'admin') and p_practitioner_id <> auth.uid() then
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
  return v_role;
end
$$;

-- A patient of the gym whom the caller may book: any for an administrator, one in
-- the caller's care for a practitioner.
create or replace function public.svc_require_patient(p_gym_id uuid, p_patient_id uuid, p_role text)
returns void
language plpgsql stable
set search_path = public, pg_temp
as $$
begin
  if p_patient_id is null
     or not exists (select 1 from public.gym_service_patients where id = p_patient_id and gym_id = p_gym_id) then
    raise exception 'PATIENT_NOT_FOUND' using errcode = 'P0002';
  end if;
  if p_role not in ('owner', 'admin') and not public.cares_for_patient(p_patient_id) then
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
end
$$;

-- The appointment's status after an attendance change, from its seats.
create or replace function public.svc_derived_status(p_appointment_id uuid)
returns text
language sql stable
set search_path = public, pg_temp
as $$
  select case
    when bool_or(status = 'attended') then 'completed'
    when bool_or(status = 'no_show') and not bool_or(status = 'booked') then 'no_show'
    else 'scheduled'
  end
  from public.gym_service_attendees where appointment_id = p_appointment_id
$$;

-- Bookings ---------------------------------------------------------------------

create or replace function public.create_service_appointment(
  p_appointment_id uuid, p_service_id uuid, p_practitioner_id uuid, p_starts_at timestamptz,
  p_patient_id uuid default null, p_attendee_id uuid default null, p_location text default null)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid      uuid := public.require_uid();
  v_service  public.gym_services%rowtype;
  v_existing public.gym_service_appointments%rowtype;
  v_role     text;
  v_zone     text;
  v_ends     timestamptz;
  v_local_s  timestamp;
  v_local_e  timestamp;
  v_location text := nullif(btrim(coalesce(p_location, '')), '');
begin
  if p_appointment_id is null or p_starts_at is null or p_practitioner_id is null then
    raise exception 'invalid_argument' using errcode = '22023';
  end if;
  if (p_patient_id is null) <> (p_attendee_id is null) then
    raise exception 'invalid_argument' using errcode = '22023';
  end if;
  select * into v_service from public.gym_services where id = p_service_id;
  if not found then
    raise exception 'SERVICE_NOT_FOUND' using errcode = 'P0002';
  end if;
  v_role := public.svc_require_staff(v_service.gym_id);

  -- A replay: the appointment (and its first seat) already exist under these ids.
  select * into v_existing from public.gym_service_appointments where id = p_appointment_id;
  if found then
    if v_existing.gym_id = v_service.gym_id and v_existing.service_id = p_service_id
       and v_existing.practitioner_id = p_practitioner_id and v_existing.starts_at = p_starts_at
       and (v_role in ('owner', 'admin') or p_practitioner_id = v_uid)
       and (p_attendee_id is null or exists (
             select 1 from public.gym_service_attendees
             where id = p_attendee_id and appointment_id = p_appointment_id and patient_id = p_patient_id)) then
      return p_appointment_id;
    end if;
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
  if p_attendee_id is not null and exists (select 1 from public.gym_service_attendees where id = p_attendee_id) then
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;

  if not v_service.active then
    raise exception 'SERVICE_INACTIVE' using errcode = 'P0001';
  end if;
  if v_role not in ('owner', 'admin') and p_practitioner_id <> v_uid then
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
  if not exists (
       select 1 from public.gym_service_practitioners sp
       join public.gym_memberships m
         on m.gym_id = sp.gym_id and m.profile_id = sp.practitioner_id and m.status = 'active'
        and m.role in ('owner', 'admin', 'practitioner')
       where sp.service_id = p_service_id and sp.practitioner_id = p_practitioner_id) then
    raise exception 'PRACTITIONER_NOT_ASSIGNED' using errcode = 'P0001';
  end if;
  if p_patient_id is not null then
    perform public.svc_require_patient(v_service.gym_id, p_patient_id, v_role);
  end if;

  v_ends := p_starts_at + make_interval(mins => v_service.duration_min);
  if p_starts_at < now() then
    raise exception 'SLOT_IN_PAST' using errcode = 'P0001';
  end if;
  -- The practitioner's weekly windows are wall-clock times in the gym's zone.
  v_zone := public.svc_gym_zone(v_service.gym_id);
  v_local_s := p_starts_at at time zone v_zone;
  v_local_e := v_ends at time zone v_zone;
  if not exists (
       select 1 from public.gym_practitioner_availability w
       where w.gym_id = v_service.gym_id and w.practitioner_id = p_practitioner_id
         and w.weekday = extract(dow from v_local_s)::integer
         and w.start_time <= v_local_s::time
         and v_local_e <= v_local_s::date + w.end_time) then
    raise exception 'OUTSIDE_AVAILABILITY' using errcode = 'P0001';
  end if;
  if exists (
       select 1 from public.gym_practitioner_time_off t
       where t.practitioner_id = p_practitioner_id and t.gym_id = v_service.gym_id
         and t.starts_at < v_ends and t.ends_at > p_starts_at) then
    raise exception 'PRACTITIONER_TIME_OFF' using errcode = 'P0001';
  end if;
  if exists (
       select 1 from public.gym_service_appointments a
       where a.practitioner_id = p_practitioner_id and a.status <> 'cancelled'
         and a.starts_at < v_ends and a.ends_at > p_starts_at) then
    raise exception 'SLOT_TAKEN' using errcode = 'P0001';
  end if;

  -- A booking made at the same moment by another session is caught by the
  -- exclusion constraint (23P01).
  begin
    insert into public.gym_service_appointments
      (id, gym_id, service_id, practitioner_id, starts_at, ends_at, capacity, price, currency, status,
       location, created_by)
    values
      (p_appointment_id, v_service.gym_id, p_service_id, p_practitioner_id, p_starts_at, v_ends,
       case when v_service.kind = 'individual' then 1 else v_service.capacity end,
       v_service.price, v_service.currency, 'scheduled', left(v_location, 120), v_uid);
  exception when exclusion_violation then
    raise exception 'SLOT_TAKEN' using errcode = '23P01';
  end;
  if p_patient_id is not null then
    insert into public.gym_service_attendees (id, gym_id, appointment_id, patient_id, status, booked_by)
    values (p_attendee_id, v_service.gym_id, p_appointment_id, p_patient_id, 'booked', v_uid);
  end if;
  return p_appointment_id;
end
$$;

create or replace function public.add_service_attendee(p_attendee_id uuid, p_appointment_id uuid, p_patient_id uuid)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid  uuid := public.require_uid();
  v_appt public.gym_service_appointments%rowtype;
  v_seat public.gym_service_attendees%rowtype;
  v_role text;
begin
  if p_attendee_id is null then
    raise exception 'invalid_argument' using errcode = '22023';
  end if;
  -- The appointment's row lock serialises the seat count.
  select * into v_appt from public.gym_service_appointments where id = p_appointment_id for update;
  if not found then
    raise exception 'APPOINTMENT_NOT_FOUND' using errcode = 'P0002';
  end if;
  v_role := public.svc_require_appointment_staff(v_appt.gym_id, v_appt.practitioner_id);
  perform public.svc_require_patient(v_appt.gym_id, p_patient_id, v_role);

  select * into v_seat from public.gym_service_attendees where id = p_attendee_id;
  if found then
    if v_seat.appointment_id <> p_appointment_id or v_seat.patient_id <> p_patient_id then
      raise exception 'NOT_ALLOWED' using errcode = '42501';
    end if;
    if v_seat.status <> 'cancelled' then
      return p_attendee_id;  -- a replay: the seat is already held
    end if;
  end if;

  if v_appt.status <> 'scheduled' then
    raise exception 'APPOINTMENT_NOT_SCHEDULED' using errcode = 'P0001';
  end if;
  if (select count(*) from public.gym_service_attendees
      where appointment_id = p_appointment_id and status in ('booked', 'attended')) >= v_appt.capacity
     or exists (select 1 from public.gym_service_attendees
                where appointment_id = p_appointment_id and patient_id = p_patient_id
                  and status in ('booked', 'attended')) then
    raise exception 'APPOINTMENT_FULL' using errcode = 'P0001';
  end if;

  if v_seat.id is not null then
    update public.gym_service_attendees
    set status = 'booked', cancelled_at = null, cancelled_by = null, booked_by = v_uid, booked_at = now(),
        updated_at = now()
    where id = p_attendee_id;
  else
    insert into public.gym_service_attendees (id, gym_id, appointment_id, patient_id, status, booked_by)
    values (p_attendee_id, v_appt.gym_id, p_appointment_id, p_patient_id, 'booked', v_uid);
  end if;
  return p_attendee_id;
end
$$;

-- Cancellations ----------------------------------------------------------------

create or replace function public.cancel_service_attendance(p_attendee_id uuid)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid  uuid := public.require_uid();
  v_seat public.gym_service_attendees%rowtype;
  v_appt public.gym_service_appointments%rowtype;
  v_role text;
  v_kind text;
begin
  select * into v_seat from public.gym_service_attendees where id = p_attendee_id;
  if not found then
    raise exception 'ATTENDEE_NOT_FOUND' using errcode = 'P0002';
  end if;
  select * into v_appt from public.gym_service_appointments where id = v_seat.appointment_id for update;
  select * into v_seat from public.gym_service_attendees where id = p_attendee_id;
  v_role := public.svc_require_appointment_staff(v_appt.gym_id, v_appt.practitioner_id);
  if v_seat.status = 'cancelled' then
    return p_attendee_id;  -- a replay
  end if;
  if v_appt.status = 'cancelled' then
    raise exception 'APPOINTMENT_NOT_SCHEDULED' using errcode = 'P0001';
  end if;
  if v_seat.status <> 'booked' then
    raise exception 'ATTENDANCE_ALREADY_MARKED' using errcode = 'P0001';
  end if;

  update public.gym_service_attendees
  set status = 'cancelled', cancelled_at = now(), cancelled_by = v_uid, updated_at = now()
  where id = p_attendee_id;
  select kind into v_kind from public.gym_services where id = v_appt.service_id;
  if v_kind = 'individual' and not exists (
       select 1 from public.gym_service_attendees
       where appointment_id = v_appt.id and status in ('booked', 'attended')) then
    update public.gym_service_appointments
    set status = 'cancelled', cancelled_at = now(), cancelled_by = v_uid, updated_at = now()
    where id = v_appt.id;
  end if;
  return p_attendee_id;
end
$$;

create or replace function public.cancel_service_appointment(p_appointment_id uuid)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid  uuid := public.require_uid();
  v_appt public.gym_service_appointments%rowtype;
  v_role text;
begin
  select * into v_appt from public.gym_service_appointments where id = p_appointment_id for update;
  if not found then
    raise exception 'APPOINTMENT_NOT_FOUND' using errcode = 'P0002';
  end if;
  v_role := public.svc_require_appointment_staff(v_appt.gym_id, v_appt.practitioner_id);
  if v_appt.status = 'cancelled' then
    return p_appointment_id;  -- a replay
  end if;
  if exists (select 1 from public.gym_service_attendees
             where appointment_id = p_appointment_id and status in ('attended', 'no_show')) then
    raise exception 'ATTENDANCE_ALREADY_MARKED' using errcode = 'P0001';
  end if;
  update public.gym_service_appointments
  set status = 'cancelled', cancelled_at = now(), cancelled_by = v_uid, updated_at = now()
  where id = p_appointment_id;
  update public.gym_service_attendees
  set status = 'cancelled', cancelled_at = now(), cancelled_by = v_uid, updated_at = now()
  where appointment_id = p_appointment_id and status = 'booked';
  return p_appointment_id;
end
$$;

-- Attendance -------------------------------------------------------------------
-- A seat marked attended with nothing paying for it takes one session of the
-- patient's best pack (one for this service before one for any service, then the
-- oldest; not exhausted; not expired on the appointment's day in the gym's zone).
-- A seat leaving attended gives its session back.

create or replace function public.mark_service_attendance(p_attendee_id uuid, p_status text)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid  uuid := public.require_uid();
  v_seat public.gym_service_attendees%rowtype;
  v_appt public.gym_service_appointments%rowtype;
  v_role text;
  v_pack uuid;
  v_day  date;
begin
  if p_status is null or p_status not in ('attended', 'no_show', 'booked') then
    raise exception 'invalid_status' using errcode = '22023';
  end if;
  select * into v_seat from public.gym_service_attendees where id = p_attendee_id;
  if not found then
    raise exception 'ATTENDEE_NOT_FOUND' using errcode = 'P0002';
  end if;
  select * into v_appt from public.gym_service_appointments where id = v_seat.appointment_id for update;
  select * into v_seat from public.gym_service_attendees where id = p_attendee_id for update;
  v_role := public.svc_require_appointment_staff(v_appt.gym_id, v_appt.practitioner_id);
  if v_seat.status = 'cancelled' then
    raise exception 'ATTENDANCE_CANCELLED' using errcode = 'P0001';
  end if;
  if v_appt.status = 'cancelled' then
    raise exception 'APPOINTMENT_NOT_SCHEDULED' using errcode = 'P0001';
  end if;
  if v_seat.status = p_status then
    return p_attendee_id;  -- a replay, or nothing to change
  end if;

  if p_status = 'attended' then
    if v_seat.finance_id is null and v_seat.pack_id is null then
      v_day := (v_appt.starts_at at time zone public.svc_gym_zone(v_appt.gym_id))::date;
      select p.id into v_pack
      from public.gym_service_packs p
      where p.patient_id = v_seat.patient_id and p.gym_id = v_appt.gym_id
        and (p.service_id is null or p.service_id = v_appt.service_id)
        and p.sessions_used < p.sessions_total
        and (p.expires_on is null or p.expires_on >= v_day)
      order by (p.service_id is null), p.created_at, p.id
      limit 1
      for update;
      if v_pack is not null then
        update public.gym_service_packs set sessions_used = sessions_used + 1, updated_at = now() where id = v_pack;
        v_seat.pack_id := v_pack;
      end if;
    end if;
  elsif v_seat.status = 'attended' and v_seat.pack_id is not null then
    update public.gym_service_packs
    set sessions_used = greatest(sessions_used - 1, 0), updated_at = now()
    where id = v_seat.pack_id;
    v_seat.pack_id := null;
  end if;

  update public.gym_service_attendees
  set status = p_status, pack_id = v_seat.pack_id, updated_at = now()
  where id = p_attendee_id;
  update public.gym_service_appointments
  set status = public.svc_derived_status(v_appt.id), updated_at = now()
  where id = v_appt.id;
  return p_attendee_id;
end
$$;

-- Packs ------------------------------------------------------------------------

create or replace function public.sell_service_pack(
  p_pack_id uuid, p_patient_id uuid, p_service_id uuid, p_sessions_total integer, p_price numeric,
  p_expires_on date default null)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid      uuid := public.require_uid();
  v_patient  public.gym_service_patients%rowtype;
  v_existing public.gym_service_packs%rowtype;
  v_currency text;
begin
  if p_pack_id is null then
    raise exception 'invalid_argument' using errcode = '22023';
  end if;
  select * into v_patient from public.gym_service_patients where id = p_patient_id;
  if not found then
    raise exception 'PATIENT_NOT_FOUND' using errcode = 'P0002';
  end if;
  if public.svc_require_staff(v_patient.gym_id) not in ('owner', 'admin') then
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
  select * into v_existing from public.gym_service_packs where id = p_pack_id;
  if found then
    if v_existing.gym_id = v_patient.gym_id and v_existing.patient_id = p_patient_id
       and v_existing.service_id is not distinct from p_service_id
       and v_existing.sessions_total = p_sessions_total and v_existing.price = p_price
       and v_existing.expires_on is not distinct from p_expires_on then
      return p_pack_id;  -- a replay
    end if;
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
  if p_sessions_total is null or p_sessions_total not between 1 and 500
     or p_price is null or p_price < 0 or p_price > 1000000000 then
    raise exception 'invalid_argument' using errcode = '22023';
  end if;
  if p_service_id is not null then
    select currency into v_currency from public.gym_services where id = p_service_id and gym_id = v_patient.gym_id;
    if not found then
      raise exception 'SERVICE_NOT_FOUND' using errcode = 'P0002';
    end if;
  else
    select currency into v_currency from public.gyms where id = v_patient.gym_id;
  end if;
  insert into public.gym_service_packs
    (id, gym_id, patient_id, service_id, sessions_total, sessions_used, price, currency, expires_on, sold_by)
  values
    (p_pack_id, v_patient.gym_id, p_patient_id, p_service_id, p_sessions_total, 0, p_price,
     coalesce(v_currency, 'USD'), p_expires_on, v_uid);
  return p_pack_id;
end
$$;

-- Payments ---------------------------------------------------------------------
-- One call pays one seat or one pack. The idempotency key is the id of the income
-- transaction and of the service payment row, so a replay pays nothing twice.
-- Administrators choose the amount, date and category. A practitioner (when the
-- gym lets them collect) takes exactly the session's price for a seat of their
-- own appointment, dated within the last 7 days of the gym's calendar, booked on
-- the gym's default "services" income category.

create or replace function public.register_service_payment(
  p_idempotency_key uuid, p_attendee_id uuid, p_pack_id uuid, p_amount numeric, p_category_id uuid,
  p_paid_on date)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid      uuid := public.require_uid();
  v_gym      uuid;
  v_role     text;
  v_seat     public.gym_service_attendees%rowtype;
  v_appt     public.gym_service_appointments%rowtype;
  v_pack     public.gym_service_packs%rowtype;
  v_paid     public.gym_service_payments%rowtype;
  v_patient  uuid;
  v_currency text;
  v_category uuid;
  v_today    date;
  v_admin    boolean;
begin
  if p_idempotency_key is null or (p_attendee_id is null) = (p_pack_id is null) then
    raise exception 'invalid_argument' using errcode = '22023';
  end if;
  if p_attendee_id is not null then
    select * into v_seat from public.gym_service_attendees where id = p_attendee_id;
    if not found then
      raise exception 'ATTENDEE_NOT_FOUND' using errcode = 'P0002';
    end if;
    select * into v_appt from public.gym_service_appointments where id = v_seat.appointment_id for update;
    select * into v_seat from public.gym_service_attendees where id = p_attendee_id for update;
    v_gym := v_seat.gym_id;
    v_patient := v_seat.patient_id;
    v_currency := v_appt.currency;
  else
    select * into v_pack from public.gym_service_packs where id = p_pack_id for update;
    if not found then
      raise exception 'PACK_NOT_FOUND' using errcode = 'P0002';
    end if;
    v_gym := v_pack.gym_id;
    v_patient := v_pack.patient_id;
    v_currency := v_pack.currency;
  end if;
  v_role := public.svc_require_staff(v_gym);
  v_admin := v_role in ('owner', 'admin');

  -- A replay: the payment with this key is recorded for this very target.
  select * into v_paid from public.gym_service_payments where id = p_idempotency_key;
  if found then
    if v_paid.gym_id = v_gym and v_paid.attendee_id is not distinct from p_attendee_id
       and v_paid.pack_id is not distinct from p_pack_id then
      return p_idempotency_key;
    end if;
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
  if exists (select 1 from public.gym_finances where id = p_idempotency_key) then
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;

  if p_attendee_id is not null then
    if not v_admin and not (v_role = 'practitioner' and v_appt.practitioner_id = v_uid
                            and (select practitioners_can_collect_payments from public.gyms where id = v_gym)) then
      raise exception 'NOT_ALLOWED' using errcode = '42501';
    end if;
    if v_seat.finance_id is not null then
      raise exception 'ALREADY_PAID' using errcode = 'P0001';
    end if;
    if v_seat.pack_id is not null then
      raise exception 'COVERED_BY_PACK' using errcode = 'P0001';
    end if;
    if v_seat.status = 'cancelled' or v_appt.status = 'cancelled' then
      raise exception 'APPOINTMENT_NOT_SCHEDULED' using errcode = 'P0001';
    end if;
  else
    if not v_admin then
      raise exception 'NOT_ALLOWED' using errcode = '42501';
    end if;
    if v_pack.paid_at is not null then
      raise exception 'ALREADY_PAID' using errcode = 'P0001';
    end if;
  end if;

  if p_amount is null or p_amount <= 0 or p_amount > 1000000000 or p_paid_on is null then
    raise exception 'invalid_argument' using errcode = '22023';
  end if;
  if not v_admin then
    v_today := (now() at time zone public.svc_gym_zone(v_gym))::date;
    if p_amount <> v_appt.price or p_paid_on < v_today - 7 or p_paid_on > v_today then
      raise exception 'NOT_ALLOWED' using errcode = '42501';
    end if;
  end if;

  if v_admin and p_category_id is not null then
    select id into v_category from public.finance_categories
    where id = p_category_id and gym_id = v_gym and type = 'income';
    if v_category is null then
      raise exception 'invalid_category' using errcode = '22023';
    end if;
  else
    select id into v_category from public.finance_categories
    where gym_id = v_gym and type = 'income' and is_default and name = 'services' and not archived
    order by sort_order, created_at
    limit 1;
    if v_category is null then
      raise exception 'SERVICES_CATEGORY_MISSING' using errcode = 'P0001';
    end if;
  end if;

  insert into public.gym_finances
    (id, gym_id, category_id, amount, currency, description, client_id, recorded_by, transaction_date, source)
  values
    (p_idempotency_key, v_gym, v_category, p_amount, v_currency, null,
     (select profile_id from public.gym_service_patients where id = v_patient), v_uid, p_paid_on, 'services');
  insert into public.gym_service_payments
    (id, gym_id, attendee_id, pack_id, finance_id, amount, currency, paid_on, recorded_by)
  values
    (p_idempotency_key, v_gym, p_attendee_id, p_pack_id, p_idempotency_key, p_amount, v_currency, p_paid_on, v_uid);
  if p_attendee_id is not null then
    update public.gym_service_attendees
    set finance_id = p_idempotency_key, paid_at = now(), updated_at = now() where id = p_attendee_id;
  else
    update public.gym_service_packs
    set finance_id = p_idempotency_key, paid_at = now(), updated_at = now() where id = p_pack_id;
  end if;
  return p_idempotency_key;
end
$$;

-- Consents ---------------------------------------------------------------------
-- A patient has at most one active consent (a second one recorded on another
-- device is refused), and a revoked consent stays revoked.

create unique index if not exists uq_gym_service_patient_consents_active
  on public.gym_service_patient_consents (patient_id) where revoked_at is null;

create or replace function public.guard_patient_consent()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
  -- Someone outside the gym is refused by the row rules, and learns nothing here.
  if public.is_request_role()
     and not public.is_gym_staff(new.gym_id, array['owner', 'admin', 'practitioner']) then
    return new;
  end if;
  if tg_op = 'INSERT' then
    if new.revoked_at is null and exists (
         select 1 from public.gym_service_patient_consents
         where patient_id = new.patient_id and revoked_at is null and id <> new.id) then
      raise exception 'CONSENT_ALREADY_ACTIVE' using errcode = 'P0001';
    end if;
  elsif old.revoked_at is not null
        and (new.revoked_at is distinct from old.revoked_at or new.revoked_by is distinct from old.revoked_by) then
    raise exception 'consent revocation is final' using errcode = '42501';
  elsif public.is_request_role()
        and (new.recorded_at is distinct from old.recorded_at
             or new.form_reference is distinct from old.form_reference) then
    raise exception 'a recorded consent cannot be changed' using errcode = '42501';
  end if;
  return new;
end
$$;

drop trigger if exists guard_patient_consent on public.gym_service_patient_consents;
create trigger guard_patient_consent
  before insert or update on public.gym_service_patient_consents
  for each row execute function public.guard_patient_consent();

-- Grants -----------------------------------------------------------------------

revoke execute on function
  public.create_service_appointment(uuid, uuid, uuid, timestamptz, uuid, uuid, text),
  public.add_service_attendee(uuid, uuid, uuid),
  public.cancel_service_attendance(uuid),
  public.cancel_service_appointment(uuid),
  public.mark_service_attendance(uuid, text),
  public.sell_service_pack(uuid, uuid, uuid, integer, numeric, date),
  public.register_service_payment(uuid, uuid, uuid, numeric, uuid, date),
  public.svc_gym_zone(uuid), public.svc_require_staff(uuid), public.svc_require_patient(uuid, uuid, text),
  public.svc_derived_status(uuid)
  from public, anon;
grant execute on function
  public.create_service_appointment(uuid, uuid, uuid, timestamptz, uuid, uuid, text),
  public.add_service_attendee(uuid, uuid, uuid),
  public.cancel_service_attendance(uuid),
  public.cancel_service_appointment(uuid),
  public.mark_service_attendance(uuid, text),
  public.sell_service_pack(uuid, uuid, uuid, integer, numeric, date),
  public.register_service_payment(uuid, uuid, uuid, numeric, uuid, date)
  to authenticated;
