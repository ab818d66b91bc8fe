-- Procedures the application calls directly: gym creation, staff invitation
-- acceptance, ownership transfer, notification preferences, the last-seen report
-- and account deletion.
--
-- Every procedure runs as its owner (SECURITY DEFINER, fixed search_path), checks
-- the caller (auth.uid()) and the caller's gym and role itself, and is callable
-- by signed-in users only. Business refusals carry a stable text as the message;
-- the SQLSTATE tells its kind (42501 not allowed, P0002 no such row, 22023 bad
-- argument, P0001 refused).

set client_min_messages = warning;

-- Shared rules -----------------------------------------------------------------

create or replace function public.is_valid_gym_slug(p_slug text)
returns boolean
language sql immutable
set search_path = public, pg_temp
as $$
  select p_slug is not null
    and p_slug ~ '^[a-z0-9]+(-[a-z0-9]+)*$'
    and char_length(p_slug) between 3 and 60
    and p_slug <> all (array['admin', 'api', 'app', 'auth', 'dashboard', 'help', 'home', 'login',
                             'logout', 'public', 'register', 'settings', 'signup', 'support', 'www'])
$$;

-- A slug suggestion from a gym name: lower case, common accents folded, every run
-- of other characters one dash, at most 50 characters; made valid when too short
-- or reserved.
create or replace function public.slug_from_name(p_name text)
returns text
language plpgsql immutable
set search_path = public, pg_temp
as $$
declare
  v text := lower(coalesce(p_name, ''));
begin
  v := translate(v, 'áàâäãåāéèêëēíìîïīóòôöõøōúùûüūñçýÿ', 'aaaaaaaeeeeeiiiiiooooooouuuuuncyy');
  v := regexp_replace(v, '[^a-z0-9]+', '-', 'g');
  v := btrim(v, '-');
  v := btrim(left(v, 50), '-');
  if v = '' then
    return 'gym';
  end if;
  if not public.is_valid_gym_slug(v) then
    v := v || '-gym';
  end if;
  return v;
end
$$;

create or replace function public.require_uid()
returns uuid
language plpgsql stable
set search_path = public, pg_temp
as $$
declare
  v_uid uuid := auth.uid();
begin
  if v_uid is null then
    raise exception 'NOT_AUTHENTICATED' using errcode = '42501';
  end if;
  return v_uid;
end
$$;

-- create_gym -------------------------------------------------------------------
-- Creates the gym with an active owner membership for the caller and answers its
-- id. A requested slug that is taken fails with 23505 on "gyms_slug_key"; without
-- a slug one is derived from the name and made unique.

create or replace function public.create_gym(
  p_name        text,
  p_slug        text default null,
  p_description text default null,
  p_logo_url    text default null,
  p_address     text default null,
  p_city        text default null,
  p_country     text default null,
  p_phone       text default null,
  p_email       text default null,
  p_is_public   boolean default false,
  p_currency    text default null
)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid      uuid := public.require_uid();
  v_name     text := btrim(coalesce(p_name, ''));
  v_slug     text := nullif(btrim(coalesce(p_slug, '')), '');
  v_currency text := coalesce(nullif(btrim(p_currency), ''), 'USD');
  v_base     text;
  v_gym_id   uuid;
  v_attempt  integer := 0;
  v_constraint text;
begin
  if not exists (select 1 from public.profiles where id = v_uid) then
    raise exception 'PROFILE_NOT_FOUND' using errcode = 'P0002';
  end if;
  if char_length(v_name) < 2 then
    raise exception 'invalid_gym_name' using errcode = '22023';
  end if;
  if v_currency !~ '^[A-Z]{3}$' then
    raise exception 'invalid_currency' using errcode = '22023';
  end if;
  if v_slug is not null and not public.is_valid_gym_slug(v_slug) then
    raise exception 'invalid_gym_slug' using errcode = '22023';
  end if;

  if v_slug is null then
    v_base := public.slug_from_name(v_name);
    v_slug := v_base;
    while exists (select 1 from public.gyms where slug = v_slug) loop
      v_attempt := v_attempt + 1;
      v_slug := left(v_base, 50) || '-' || substr(md5(random()::text || clock_timestamp()::text), 1, 6);
      if v_attempt > 20 then
        raise exception 'could not derive a free slug' using errcode = 'P0001';
      end if;
    end loop;
  end if;

  -- A derived slug may be taken by a gym created at the same moment (the check
  -- above cannot see uncommitted rows): draw another one and try again. A slug
  -- the caller chose still fails with the unique violation.
  loop
    begin
      insert into public.gyms (name, slug, description, logo_url, address, city, country, phone, email,
                               is_public, currency)
      values (v_name, v_slug, p_description, p_logo_url, p_address, p_city, p_country, p_phone, p_email,
              coalesce(p_is_public, false), v_currency)
      returning id into v_gym_id;
      exit;
    exception when unique_violation then
      get stacked diagnostics v_constraint = constraint_name;
      if v_base is null or v_constraint is distinct from 'gyms_slug_key' or v_attempt > 20 then
        raise;
      end if;
      v_attempt := v_attempt + 1;
      v_slug := left(v_base, 50) || '-' || substr(md5(random()::text || clock_timestamp()::text), 1, 6);
    end;
  end loop;

  insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at)
  values (v_gym_id, v_uid, 'owner', 'active', now());

  return v_gym_id;
end
$$;

-- accept_staff_invite ----------------------------------------------------------
-- Activates the caller's pending staff membership of that role in that gym and
-- tells the gym's owners and admins. Accepting again is harmless; with neither a
-- pending nor an active membership it fails with P0002.

create or replace function public.accept_staff_invite(p_gym_id uuid, p_role text)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid        uuid := public.require_uid();
  v_membership uuid;
  v_email      text;
  v_staff_name text;
  v_gym_name   text;
begin
  if p_role is null or p_role not in ('admin', 'trainer', 'practitioner') then
    raise exception 'INVALID_INVITE_ROLE' using errcode = '22023';
  end if;

  select id into v_membership
  from public.gym_memberships
  where gym_id = p_gym_id and profile_id = v_uid and role = p_role and status = 'pending'
  order by joined_at
  limit 1
  for update;

  if v_membership is null then
    select id into v_membership
    from public.gym_memberships
    where gym_id = p_gym_id and profile_id = v_uid and role = p_role and status = 'active'
    order by joined_at
    limit 1;
    if v_membership is not null then
      return v_membership;
    end if;
    raise exception 'INVITE_NOT_FOUND' using errcode = 'P0002';
  end if;

  update public.gym_memberships
     set status = 'active', joined_at = now()
   where id = v_membership;

  -- Invitations are matched by the account's confirmed address, never by the
  -- profile's, which is only a copy.
  select u.email into v_email from auth.users u where u.id = v_uid and u.email_confirmed_at is not null;
  select coalesce(nullif(btrim(full_name), ''), v_email) into v_staff_name
  from public.profiles where id = v_uid;

  update public.gym_invites
     set accepted_at = now(), accepted_by = v_uid
   where gym_id = p_gym_id and role = p_role and accepted_at is null
     and lower(email) = lower(v_email);

  select name into v_gym_name from public.gyms where id = p_gym_id;

  insert into public.notifications (profile_id, gym_id, type, data)
  select m.profile_id, p_gym_id, 'staff_invite_accepted',
         jsonb_build_object('gymName', v_gym_name, 'staffName', v_staff_name, 'role', p_role)
  from public.gym_memberships m
  where m.gym_id = p_gym_id and m.status = 'active' and m.role in ('owner', 'admin')
    and m.profile_id <> v_uid
  group by m.profile_id;

  return v_membership;
end
$$;

-- transfer_gym_ownership -------------------------------------------------------
-- The caller, an active owner, hands the gym to an active admin or trainer of
-- it. The new owner's staff membership becomes the owner membership; the caller
-- leaves the gym entirely.

create or replace function public.transfer_gym_ownership(p_gym_id uuid, p_new_owner_id uuid)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid    uuid := public.require_uid();
  v_target uuid;
begin
  -- Serialise transfers and deletions that touch this gym's owners.
  perform 1 from public.gyms where id = p_gym_id for update;

  if not exists (
    select 1 from public.gym_memberships
    where gym_id = p_gym_id and profile_id = v_uid and role = 'owner' and status = 'active'
  ) then
    raise exception 'caller must be an active owner of the gym' using errcode = '42501';
  end if;

  if p_new_owner_id is not null and p_new_owner_id <> v_uid then
    select id into v_target
    from public.gym_memberships
    where gym_id = p_gym_id and profile_id = p_new_owner_id and status = 'active'
      and role in ('admin', 'trainer')
    order by case role when 'admin' then 0 else 1 end, joined_at
    limit 1
    for update;
  end if;

  if v_target is null then
    raise exception 'new owner must be an active admin or trainer of the gym before ownership transfer'
      using errcode = 'P0001';
  end if;

  update public.gym_memberships set role = 'owner' where id = v_target;
  delete from public.gym_memberships where gym_id = p_gym_id and profile_id = v_uid;
end
$$;

-- merge_notification_prefs -----------------------------------------------------
-- Merges {key: boolean} into the caller's preferences and answers the result.

create or replace function public.merge_notification_prefs(p_patch jsonb)
returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid   uuid := public.require_uid();
  v_prefs jsonb;
begin
  if p_patch is null or jsonb_typeof(p_patch) <> 'object' then
    raise exception 'invalid_notification_prefs' using errcode = '22023';
  end if;
  if exists (
    select 1 from jsonb_each(p_patch) e
    where jsonb_typeof(e.value) <> 'boolean' or char_length(e.key) not between 1 and 100
  ) or (select count(*) from jsonb_object_keys(p_patch)) > 100 then
    raise exception 'invalid_notification_prefs' using errcode = '22023';
  end if;

  update public.profiles
     set notification_prefs = coalesce(notification_prefs, '{}'::jsonb) || p_patch
   where id = v_uid
  returning notification_prefs into v_prefs;

  if not found then
    raise exception 'PROFILE_NOT_FOUND' using errcode = 'P0002';
  end if;
  return v_prefs;
end
$$;

-- touch_last_seen --------------------------------------------------------------

create or replace function public.touch_last_seen()
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid uuid := public.require_uid();
begin
  update public.profiles set last_seen_at = now() where id = v_uid;
  if not found then
    raise exception 'PROFILE_NOT_FOUND' using errcode = 'P0002';
  end if;
end
$$;

-- delete_account ---------------------------------------------------------------
-- Removes the caller's account and, with it, the profile and everything that
-- belongs to the person (memberships, dues plans, bookings, notifications). The
-- only owner of a gym must transfer or close it first.

create or replace function public.delete_account()
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid uuid := public.require_uid();
begin
  -- Lock the caller's owned gyms so that two owners cannot leave one together.
  perform 1 from public.gyms g
  where g.id in (select gym_id from public.gym_memberships
                 where profile_id = v_uid and role = 'owner' and status = 'active')
  order by g.id
  for update;

  if exists (
    select 1 from public.gym_memberships m
    where m.profile_id = v_uid and m.role = 'owner' and m.status = 'active'
      and not exists (
        select 1 from public.gym_memberships o
        where o.gym_id = m.gym_id and o.role = 'owner' and o.status = 'active' and o.profile_id <> v_uid
      )
  ) then
    raise exception 'sole_gym_owner: transfer or close the gym before deleting the account'
      using errcode = 'P0001';
  end if;

  delete from auth.users where id = v_uid;
end
$$;

-- Grants -----------------------------------------------------------------------

revoke execute on function
  public.create_gym(text, text, text, text, text, text, text, text, text, boolean, text),
  public.accept_staff_invite(uuid, text),
  public.transfer_gym_ownership(uuid, uuid),
  public.merge_notification_prefs(jsonb),
  public.touch_last_seen(),
  public.delete_account(),
  public.require_uid()
  from public, anon;
grant execute on function
  public.create_gym(text, text, text, text, text, text, text, text, text, boolean, text),
  public.accept_staff_invite(uuid, text),
  public.transfer_gym_ownership(uuid, uuid),
  public.merge_notification_prefs(jsonb),
  public.touch_last_seen(),
  public.delete_account()
  to authenticated;
grant execute on function public.is_valid_gym_slug(text), public.slug_from_name(text)
  to anon, authenticated, service_role;
