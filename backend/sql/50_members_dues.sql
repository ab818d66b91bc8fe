-- Membership requests and dues payments.
--
-- request_gym_membership files a person's own request to join a gym;
-- approve_gym_member / reject_gym_member answer it. register_dues_payment and
-- create_dues_plan_with_first_payment are replayed from the desk's offline queue:
-- each is idempotent on p_idempotency_key, which is also the id of the income
-- transaction it records, so a replay records nothing a second time and answers
-- the same id. The applied keys are kept apart from the transactions
-- (dues_payment_keys), so a plain row under a key never passes for an applied
-- payment.
--
-- Every procedure runs as its owner and, but for the request to join, checks that
-- the caller is an active owner or admin of the gym concerned. Refusals carry the
-- bare code as the message; the SQLSTATE tells its kind (42501 not allowed, P0002
-- no such row, 22023 bad argument, P0001 refused).

set client_min_messages = warning;

-- Dues schedule ----------------------------------------------------------------
-- Due dates are anchored on the cycle start: cycle_start + k periods, with month
-- ends clamped to the target month (31 January + 1 month is the end of February).

create or replace function public.dues_add_periods(p_day date, p_period text, p_n integer)
returns date
language plpgsql immutable
set search_path = public, pg_temp
as $$
begin
  return case p_period
    when 'weekly' then p_day + 7 * p_n
    when 'monthly' then (p_day + make_interval(months => p_n))::date
    when 'quarterly' then (p_day + make_interval(months => 3 * p_n))::date
    when 'yearly' then (p_day + make_interval(months => 12 * p_n))::date
  end;
end
$$;

-- The first anchored due date on or after p_from + one period (never the cycle
-- start itself).
create or replace function public.dues_next_due_after(p_cycle_start date, p_period text, p_from date)
returns date
language plpgsql immutable
set search_path = public, pg_temp
as $$
declare
  v_target date := public.dues_add_periods(p_from, p_period, 1);
  v_months integer := case p_period when 'monthly' then 1 when 'quarterly' then 3 when 'yearly' then 12 end;
  k integer;
begin
  if v_target is null or p_cycle_start is null then
    return null;
  end if;
  if p_period = 'weekly' then
    k := floor((v_target - p_cycle_start) / 7.0);
  else
    k := floor(((extract(year from v_target) * 12 + extract(month from v_target))
              - (extract(year from p_cycle_start) * 12 + extract(month from p_cycle_start))) / v_months::numeric);
  end if;
  k := greatest(1, k);
  while public.dues_add_periods(p_cycle_start, p_period, k) < v_target loop
    k := k + 1;
  end loop;
  while k > 1 and public.dues_add_periods(p_cycle_start, p_period, k - 1) >= v_target loop
    k := k - 1;
  end loop;
  return public.dues_add_periods(p_cycle_start, p_period, k);
end
$$;

-- Membership requests ----------------------------------------------------------

create or replace function public.answer_gym_member(p_membership_id uuid, p_status text)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid uuid := public.require_uid();
  v_row public.gym_memberships%rowtype;
begin
  select * into v_row from public.gym_memberships where id = p_membership_id for update;
  if not found then
    raise exception 'membership_not_pending' using errcode = 'P0002';
  end if;
  if not public.is_gym_admin(v_row.gym_id) then
    raise exception 'membership_not_allowed' using errcode = '42501';
  end if;
  if v_row.role <> 'client' or v_row.status <> 'pending' then
    raise exception 'membership_not_pending' using errcode = 'P0002';
  end if;
  update public.gym_memberships set status = p_status, updated_at = now() where id = p_membership_id;
  return p_membership_id;
end
$$;

create or replace function public.approve_gym_member(p_membership_id uuid)
returns uuid
language sql
security definer
set search_path = public, pg_temp
as $$
  select public.answer_gym_member(p_membership_id, 'active')
$$;

create or replace function public.reject_gym_member(p_membership_id uuid)
returns uuid
language sql
security definer
set search_path = public, pg_temp
as $$
  select public.answer_gym_member(p_membership_id, 'inactive')
$$;

-- A person's own request to join a gym, as the companion app files it: a
-- pending client membership of the caller, which the gym's owners and admins are
-- told of and answer with approve_gym_member / reject_gym_member. Refused when
-- the caller already holds a membership of that gym in any state (a request
-- pending, a member or staff, or one that was turned down or ended), so nobody
-- files a second request or changes a role through this door. Answers the new
-- membership's id.
create or replace function public.request_gym_membership(p_gym_id uuid)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid uuid := public.require_uid();
  v_id uuid;
begin
  if p_gym_id is null or not exists (select 1 from public.gyms where id = p_gym_id) then
    raise exception 'gym_not_found' using errcode = 'P0002';
  end if;
  -- Two requests of the same person at once: the second waits and finds the first.
  perform pg_advisory_xact_lock(hashtextextended('request_gym_membership:' || p_gym_id::text || ':' || v_uid::text, 0));
  if exists (select 1 from public.gym_memberships where gym_id = p_gym_id and profile_id = v_uid) then
    raise exception 'membership_exists' using errcode = 'P0001';
  end if;
  insert into public.gym_memberships (gym_id, profile_id, role, status)
  values (p_gym_id, v_uid, 'client', 'pending')
  returning id into v_id;
  return v_id;
end
$$;

-- Dues payments ----------------------------------------------------------------

-- dues_payment_not_allowed unless the caller is an active owner or admin of the
-- gym (a missing gym included).
create or replace function public.require_dues_admin(p_gym_id uuid)
returns void
language plpgsql stable
set search_path = public, pg_temp
as $$
begin
  if p_gym_id is null or not public.is_gym_admin(p_gym_id) then
    raise exception 'dues_payment_not_allowed' using errcode = '42501';
  end if;
end
$$;

-- The income category a dues payment may be booked on: the gym's own, of type income.
create or replace function public.require_dues_category(p_gym_id uuid, p_category_id uuid)
returns void
language plpgsql stable
set search_path = public, pg_temp
as $$
begin
  if p_category_id is null or not exists (
    select 1 from public.finance_categories
    where id = p_category_id and gym_id = p_gym_id and type = 'income'
  ) then
    raise exception 'invalid_category' using errcode = '22023';
  end if;
end
$$;

-- How the payment with this key stands in the gym: "applied" when a dues
-- procedure recorded it (the call is a replay), "row" when a transaction with
-- the key's id exists that no procedure recorded (a plain row pushed under the
-- key), else "none". Only the applied keys make a payment count as done. A key
-- taken in another gym is refused.
create or replace function public.dues_payment_state(p_gym_id uuid, p_key uuid)
returns text
language plpgsql stable
set search_path = public, pg_temp
as $$
declare
  v_gym uuid;
begin
  select gym_id into v_gym from public.dues_payment_keys where idempotency_key = p_key;
  if found then
    if v_gym is distinct from p_gym_id then
      raise exception 'dues_payment_key_taken' using errcode = '42501';
    end if;
    return 'applied';
  end if;
  select gym_id into v_gym from public.gym_finances where id = p_key;
  if not found then
    return 'none';
  end if;
  if v_gym is distinct from p_gym_id then
    raise exception 'dues_payment_key_taken' using errcode = '42501';
  end if;
  return 'row';
end
$$;

-- Records a dues payment under its key: the income transaction (a plain row
-- already under that id becomes the payment, keeping its description and
-- recorder) and the applied key.
create or replace function public.record_dues_payment(
  p_key         uuid,
  p_gym_id      uuid,
  p_billing_id  uuid,
  p_category_id uuid,
  p_amount      numeric,
  p_currency    text,
  p_client_id   uuid,
  p_recorded_by uuid,
  p_paid_on     date
)
returns void
language plpgsql
set search_path = public, pg_temp
as $$
begin
  insert into public.gym_finances (id, gym_id, category_id, amount, currency, description, client_id,
                                   recorded_by, transaction_date, source)
  values (p_key, p_gym_id, p_category_id, p_amount, p_currency, null, p_client_id, p_recorded_by, p_paid_on, 'dues')
  on conflict (id) do update
  set category_id = excluded.category_id, amount = excluded.amount, currency = excluded.currency,
      client_id = excluded.client_id, transaction_date = excluded.transaction_date, source = 'dues';
  insert into public.dues_payment_keys (idempotency_key, gym_id, billing_id)
  values (p_key, p_gym_id, p_billing_id);
end
$$;

create or replace function public.register_dues_payment(
  p_billing_id      uuid,
  p_amount          numeric,
  p_category_id     uuid,
  p_paid_on         date,
  p_idempotency_key uuid
)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid  uuid := public.require_uid();
  v_plan public.gym_member_billing%rowtype;
begin
  if p_idempotency_key is null then
    raise exception 'invalid_idempotency_key' using errcode = '22023';
  end if;
  -- Until the desk has pushed a new plan, the payment waits in its queue.
  select * into v_plan from public.gym_member_billing where id = p_billing_id for update;
  if not found then
    raise exception 'dues_plan_missing' using errcode = 'P0002';
  end if;
  perform public.require_dues_admin(v_plan.gym_id);
  if public.dues_payment_state(v_plan.gym_id, p_idempotency_key) = 'applied' then
    return p_idempotency_key;
  end if;
  if v_plan.status = 'paused' then
    raise exception 'dues_plan_paused' using errcode = 'P0001';
  end if;
  if p_amount is null or p_amount <= 0 or p_amount > 1000000000 then
    raise exception 'invalid_amount' using errcode = '22023';
  end if;
  if p_paid_on is null then
    raise exception 'invalid_paid_on' using errcode = '22023';
  end if;
  perform public.require_dues_category(v_plan.gym_id, p_category_id);

  perform public.record_dues_payment(p_idempotency_key, v_plan.gym_id, v_plan.id, p_category_id, p_amount,
                                     v_plan.currency, v_plan.profile_id, v_uid, p_paid_on);

  update public.gym_member_billing
  set paid_through = public.dues_next_due_after(cycle_start, period, coalesce(paid_through, cycle_start)),
      updated_at = now()
  where id = v_plan.id;
  return p_idempotency_key;
end
$$;

create or replace function public.create_dues_plan_with_first_payment(
  p_billing_id      uuid,
  p_gym_id          uuid,
  p_profile_id      uuid,
  p_amount          numeric,
  p_currency        text,
  p_period          text,
  p_cycle_start     date,
  p_category_id     uuid,
  p_idempotency_key uuid
)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid    uuid := public.require_uid();
  v_plan   public.gym_member_billing%rowtype;
  v_exists boolean;
begin
  perform public.require_dues_admin(p_gym_id);
  if p_idempotency_key is null or p_billing_id is null then
    raise exception 'invalid_idempotency_key' using errcode = '22023';
  end if;
  select * into v_plan from public.gym_member_billing where id = p_billing_id for update;
  v_exists := found;
  if v_exists and (v_plan.gym_id <> p_gym_id or v_plan.profile_id <> p_profile_id) then
    raise exception 'dues_payment_not_allowed' using errcode = '42501';
  end if;
  if public.dues_payment_state(p_gym_id, p_idempotency_key) = 'applied' then
    return p_idempotency_key;
  end if;
  if p_amount is null or p_amount <= 0 or p_amount > 1000000000 then
    raise exception 'invalid_amount' using errcode = '22023';
  end if;
  if p_currency is null or p_currency !~ '^[A-Z]{3}$' then
    raise exception 'invalid_currency' using errcode = '22023';
  end if;
  if p_period is null or p_period not in ('weekly', 'monthly', 'quarterly', 'yearly') then
    raise exception 'invalid_period' using errcode = '22023';
  end if;
  if p_cycle_start is null then
    raise exception 'invalid_cycle_start' using errcode = '22023';
  end if;
  if not exists (select 1 from public.gym_memberships
                 where gym_id = p_gym_id and profile_id = p_profile_id and role = 'client') then
    raise exception 'invalid_member' using errcode = '22023';
  end if;
  perform public.require_dues_category(p_gym_id, p_category_id);

  if not v_exists then
    insert into public.gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start,
                                           paid_through, status)
    values (p_billing_id, p_gym_id, p_profile_id, p_amount, p_currency, p_period, p_cycle_start,
            public.dues_next_due_after(p_cycle_start, p_period, p_cycle_start), 'active');
  else
    -- The plan is already here (pushed as a row and perhaps edited since, or
    -- set up again on the desk within its undo window). The call's terms were
    -- taken when it was queued and may be older than the row's, so the row's
    -- stay and the payment advances the plan on them; terms the desk set up
    -- again arrive with the plan's own push.
    update public.gym_member_billing
    set paid_through = public.dues_next_due_after(cycle_start, period, coalesce(paid_through, cycle_start)),
        updated_at = now()
    where id = p_billing_id;
  end if;

  perform public.record_dues_payment(p_idempotency_key, p_gym_id, p_billing_id, p_category_id, p_amount, p_currency,
                                     p_profile_id, v_uid, p_cycle_start);
  return p_idempotency_key;
end
$$;

-- Grants -----------------------------------------------------------------------

revoke execute on function
  public.answer_gym_member(uuid, text),
  public.require_dues_category(uuid, uuid),
  public.dues_payment_state(uuid, uuid),
  public.record_dues_payment(uuid, uuid, uuid, uuid, numeric, text, uuid, uuid, date),
  public.approve_gym_member(uuid),
  public.reject_gym_member(uuid),
  public.request_gym_membership(uuid),
  public.register_dues_payment(uuid, numeric, uuid, date, uuid),
  public.create_dues_plan_with_first_payment(uuid, uuid, uuid, numeric, text, text, date, uuid, uuid)
  from public, anon;
revoke execute on function
  public.answer_gym_member(uuid, text),
  public.require_dues_category(uuid, uuid),
  public.dues_payment_state(uuid, uuid),
  public.record_dues_payment(uuid, uuid, uuid, uuid, numeric, text, uuid, uuid, date)
  from authenticated;
-- Replaced by dues_payment_state.
drop function if exists public.dues_payment_recorded(uuid, uuid);
grant execute on function
  public.approve_gym_member(uuid),
  public.reject_gym_member(uuid),
  public.request_gym_membership(uuid),
  public.register_dues_payment(uuid, numeric, uuid, date, uuid),
  public.create_dues_plan_with_first_payment(uuid, uuid, uuid, numeric, text, text, date, uuid, uuid)
  to authenticated;
grant execute on function
  public.dues_add_periods(date, text, integer),
  public.dues_next_due_after(date, text, date)
  to authenticated, service_role;
