-- Triggers: profiles made from new accounts, update stamps, the guards that keep
-- client-sent identity columns honest, cross-gym references, the default finance
-- categories of a new gym, and the realtime broadcast of notifications.
--
-- The guards apply to the request roles (anon, authenticated) only: procedures run
-- as their owner and the service role is trusted.

set client_min_messages = warning;

create or replace function public.is_request_role()
returns boolean
language sql stable
set search_path = public, pg_temp
as $$
  select current_user in ('anon', 'authenticated')
$$;

-- Accounts → profiles ----------------------------------------------------------

-- The account role chosen at registration; anything unknown is dropped.
create or replace function public.account_role(p_meta jsonb)
returns text
language sql immutable
set search_path = public, pg_temp
as $$
  select case
    when p_meta ->> 'role' in ('owner', 'admin', 'trainer', 'nutritionist', 'practitioner', 'client')
      then p_meta ->> 'role'
  end
$$;

create or replace function public.handle_new_user()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  insert into public.profiles (id, email, full_name, role)
  values (new.id,
          coalesce(new.email, ''),
          nullif(btrim(coalesce(new.raw_user_meta_data ->> 'full_name', '')), ''),
          public.account_role(new.raw_user_meta_data))
  on conflict (id) do nothing;
  return new;
end
$$;

drop trigger if exists on_auth_user_created on auth.users;
create trigger on_auth_user_created
  after insert on auth.users
  for each row execute function public.handle_new_user();

create or replace function public.handle_user_email_change()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  update public.profiles set email = coalesce(new.email, '') where id = new.id;
  return new;
end
$$;

drop trigger if exists on_auth_user_email_changed on auth.users;
create trigger on_auth_user_email_changed
  after update of email on auth.users
  for each row when (old.email is distinct from new.email)
  execute function public.handle_user_email_change();

-- A profile's e-mail is the account's address, never what a request writes: a
-- user cannot put another person's address on their profile. A changed address
-- reaches the profile once the account has it (on_auth_user_email_changed).
create or replace function public.my_account_email()
returns text
language sql stable security definer
set search_path = public, pg_temp
as $$
  select u.email from auth.users u where u.id = auth.uid()
$$;

create or replace function public.profile_email_from_account()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
  -- Requests write only their own profile (profiles_insert, profiles_update).
  if not public.is_request_role() then
    return new;
  end if;
  if new.id = auth.uid() then
    new.email := coalesce(public.my_account_email(), '');
  elsif tg_op = 'UPDATE' then
    new.email := old.email;
  else
    new.email := '';
  end if;
  return new;
end
$$;

revoke execute on function public.my_account_email() from public, anon;
grant execute on function public.my_account_email() to authenticated, service_role;

drop trigger if exists profile_email_from_account on public.profiles;
create trigger profile_email_from_account
  before insert or update of email on public.profiles
  for each row execute function public.profile_email_from_account();

-- updated_at -------------------------------------------------------------------

create or replace function public.set_updated_at()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
  new.updated_at := now();
  return new;
end
$$;

do $$
declare t text;
begin
  for t in
    select c.table_name from information_schema.columns c
    join information_schema.tables tb on tb.table_schema = c.table_schema and tb.table_name = c.table_name
    where c.table_schema = 'public' and c.column_name = 'updated_at' and tb.table_type = 'BASE TABLE'
  loop
    execute format('drop trigger if exists set_updated_at on public.%I', t);
    execute format('create trigger set_updated_at before update on public.%I
                    for each row execute function public.set_updated_at()', t);
  end loop;
end
$$;

-- Columns a request may not change ---------------------------------------------
-- Arguments: the column names. A changed value is refused with 42501.

create or replace function public.guard_columns()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v_old jsonb;
  v_new jsonb;
  i     integer;
begin
  if not public.is_request_role() then
    return new;
  end if;
  v_old := to_jsonb(old);
  v_new := to_jsonb(new);
  for i in 0 .. tg_nargs - 1 loop
    if (v_new -> tg_argv[i]) is distinct from (v_old -> tg_argv[i]) then
      raise exception 'column "%" of "%" cannot be changed', tg_argv[i], tg_table_name
        using errcode = '42501';
    end if;
  end loop;
  return new;
end
$$;

do $$
declare
  spec record;
begin
  for spec in
    select * from (values
      ('profiles',                     array['role']),
      ('gym_memberships',              array['gym_id', 'profile_id']),
      ('gym_invite_codes',             array['gym_id', 'created_by']),
      ('gym_class_templates',          array['gym_id']),
      ('gym_class_instances',          array['gym_id']),
      ('gym_class_bookings',           array['instance_id', 'profile_id']),
      ('routines',                     array['gym_id', 'trainer_id']),
      ('finance_categories',           array['gym_id']),
      ('gym_finances',                 array['gym_id', 'recorded_by']),
      ('gym_member_billing',           array['gym_id', 'profile_id']),
      ('gym_services',                 array['gym_id']),
      ('gym_service_practitioners',    array['gym_id']),
      ('gym_practitioner_availability', array['gym_id']),
      ('gym_practitioner_time_off',    array['gym_id']),
      ('gym_service_patients',         array['gym_id', 'created_by']),
      ('gym_service_patient_notes',    array['gym_id', 'patient_id', 'author_id']),
      ('gym_service_patient_consents', array['gym_id', 'patient_id', 'recorded_by']),
      ('notifications',                array['profile_id', 'gym_id', 'type', 'data', 'created_at'])
    ) as s(tbl, cols)
  loop
    execute format('drop trigger if exists guard_columns on public.%I', spec.tbl);
    execute format('create trigger guard_columns before update on public.%I
                    for each row execute function public.guard_columns(%s)',
                   spec.tbl,
                   (select string_agg(quote_literal(c), ', ') from unnest(spec.cols) c));
  end loop;
end
$$;

-- New rows are written in the caller's own name. Arguments: the columns that must
-- be NULL or the caller. A row that already exists (and that the caller can see)
-- is an upsert's update: its columns are guarded by guard_columns instead, so one
-- admin can push another's transaction unchanged. Nobody inserts a membership,
-- nor a profile with a role.
create or replace function public.guard_new_row()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v_new    jsonb;
  v_exists boolean;
  i        integer;
begin
  if not public.is_request_role() then
    return new;
  end if;
  execute format('select exists (select 1 from %I.%I where id = $1)', tg_table_schema, tg_table_name)
    into v_exists using new.id;
  if v_exists then
    return new;
  end if;
  v_new := to_jsonb(new);
  for i in 0 .. tg_nargs - 1 loop
    if (v_new ->> tg_argv[i]) is not null and (v_new ->> tg_argv[i]) is distinct from auth.uid()::text then
      raise exception 'new row violates row-level security policy for table "%": % must be the caller',
        tg_table_name, tg_argv[i]
        using errcode = '42501';
    end if;
  end loop;
  -- A profile a user writes for themselves carries no role: that comes from the account.
  if tg_table_name = 'profiles' and v_new ->> 'role' is not null then
    raise exception 'new row violates row-level security policy for table "profiles": role comes from the account'
      using errcode = '42501';
  end if;
  -- People join a gym through its invitations and join requests (procedures),
  -- never by a row someone else writes for them.
  if tg_table_name = 'gym_memberships' then
    raise exception 'new row violates row-level security policy for table "gym_memberships": memberships come from invitations and join requests'
      using errcode = '42501';
  end if;
  return new;
end
$$;

do $$
declare
  spec record;
begin
  for spec in
    select * from (values
      ('profiles',                     array[]::text[]),
      ('gym_memberships',              array[]::text[]),
      ('gym_invite_codes',             array['created_by']),
      ('routines',                     array['trainer_id']),
      ('gym_finances',                 array['recorded_by']),
      ('gym_service_patients',         array['created_by']),
      ('gym_service_patient_consents', array['recorded_by', 'revoked_by'])
    ) as s(tbl, cols)
  loop
    execute format('drop trigger if exists guard_new_row on public.%I', spec.tbl);
    execute format('create trigger guard_new_row before insert on public.%I
                    for each row execute function public.guard_new_row(%s)',
                   spec.tbl,
                   coalesce((select string_agg(quote_literal(c), ', ') from unnest(spec.cols) c), ''));
  end loop;
end
$$;

-- Gym settings belong to owners and admins; another staff member's update (a
-- practitioner replacing the logo) changes the logo and keeps every other column
-- as stored, so a stale copy on their device cannot undo the owners' settings.
create or replace function public.guard_gym_update()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
  if public.is_request_role() and not public.is_gym_admin(old.id) then
    new := jsonb_populate_record(old, jsonb_build_object('logo_url', new.logo_url));
  end if;
  return new;
end
$$;

drop trigger if exists guard_gym_update on public.gyms;
create trigger guard_gym_update
  before update on public.gyms
  for each row execute function public.guard_gym_update();

-- Memberships: owner rows change only through the procedures, and nobody changes
-- the role or status of their own membership.
create or replace function public.guard_membership()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
  if not public.is_request_role() then
    return new;
  end if;
  if (old.role = 'owner' or new.role = 'owner')
     and (new.role is distinct from old.role or new.status is distinct from old.status
          or new.expires_at is distinct from old.expires_at) then
    raise exception 'owner memberships change only through ownership transfer' using errcode = '42501';
  end if;
  if old.profile_id = auth.uid()
     and (new.role is distinct from old.role or new.status is distinct from old.status) then
    raise exception 'a member cannot change their own role or status' using errcode = '42501';
  end if;
  return new;
end
$$;

drop trigger if exists guard_membership on public.gym_memberships;
create trigger guard_membership
  before update on public.gym_memberships
  for each row execute function public.guard_membership();

-- The owner membership leaves a gym only through an ownership transfer: a request
-- deleting it is refused (the row rule alone would skip it without a word).
create or replace function public.guard_owner_membership_delete()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
  if public.is_request_role() and old.role = 'owner' then
    raise exception 'OWNER_MEMBERSHIP' using errcode = '42501';
  end if;
  return old;
end
$$;

drop trigger if exists guard_owner_membership_delete on public.gym_memberships;
create trigger guard_owner_membership_delete
  before delete on public.gym_memberships
  for each row execute function public.guard_owner_membership_delete();

-- A consent's revocation is signed by whoever revokes it.
create or replace function public.guard_consent_revocation()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
  if public.is_request_role()
     and new.revoked_by is distinct from old.revoked_by
     and new.revoked_by is distinct from auth.uid() then
    raise exception 'column "revoked_by" must be the caller' using errcode = '42501';
  end if;
  return new;
end
$$;

drop trigger if exists guard_consent_revocation on public.gym_service_patient_consents;
create trigger guard_consent_revocation
  before update on public.gym_service_patient_consents
  for each row execute function public.guard_consent_revocation();

-- References stay inside the gym -----------------------------------------------
-- Arguments: the parent table and the referencing column. A row may not point at
-- a parent of another gym (refused with 42501, like any other cross-gym write).

create or replace function public.enforce_parent_gym()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_parent uuid := (to_jsonb(new) ->> tg_argv[1])::uuid;
  v_gym    uuid;
begin
  if v_parent is null then
    return new;
  end if;
  execute format('select gym_id from public.%I where id = $1', tg_argv[0]) into v_gym using v_parent;
  if v_gym is not null and v_gym is distinct from new.gym_id then
    raise exception 'new row violates row-level security policy for table "%": % belongs to another gym',
      tg_table_name, tg_argv[1]
      using errcode = '42501';
  end if;
  return new;
end
$$;

do $$
declare
  spec record;
begin
  for spec in
    select * from (values
      ('gym_class_instances',          'gym_class_templates',      'template_id'),
      ('gym_finances',                 'finance_categories',       'category_id'),
      ('gym_service_practitioners',    'gym_services',             'service_id'),
      ('gym_service_patient_notes',    'gym_service_patients',     'patient_id'),
      ('gym_service_patient_consents', 'gym_service_patients',     'patient_id'),
      ('gym_service_packs',            'gym_service_patients',     'patient_id'),
      ('gym_service_packs',            'gym_services',             'service_id'),
      ('gym_service_appointments',     'gym_services',             'service_id'),
      ('gym_service_attendees',        'gym_service_appointments', 'appointment_id'),
      ('gym_service_attendees',        'gym_service_patients',     'patient_id')
    ) as s(tbl, parent, col)
  loop
    execute format('drop trigger if exists %I on public.%I', 'same_gym_' || spec.col, spec.tbl);
    execute format('create trigger %I before insert or update of %I, gym_id on public.%I
                    for each row execute function public.enforce_parent_gym(%L, %L)',
                   'same_gym_' || spec.col, spec.col, spec.tbl, spec.parent, spec.col);
  end loop;
end
$$;

-- Default finance categories of a new gym ---------------------------------------

create or replace function public.seed_default_finance_categories()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  insert into public.finance_categories (gym_id, name, type, is_default, sort_order)
  select new.id, c.name, c.type, true, c.ord
  from (values
    ('membership', 'income', 1), ('personal_training', 'income', 2), ('services', 'income', 3),
    ('extra_class', 'income', 4), ('other_income', 'income', 5),
    ('salary', 'expense', 6), ('rent', 'expense', 7), ('equipment', 'expense', 8),
    ('utilities', 'expense', 9), ('other', 'expense', 10)
  ) as c(name, type, ord);
  return new;
end
$$;

drop trigger if exists seed_default_finance_categories on public.gyms;
create trigger seed_default_finance_categories
  after insert on public.gyms
  for each row execute function public.seed_default_finance_categories();

-- Notifications reach the user's private channel -------------------------------

create or replace function public.broadcast_notification()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  -- Live delivery is best effort: a broadcast that cannot be sent (an oversized
  -- payload, a broken channel) must not undo the notification or the operation
  -- that wrote it; the inbox backfill still picks the row up.
  begin
    perform realtime.send(
      jsonb_build_object('type', new.type, 'data', new.data, 'id', new.id, 'created_at', new.created_at),
      'notification',
      'user:' || new.profile_id::text,
      true
    );
  exception when others then
    raise warning 'notification % was stored but not broadcast: %', new.id, sqlerrm;
  end;
  return new;
end
$$;

drop trigger if exists broadcast_notification on public.notifications;
create trigger broadcast_notification
  after insert on public.notifications
  for each row execute function public.broadcast_notification();

revoke execute on function
  public.handle_new_user(), public.handle_user_email_change(), public.profile_email_from_account(),
  public.set_updated_at(), public.guard_columns(), public.guard_new_row(), public.guard_gym_update(),
  public.guard_membership(),
  public.guard_consent_revocation(), public.enforce_parent_gym(),
  public.seed_default_finance_categories(), public.broadcast_notification()
  from public, anon, authenticated;
