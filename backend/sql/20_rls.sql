-- Row-level rules. A user reaches a gym's rows only through an active membership
-- of the right role. The helpers below are SECURITY DEFINER with a fixed
-- search_path so that policies can look at memberships, appointments and patients
-- without recursing into those tables' own policies; they only ever answer
-- questions about the calling user (auth.uid()).
-- They are PL/pgSQL rather than SQL functions: a policy calls them once per row,
-- and PL/pgSQL keeps its statement plans for the session, while a SQL function
-- called from another one is planned anew on every call (a page of rows then
-- costs seconds instead of milliseconds).

set client_min_messages = warning;

-- Helpers ----------------------------------------------------------------------

create or replace function public.is_gym_staff(p_gym_id uuid, p_roles text[])
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.gym_memberships m
      where m.gym_id = p_gym_id
        and m.profile_id = auth.uid()
        and m.status = 'active'
        and m.role = any (p_roles)
    )
  );
end
$$;

create or replace function public.is_gym_admin(p_gym_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  -- The same test as is_gym_staff(p_gym_id, array['owner', 'admin']), written out:
  -- this is the helper most policies call for every row.
  return (
    select exists (
      select 1 from public.gym_memberships m
      where m.gym_id = p_gym_id
        and m.profile_id = auth.uid()
        and m.status = 'active'
        and m.role in ('owner', 'admin')
    )
  );
end
$$;

create or replace function public.is_gym_member(p_gym_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.gym_memberships m
      where m.gym_id = p_gym_id and m.profile_id = auth.uid() and m.status = 'active'
    )
  );
end
$$;


-- The gyms where the caller holds an active membership with one of the roles (any
-- role when none are given). Policies test "gym_id in (select public.my_gym_ids(...))":
-- the set is computed once per statement, where a helper called with the row's
-- gym_id would run once per row.
create or replace function public.my_gym_ids(p_roles text[] default null)
returns setof uuid
language sql stable security definer
set search_path = public, pg_temp
as $$
  select m.gym_id from public.gym_memberships m
  where m.profile_id = auth.uid()
    and m.status = 'active'
    and (p_roles is null or m.role = any (p_roles))
$$;

-- A patient is in the caller's care when the caller registered them, or when the
-- patient holds a seat (any status) in one of the caller's appointments.
create or replace function public.cares_for_patient(p_patient_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.gym_service_patients p
      where p.id = p_patient_id
        and public.is_gym_staff(p.gym_id, array['owner', 'admin', 'practitioner'])
        and (
          p.created_by = auth.uid()
          or exists (
            select 1
            from public.gym_service_attendees a
            join public.gym_service_appointments ap on ap.id = a.appointment_id
            where a.patient_id = p.id and ap.practitioner_id = auth.uid()
          )
        )
    )
  );
end
$$;

-- Who sees a patient: the gym's owners and admins, and the practitioners caring for them.
create or replace function public.can_read_patient(p_patient_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.gym_service_patients p
      where p.id = p_patient_id
        and (public.is_gym_admin(p.gym_id)
             or (public.is_gym_staff(p.gym_id, array['practitioner']) and public.cares_for_patient(p.id)))
    )
  );
end
$$;

create or replace function public.is_my_appointment(p_appointment_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.gym_service_appointments
      where id = p_appointment_id and practitioner_id = auth.uid()
    )
  );
end
$$;

create or replace function public.can_admin_class_instance(p_instance_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.gym_class_instances
      where id = p_instance_id and public.is_gym_admin(gym_id)
    )
  );
end
$$;

-- A class the caller may book: an instance of a gym where the caller is an
-- active member.
create or replace function public.can_book_class_instance(p_instance_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.gym_class_instances
      where id = p_instance_id and public.is_gym_member(gym_id)
    )
  );
end
$$;

-- Routines are written by the gym's owners and admins; a routine's author and the
-- member it is assigned to may read it.
create or replace function public.can_write_routine(p_routine_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.routines r
      where r.id = p_routine_id and r.gym_id is not null and public.is_gym_admin(r.gym_id)
    )
  );
end
$$;

create or replace function public.can_read_routine(p_routine_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.routines r
      where r.id = p_routine_id
        and ((r.gym_id is not null and public.is_gym_admin(r.gym_id))
             or r.trainer_id = auth.uid() or r.client_id = auth.uid())
    )
  );
end
$$;

create or replace function public.can_read_routine_day(p_day_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (select 1 from public.routine_days d where d.id = p_day_id and public.can_read_routine(d.routine_id))
  );
end
$$;

create or replace function public.can_write_routine_day(p_day_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (select 1 from public.routine_days d where d.id = p_day_id and public.can_write_routine(d.routine_id))
  );
end
$$;

create or replace function public.can_read_exercise(p_exercise_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.exercises e join public.routine_days d on d.id = e.routine_day_id
      where e.id = p_exercise_id and public.can_read_routine(d.routine_id)
    )
  );
end
$$;

create or replace function public.can_write_exercise(p_exercise_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select exists (
      select 1 from public.exercises e join public.routine_days d on d.id = e.routine_day_id
      where e.id = p_exercise_id and public.can_write_routine(d.routine_id)
    )
  );
end
$$;

-- The routine tree's policies test their parent id against one of these sets,
-- computed once per statement: the routines (days, exercises) the caller may read
-- (p_write false: of a gym they own or run, or written by or for them) or write
-- (p_write true: of a gym they own or run).
create or replace function public.my_routine_ids(p_write boolean default false)
returns setof uuid
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return query
    select r.id from public.routines r
    where r.gym_id in (select public.my_gym_ids(array['owner', 'admin']))
    union
    select r.id from public.routines r
    where not p_write and (r.trainer_id = auth.uid() or r.client_id = auth.uid());
end
$$;

create or replace function public.my_routine_day_ids(p_write boolean default false)
returns setof uuid
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return query
    select d.id from public.routine_days d
    where d.routine_id in (select public.my_routine_ids(p_write));
end
$$;

create or replace function public.my_exercise_ids(p_write boolean default false)
returns setof uuid
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return query
    select e.id from public.exercises e
    join public.routine_days d on d.id = e.routine_day_id
    where d.routine_id in (select public.my_routine_ids(p_write));
end
$$;

-- Profiles: one's own; every person with a membership (any status) in a gym one
-- owns or administers; the staff of a gym one practises in; and the member
-- patients of a gym one runs or who are in one's care.
create or replace function public.can_read_profile(p_profile_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select p_profile_id = auth.uid()
      or exists (
        select 1
        from public.gym_memberships m
        join public.gym_memberships me
          on me.gym_id = m.gym_id and me.profile_id = auth.uid() and me.status = 'active'
        where m.profile_id = p_profile_id
          and (me.role in ('owner', 'admin') or (me.role = 'practitioner' and m.role <> 'client'))
      )
      or exists (
        select 1 from public.gym_service_patients p
        where p.profile_id = p_profile_id
          and (public.is_gym_admin(p.gym_id) or public.cares_for_patient(p.id))
      )
  );
end
$$;

-- The same decision as can_read_profile, as a set computed once per statement
-- (the profiles policy tests "id in (select public.my_readable_profile_ids())"
-- rather than calling the helper for every row).
create or replace function public.my_readable_profile_ids()
returns setof uuid
language sql stable security definer
set search_path = public, pg_temp
as $$
  select auth.uid()
  union
  select m.profile_id
  from public.gym_memberships m
  join public.gym_memberships me
    on me.gym_id = m.gym_id and me.profile_id = auth.uid() and me.status = 'active'
  where me.role in ('owner', 'admin') or (me.role = 'practitioner' and m.role <> 'client')
  union
  select p.profile_id
  from public.gym_service_patients p
  where p.profile_id is not null
    and (p.gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (p.gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner']))
             and (p.created_by = auth.uid()
                  or p.id in (select a.patient_id
                              from public.gym_service_attendees a
                              join public.gym_service_appointments ap on ap.id = a.appointment_id
                              where ap.practitioner_id = auth.uid()))))
$$;

-- The class instances of the gyms where the caller holds an active membership
-- with one of the roles (any role when none are given): the bookings' policies
-- test instance_id against it, once per statement.
create or replace function public.my_class_instance_ids(p_roles text[] default null)
returns setof uuid
language sql stable security definer
set search_path = public, pg_temp
as $$
  select i.id from public.gym_class_instances i
  where i.gym_id in (select public.my_gym_ids(p_roles))
$$;

-- Whether a person belongs (any role, any status) to a gym the caller works in.
-- Every WITH CHECK of a row that names a person of a gym (a member patient, a
-- dues plan, a routine's member, a practitioner's assignment, availability or
-- time off) asks it, so a gym cannot attach rows to people of another gym.
create or replace function public.is_member_of_my_gym(p_profile_id uuid, p_gym_id uuid)
returns boolean
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  return (
    select public.is_gym_staff(p_gym_id, array['owner', 'admin', 'practitioner'])
      and exists (select 1 from public.gym_memberships m where m.gym_id = p_gym_id and m.profile_id = p_profile_id)
  );
end
$$;

-- Text to uuid without failing (storage paths and other outside text).
create or replace function public.try_uuid(p_text text)
returns uuid
language plpgsql immutable
set search_path = public, pg_temp
as $$
begin
  return p_text::uuid;
exception when invalid_text_representation then
  return null;
end
$$;

-- Policies ---------------------------------------------------------------------
-- Every policy is for "authenticated" only: the anonymous role sees and writes
-- nothing. WITH CHECK clauses repeat the gym test so that an upsert (insert path
-- or update path) can never land a row in a gym the caller does not run, and
-- test that the person a row names holds a membership in that gym. The
-- insert check of an upsert also sees rows that end up updated, so the "written
-- by the caller" tests of new rows (recorded_by, created_by, ...) live in the
-- guard_new_row trigger (40_triggers.sql), which knows whether the row exists.

do $$
declare t text;
begin
  foreach t in array array[
    'profiles', 'gyms', 'gym_memberships', 'gym_invite_codes', 'gym_invites',
    'professional_clients', 'gym_class_templates', 'gym_class_instances',
    'gym_class_bookings', 'routines', 'routine_days', 'exercises', 'exercise_sets',
    'finance_categories', 'gym_finances', 'gym_member_billing', 'gym_services',
    'gym_service_practitioners', 'gym_practitioner_availability',
    'gym_practitioner_time_off', 'gym_service_patients', 'gym_service_packs',
    'gym_service_appointments', 'gym_service_attendees', 'gym_service_patient_notes',
    'gym_service_patient_consents', 'gym_service_payments', 'notifications',
    'dues_payment_keys'
  ] loop
    execute format('alter table public.%I enable row level security', t);
    -- Drop this table's policies so that re-applying the file rebuilds them.
    execute (
      select coalesce(string_agg(format('drop policy %I on public.%I;', policyname, t), ' '), '')
      from pg_policies where schemaname = 'public' and tablename = t
    );
  end loop;
end
$$;

-- profiles
create policy profiles_select on public.profiles for select to authenticated
  using (id in (select public.my_readable_profile_ids()));
create policy profiles_insert on public.profiles for insert to authenticated
  with check (id = auth.uid());
create policy profiles_update on public.profiles for update to authenticated
  using (id = auth.uid()) with check (id = auth.uid());

-- gyms (created only through create_gym; the insert policy serves upserts of
-- existing gyms). Practitioners may replace the logo and nothing else
-- (guard_gym_update in 40_triggers.sql).
create policy gyms_select on public.gyms for select to authenticated
  using (public.is_gym_member(id) or is_public);
create policy gyms_insert on public.gyms for insert to authenticated
  with check (public.is_gym_staff(id, array['owner', 'admin', 'practitioner']));
create policy gyms_update on public.gyms for update to authenticated
  using (public.is_gym_staff(id, array['owner', 'admin', 'practitioner']))
  with check (public.is_gym_staff(id, array['owner', 'admin', 'practitioner']));

-- gym_memberships (owner rows change only through the procedures)
create policy gym_memberships_select on public.gym_memberships for select to authenticated
  using (profile_id = auth.uid()
         or gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (role <> 'client' and gym_id in (select public.my_gym_ids(array['practitioner']))));
create policy gym_memberships_insert on public.gym_memberships for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_memberships_update on public.gym_memberships for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))) with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
-- The owner membership is refused by a trigger (40_triggers.sql) rather than
-- left out here, so that deleting it fails instead of deleting nothing.
create policy gym_memberships_delete on public.gym_memberships for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

-- gym_invite_codes
create policy gym_invite_codes_select on public.gym_invite_codes for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_invite_codes_insert on public.gym_invite_codes for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_invite_codes_update on public.gym_invite_codes for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))) with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_invite_codes_delete on public.gym_invite_codes for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

-- gym_invites (written only through procedures)
create policy gym_invites_select on public.gym_invites for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

-- professional_clients (read only here)
create policy professional_clients_select on public.professional_clients for select to authenticated
  using ((gym_id is not null and gym_id in (select public.my_gym_ids(array['owner', 'admin'])))
         or professional_id = auth.uid() or client_id = auth.uid());

-- class schedule: every active member reads it, owners and admins write it
create policy gym_class_templates_select on public.gym_class_templates for select to authenticated
  using (gym_id in (select public.my_gym_ids()));
create policy gym_class_templates_insert on public.gym_class_templates for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_class_templates_update on public.gym_class_templates for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))) with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_class_templates_delete on public.gym_class_templates for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

create policy gym_class_instances_select on public.gym_class_instances for select to authenticated
  using (gym_id in (select public.my_gym_ids()));
create policy gym_class_instances_insert on public.gym_class_instances for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_class_instances_update on public.gym_class_instances for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))) with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_class_instances_delete on public.gym_class_instances for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

-- bookings: members book elsewhere; owners and admins read them and mark attendance
create policy gym_class_bookings_select on public.gym_class_bookings for select to authenticated
  using (profile_id = auth.uid() or instance_id in (select public.my_class_instance_ids(array['owner', 'admin'])));
create policy gym_class_bookings_update on public.gym_class_bookings for update to authenticated
  using (instance_id in (select public.my_class_instance_ids(array['owner', 'admin'])))
  with check (instance_id in (select public.my_class_instance_ids(array['owner', 'admin'])));
-- a member books and cancels their own seat (as the companion app does); the
-- statuses a member may set are checked by guard_class_booking (50_classes.sql)
create policy gym_class_bookings_insert_own on public.gym_class_bookings for insert to authenticated
  with check (profile_id = auth.uid() and instance_id in (select public.my_class_instance_ids()));
create policy gym_class_bookings_update_own on public.gym_class_bookings for update to authenticated
  using (profile_id = auth.uid())
  with check (profile_id = auth.uid() and instance_id in (select public.my_class_instance_ids()));

-- routines and their tree
create policy routines_select on public.routines for select to authenticated
  using ((gym_id is not null and gym_id in (select public.my_gym_ids(array['owner', 'admin'])))
         or trainer_id = auth.uid() or client_id = auth.uid());
create policy routines_insert on public.routines for insert to authenticated
  with check (gym_id is not null and gym_id in (select public.my_gym_ids(array['owner', 'admin']))
              and (client_id is null or public.is_member_of_my_gym(client_id, gym_id)));
create policy routines_update on public.routines for update to authenticated
  using (gym_id is not null and gym_id in (select public.my_gym_ids(array['owner', 'admin'])))
  with check (gym_id is not null and gym_id in (select public.my_gym_ids(array['owner', 'admin']))
              and (client_id is null or public.is_member_of_my_gym(client_id, gym_id)));
create policy routines_delete on public.routines for delete to authenticated
  using (gym_id is not null and gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

create policy routine_days_select on public.routine_days for select to authenticated
  using (routine_id in (select public.my_routine_ids(false)));
create policy routine_days_insert on public.routine_days for insert to authenticated
  with check (routine_id in (select public.my_routine_ids(true)));
create policy routine_days_update on public.routine_days for update to authenticated
  using (routine_id in (select public.my_routine_ids(true)))
  with check (routine_id in (select public.my_routine_ids(true)));
create policy routine_days_delete on public.routine_days for delete to authenticated
  using (routine_id in (select public.my_routine_ids(true)));

create policy exercises_select on public.exercises for select to authenticated
  using (routine_day_id in (select public.my_routine_day_ids(false)));
create policy exercises_insert on public.exercises for insert to authenticated
  with check (routine_day_id in (select public.my_routine_day_ids(true)));
create policy exercises_update on public.exercises for update to authenticated
  using (routine_day_id in (select public.my_routine_day_ids(true)))
  with check (routine_day_id in (select public.my_routine_day_ids(true)));
create policy exercises_delete on public.exercises for delete to authenticated
  using (routine_day_id in (select public.my_routine_day_ids(true)));

create policy exercise_sets_select on public.exercise_sets for select to authenticated
  using (exercise_id in (select public.my_exercise_ids(false)));
create policy exercise_sets_insert on public.exercise_sets for insert to authenticated
  with check (exercise_id in (select public.my_exercise_ids(true)));
create policy exercise_sets_update on public.exercise_sets for update to authenticated
  using (exercise_id in (select public.my_exercise_ids(true)))
  with check (exercise_id in (select public.my_exercise_ids(true)));
create policy exercise_sets_delete on public.exercise_sets for delete to authenticated
  using (exercise_id in (select public.my_exercise_ids(true)));

-- finance: categories are read by every staff member (the payment dialogs list
-- them), everything else is the owners' and admins'
create policy finance_categories_select on public.finance_categories for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner'])));
create policy finance_categories_insert on public.finance_categories for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy finance_categories_update on public.finance_categories for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))) with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

create policy gym_finances_select on public.gym_finances for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_finances_insert on public.gym_finances for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_finances_update on public.gym_finances for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))) with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_finances_delete on public.gym_finances for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

create policy gym_member_billing_select on public.gym_member_billing for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])) or profile_id = auth.uid());
create policy gym_member_billing_insert on public.gym_member_billing for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
              and public.is_member_of_my_gym(profile_id, gym_id));
create policy gym_member_billing_update on public.gym_member_billing for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])))
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
              and public.is_member_of_my_gym(profile_id, gym_id));
create policy gym_member_billing_delete on public.gym_member_billing for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

-- clinical catalogue
create policy gym_services_select on public.gym_services for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner'])));
create policy gym_services_insert on public.gym_services for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));
create policy gym_services_update on public.gym_services for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))) with check (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

create policy gym_service_practitioners_select on public.gym_service_practitioners for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner'])));
create policy gym_service_practitioners_insert on public.gym_service_practitioners for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
              and public.is_member_of_my_gym(practitioner_id, gym_id));
create policy gym_service_practitioners_update on public.gym_service_practitioners for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])))
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
              and public.is_member_of_my_gym(practitioner_id, gym_id));
create policy gym_service_practitioners_delete on public.gym_service_practitioners for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

-- a practitioner keeps their own availability and time off
create policy gym_practitioner_availability_select on public.gym_practitioner_availability for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))));
create policy gym_practitioner_availability_insert on public.gym_practitioner_availability for insert to authenticated
  with check ((gym_id in (select public.my_gym_ids(array['owner', 'admin']))
               or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))))
              and public.is_member_of_my_gym(practitioner_id, gym_id));
create policy gym_practitioner_availability_update on public.gym_practitioner_availability for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))))
  with check ((gym_id in (select public.my_gym_ids(array['owner', 'admin']))
               or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))))
              and public.is_member_of_my_gym(practitioner_id, gym_id));
create policy gym_practitioner_availability_delete on public.gym_practitioner_availability for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))));

create policy gym_practitioner_time_off_select on public.gym_practitioner_time_off for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))));
create policy gym_practitioner_time_off_insert on public.gym_practitioner_time_off for insert to authenticated
  with check ((gym_id in (select public.my_gym_ids(array['owner', 'admin']))
               or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))))
              and public.is_member_of_my_gym(practitioner_id, gym_id));
create policy gym_practitioner_time_off_update on public.gym_practitioner_time_off for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))))
  with check ((gym_id in (select public.my_gym_ids(array['owner', 'admin']))
               or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))))
              and public.is_member_of_my_gym(practitioner_id, gym_id));
create policy gym_practitioner_time_off_delete on public.gym_practitioner_time_off for delete to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))));

-- patients: owners and admins see all; a practitioner sees those in their care.
-- The creator is read from the row itself: a row being inserted is not yet
-- visible to cares_for_patient, and an upsert must see the row it writes.
create policy gym_service_patients_select on public.gym_service_patients for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (gym_id in (select public.my_gym_ids(array['practitioner']))
             and (created_by = auth.uid() or public.cares_for_patient(id))));
-- (a member patient must be a member of that gym)
create policy gym_service_patients_insert on public.gym_service_patients for insert to authenticated
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner']))
              and (profile_id is null or public.is_member_of_my_gym(profile_id, gym_id)));
create policy gym_service_patients_update on public.gym_service_patients for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (created_by = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))))
  with check ((gym_id in (select public.my_gym_ids(array['owner', 'admin']))
               or (created_by = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))))
              and (profile_id is null or public.is_member_of_my_gym(profile_id, gym_id)));

-- server-decided clinical rows: read only, written by procedures
create policy gym_service_appointments_select on public.gym_service_appointments for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (practitioner_id = auth.uid() and gym_id in (select public.my_gym_ids(array['practitioner']))));
create policy gym_service_attendees_select on public.gym_service_attendees for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (gym_id in (select public.my_gym_ids(array['practitioner']))
             and public.is_my_appointment(appointment_id)));
create policy gym_service_packs_select on public.gym_service_packs for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (gym_id in (select public.my_gym_ids(array['practitioner'])) and public.cares_for_patient(patient_id)));
create policy gym_service_payments_select on public.gym_service_payments for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin'])));

-- private notes belong to their author; while the patient's consent is active the
-- team caring for the patient (the gym's owners and admins, the practitioners
-- caring for them) reads them too
create policy gym_service_patient_notes_select on public.gym_service_patient_notes for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner']))
         and (author_id = auth.uid()
              or (exists (select 1 from public.gym_service_patient_consents c
                          where c.patient_id = gym_service_patient_notes.patient_id and c.revoked_at is null)
                  and (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
                       or public.cares_for_patient(patient_id)))));
create policy gym_service_patient_notes_insert on public.gym_service_patient_notes for insert to authenticated
  with check (author_id = auth.uid()
              and gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner']))
              and public.cares_for_patient(patient_id));
create policy gym_service_patient_notes_update on public.gym_service_patient_notes for update to authenticated
  using (author_id = auth.uid() and gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner'])))
  with check (author_id = auth.uid() and gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner'])));
create policy gym_service_patient_notes_delete on public.gym_service_patient_notes for delete to authenticated
  using (author_id = auth.uid() and gym_id in (select public.my_gym_ids(array['owner', 'admin', 'practitioner'])));

-- consents: the patient's carers and the gym's owners and admins
create policy gym_service_patient_consents_select on public.gym_service_patient_consents for select to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (gym_id in (select public.my_gym_ids(array['practitioner'])) and public.cares_for_patient(patient_id)));
create policy gym_service_patient_consents_insert on public.gym_service_patient_consents for insert to authenticated
  with check ((gym_id in (select public.my_gym_ids(array['owner', 'admin']))
               or (gym_id in (select public.my_gym_ids(array['practitioner'])) and public.cares_for_patient(patient_id))));
create policy gym_service_patient_consents_update on public.gym_service_patient_consents for update to authenticated
  using (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
         or (gym_id in (select public.my_gym_ids(array['practitioner'])) and public.cares_for_patient(patient_id)))
  with check (gym_id in (select public.my_gym_ids(array['owner', 'admin']))
              or (gym_id in (select public.my_gym_ids(array['practitioner'])) and public.cares_for_patient(patient_id)));

-- notifications: one's own, read and marked read
create policy notifications_select on public.notifications for select to authenticated
  using (profile_id = auth.uid());
create policy notifications_update on public.notifications for update to authenticated
  using (profile_id = auth.uid()) with check (profile_id = auth.uid());
create policy notifications_delete on public.notifications for delete to authenticated
  using (profile_id = auth.uid());

-- Grants -----------------------------------------------------------------------
-- The REST layer reaches the tables as anon / authenticated / service_role; the
-- policies above do the filtering (service_role bypasses them).

grant usage on schema public to anon, authenticated, service_role;
grant select on all tables in schema public to anon;
grant select, insert, update, delete on all tables in schema public to authenticated, service_role;
-- Tables added by later files get the same grants (and must enable row-level security).
alter default privileges in schema public grant select on tables to anon;
alter default privileges in schema public grant select, insert, update, delete on tables to authenticated, service_role;
-- Only the dues procedures (running as their owner) touch the applied payment keys.
revoke all on public.dues_payment_keys from anon, authenticated;

revoke execute on function
  public.is_gym_staff(uuid, text[]), public.is_gym_admin(uuid), public.is_gym_member(uuid), public.my_gym_ids(text[]),
  public.cares_for_patient(uuid), public.can_read_patient(uuid), public.is_my_appointment(uuid),
  public.can_admin_class_instance(uuid), public.can_book_class_instance(uuid),
  public.can_write_routine(uuid), public.can_read_routine(uuid),
  public.can_read_routine_day(uuid), public.can_write_routine_day(uuid),
  public.can_read_exercise(uuid), public.can_write_exercise(uuid), public.can_read_profile(uuid),
  public.is_member_of_my_gym(uuid, uuid), public.try_uuid(text),
  public.my_routine_ids(boolean), public.my_routine_day_ids(boolean), public.my_exercise_ids(boolean),
  public.my_readable_profile_ids(), public.my_class_instance_ids(text[])
  from public;
grant execute on function
  public.is_gym_staff(uuid, text[]), public.is_gym_admin(uuid), public.is_gym_member(uuid), public.my_gym_ids(text[]),
  public.cares_for_patient(uuid), public.can_read_patient(uuid), public.is_my_appointment(uuid),
  public.can_admin_class_instance(uuid), public.can_book_class_instance(uuid),
  public.can_write_routine(uuid), public.can_read_routine(uuid),
  public.can_read_routine_day(uuid), public.can_write_routine_day(uuid),
  public.can_read_exercise(uuid), public.can_write_exercise(uuid), public.can_read_profile(uuid),
  public.is_member_of_my_gym(uuid, uuid), public.try_uuid(text),
  public.my_routine_ids(boolean), public.my_routine_day_ids(boolean), public.my_exercise_ids(boolean),
  public.my_readable_profile_ids(), public.my_class_instance_ids(text[])
  to anon, authenticated, service_role;
