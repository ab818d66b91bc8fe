-- Training routines: the two procedures the desk replays from its offline queue.
--
-- update_routine_with_days applies an edit of a routine: the listed fields of
-- p_patch and, when p_days is given, the routine's whole tree under the ids the
-- desk sent (days, exercises and sets that are not sent are removed).
-- assign_template_to_client copies a template into a member's routine under the
-- id the desk drew (p_new_routine_id) and makes it the member's only active
-- routine of that gym.
--
-- Both are idempotent: a replay with the same arguments leaves the same rows.
-- The caller must be an active owner or admin of the routine's gym (an edit is
-- also open to the routine's author while they are staff of that gym). Refusals
-- carry the bare code as the message; the SQLSTATE tells its kind (42501 not
-- allowed, P0002 no such row, 22023 bad argument).

set client_min_messages = warning;

-- The first run of digits of a reps text (at most nine digits), 0 without one:
-- the whole-number target kept beside the free text.
create or replace function public.routine_target_reps(p_reps text)
returns integer
language plpgsql immutable
set search_path = public, pg_temp
as $$
begin
  return coalesce(left(substring(coalesce(p_reps, '') from '[0-9]+'), 9)::integer, 0);
end
$$;

-- A jsonb value that must be a whole number (or null); anything else is refused.
create or replace function public.routine_int_or_null(p_value jsonb, p_code text)
returns integer
language plpgsql immutable
set search_path = public, pg_temp
as $$
begin
  if p_value is null or jsonb_typeof(p_value) = 'null' then
    return null;
  end if;
  if jsonb_typeof(p_value) <> 'number' or (p_value #>> '{}')::numeric <> trunc((p_value #>> '{}')::numeric)
     or abs((p_value #>> '{}')::numeric) > 2147483647 then
    raise exception '%', p_code using errcode = '22023';
  end if;
  return (p_value #>> '{}')::integer;
end
$$;

create or replace function public.routine_text_or_null(p_value jsonb, p_code text)
returns text
language plpgsql immutable
set search_path = public, pg_temp
as $$
begin
  if p_value is null or jsonb_typeof(p_value) = 'null' then
    return null;
  end if;
  if jsonb_typeof(p_value) <> 'string' then
    raise exception '%', p_code using errcode = '22023';
  end if;
  return p_value #>> '{}';
end
$$;

create or replace function public.update_routine_with_days(
  p_routine_id uuid,
  p_patch      jsonb,
  p_days       jsonb
)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid     uuid := public.require_uid();
  v_routine public.routines%rowtype;
  v_patch   jsonb := coalesce(p_patch, '{}'::jsonb);
  v_client  uuid;
  v_trainer uuid;
begin
  select * into v_routine from public.routines where id = p_routine_id for update;
  if not found then
    raise exception 'routine_not_found' using errcode = 'P0002';
  end if;
  if v_routine.gym_id is null
     or not (public.is_gym_admin(v_routine.gym_id)
             or (v_routine.trainer_id = v_uid
                 and public.is_gym_staff(v_routine.gym_id, array['owner', 'admin', 'practitioner']))) then
    raise exception 'routine_not_allowed' using errcode = '42501';
  end if;
  if jsonb_typeof(v_patch) <> 'object' then
    raise exception 'invalid_patch' using errcode = '22023';
  end if;
  if p_days is not null and jsonb_typeof(p_days) not in ('array', 'null') then
    raise exception 'invalid_days' using errcode = '22023';
  end if;

  -- The patch: only these keys are read, each into its own column; any other key
  -- is ignored.
  if v_patch ? 'name' then
    if jsonb_typeof(v_patch -> 'name') <> 'string' or btrim(v_patch ->> 'name') = '' then
      raise exception 'invalid_name' using errcode = '22023';
    end if;
    v_routine.name := v_patch ->> 'name';
  end if;
  if v_patch ? 'isTemplate' then
    if jsonb_typeof(v_patch -> 'isTemplate') <> 'boolean' then
      raise exception 'invalid_patch' using errcode = '22023';
    end if;
    v_routine.is_template := (v_patch ->> 'isTemplate')::boolean;
  end if;
  if v_patch ? 'createdAsGymAdmin' then
    if jsonb_typeof(v_patch -> 'createdAsGymAdmin') <> 'boolean' then
      raise exception 'invalid_patch' using errcode = '22023';
    end if;
    v_routine.created_as_gym_admin := (v_patch ->> 'createdAsGymAdmin')::boolean;
  end if;
  if v_patch ? 'clientId' then
    v_client := public.routine_text_or_null(v_patch -> 'clientId', 'invalid_member')::uuid;
    -- A routine goes only to a member of its own gym.
    if v_client is not null and not exists (
         select 1 from public.gym_memberships m
         where m.gym_id = v_routine.gym_id and m.profile_id = v_client and m.role = 'client') then
      raise exception 'invalid_member' using errcode = '22023';
    end if;
    v_routine.client_id := v_client;
  end if;
  if v_patch ? 'trainerId' then
    v_trainer := public.routine_text_or_null(v_patch -> 'trainerId', 'invalid_trainer')::uuid;
    -- The author stays, or becomes the caller; nobody is named author by someone else.
    if v_trainer is null or (v_trainer <> v_routine.trainer_id and v_trainer <> v_uid) then
      raise exception 'invalid_trainer' using errcode = '22023';
    end if;
    v_routine.trainer_id := v_trainer;
  end if;
  if v_routine.is_template then
    v_routine.client_id := null;
  end if;

  update public.routines
  set name = v_routine.name, client_id = v_routine.client_id, is_template = v_routine.is_template,
      created_as_gym_admin = v_routine.created_as_gym_admin, trainer_id = v_routine.trainer_id,
      is_active = case when v_routine.is_template or v_routine.client_id is null then false else is_active end,
      updated_at = now()
  where id = p_routine_id;

  if p_days is null or jsonb_typeof(p_days) = 'null' then
    return p_routine_id;
  end if;

  -- The tree as sent, flattened once (into tables of this transaction).
  if to_regclass('pg_temp.routine_edit_days') is null then
    create temporary table routine_edit_days (
      id uuid primary key, day_name text not null, weekday integer, "order" integer not null
    ) on commit drop;
    create temporary table routine_edit_exercises (
      id uuid primary key, day_id uuid not null, name text not null, youtube_url text, sets integer not null,
      reps text not null, weight text, rest_seconds integer, target_rpe integer, has_rpe boolean not null,
      notes text, "order" integer not null, has_sets boolean not null
    ) on commit drop;
    create temporary table routine_edit_sets (
      id uuid primary key, exercise_id uuid not null, set_number integer not null, reps text not null,
      target_weight text, target_rpe integer, rest_seconds integer, set_type text not null, notes text
    ) on commit drop;
  end if;
  truncate pg_temp.routine_edit_days, pg_temp.routine_edit_exercises, pg_temp.routine_edit_sets;

  begin
    insert into pg_temp.routine_edit_days (id, day_name, weekday, "order")
    select (d.value ->> 'id')::uuid, coalesce(public.routine_text_or_null(d.value -> 'dayName', 'invalid_days'), ''),
           public.routine_int_or_null(d.value -> 'weekday', 'invalid_days'),
           coalesce(public.routine_int_or_null(d.value -> 'order', 'invalid_days'), d.pos::integer - 1)
    from jsonb_array_elements(p_days) with ordinality as d(value, pos);

    insert into pg_temp.routine_edit_exercises (id, day_id, name, youtube_url, sets, reps, weight, rest_seconds,
                                                target_rpe, has_rpe, notes, "order", has_sets)
    select (e.value ->> 'id')::uuid, (d.value ->> 'id')::uuid,
           coalesce(public.routine_text_or_null(e.value -> 'name', 'invalid_days'), ''),
           public.routine_text_or_null(e.value -> 'youtubeUrl', 'invalid_days'),
           coalesce(public.routine_int_or_null(e.value -> 'sets', 'invalid_days'), 0),
           coalesce(public.routine_text_or_null(e.value -> 'reps', 'invalid_days'), ''),
           public.routine_text_or_null(e.value -> 'weight', 'invalid_days'),
           public.routine_int_or_null(e.value -> 'restSeconds', 'invalid_days'),
           public.routine_int_or_null(e.value -> 'targetRpe', 'invalid_days'), e.value ? 'targetRpe',
           public.routine_text_or_null(e.value -> 'notes', 'invalid_days'),
           coalesce(public.routine_int_or_null(e.value -> 'order', 'invalid_days'), e.pos::integer - 1),
           jsonb_typeof(e.value -> 'exerciseSets') = 'array'
    from jsonb_array_elements(p_days) as d(value)
    cross join lateral jsonb_array_elements(coalesce(d.value -> 'exercises', '[]'::jsonb)) with ordinality as e(value, pos);

    insert into pg_temp.routine_edit_sets (id, exercise_id, set_number, reps, target_weight, target_rpe, rest_seconds,
                                           set_type, notes)
    select (s.value ->> 'id')::uuid, (e.value ->> 'id')::uuid, s.pos::integer,
           coalesce(public.routine_text_or_null(s.value -> 'reps', 'invalid_days'), ''),
           public.routine_text_or_null(s.value -> 'weight', 'invalid_days'),
           public.routine_int_or_null(s.value -> 'targetRpe', 'invalid_days'),
           public.routine_int_or_null(s.value -> 'restSeconds', 'invalid_days'),
           case when s.value ->> 'setType' in ('warmup', 'working', 'dropset', 'backoff')
                then s.value ->> 'setType' else 'working' end,
           public.routine_text_or_null(s.value -> 'notes', 'invalid_days')
    from jsonb_array_elements(p_days) as d(value)
    cross join lateral jsonb_array_elements(coalesce(d.value -> 'exercises', '[]'::jsonb)) as e(value)
    cross join lateral jsonb_array_elements(case when jsonb_typeof(e.value -> 'exerciseSets') = 'array'
                                                 then e.value -> 'exerciseSets' else '[]'::jsonb end)
      with ordinality as s(value, pos);
  exception
    -- A missing or repeated id, a text where a number belongs, a day that is not an object.
    when unique_violation or not_null_violation or invalid_text_representation or wrong_object_type
         or invalid_parameter_value or check_violation then
      raise exception 'invalid_days' using errcode = '22023';
  end;

  if exists (select 1 from pg_temp.routine_edit_days where weekday is not null and weekday not between 0 and 6) then
    raise exception 'invalid_days' using errcode = '22023';
  end if;
  -- Ids already used elsewhere stay where they are: no row of another routine is
  -- taken over.
  if exists (select 1 from pg_temp.routine_edit_days t join public.routine_days d on d.id = t.id
             where d.routine_id <> p_routine_id)
     or exists (select 1 from pg_temp.routine_edit_exercises t join public.exercises e on e.id = t.id
                join public.routine_days d on d.id = e.routine_day_id where d.routine_id <> p_routine_id)
     or exists (select 1 from pg_temp.routine_edit_sets t join public.exercise_sets s on s.id = t.id
                join public.exercises e on e.id = s.exercise_id
                join public.routine_days d on d.id = e.routine_day_id where d.routine_id <> p_routine_id) then
    raise exception 'routine_not_allowed' using errcode = '42501';
  end if;

  -- Days, then exercises, then sets: what was not sent goes, the rest is written
  -- under the ids sent.
  delete from public.routine_days d
  where d.routine_id = p_routine_id and not exists (select 1 from pg_temp.routine_edit_days t where t.id = d.id);
  insert into public.routine_days (id, routine_id, day_name, weekday, "order")
  select id, p_routine_id, day_name, weekday, "order" from pg_temp.routine_edit_days
  on conflict (id) do update
  set day_name = excluded.day_name, weekday = excluded.weekday, "order" = excluded."order", updated_at = now()
  where (routine_days.day_name, routine_days.weekday, routine_days."order")
        is distinct from (excluded.day_name, excluded.weekday, excluded."order");

  delete from public.exercises e
  using public.routine_days d
  where d.id = e.routine_day_id and d.routine_id = p_routine_id
    and not exists (select 1 from pg_temp.routine_edit_exercises t where t.id = e.id);
  insert into public.exercises (id, routine_day_id, name, youtube_url, sets, reps, weight, rest_seconds, target_rpe,
                                notes, "order")
  select id, day_id, name, youtube_url, sets, reps, weight, rest_seconds, target_rpe, notes, "order"
  from pg_temp.routine_edit_exercises
  on conflict (id) do update
  set routine_day_id = excluded.routine_day_id, name = excluded.name, youtube_url = excluded.youtube_url,
      sets = excluded.sets, reps = excluded.reps, weight = excluded.weight, rest_seconds = excluded.rest_seconds,
      -- An exercise sent without its RPE (an aggregate kept as it was) keeps the stored one.
      target_rpe = case when (select has_rpe from pg_temp.routine_edit_exercises t where t.id = excluded.id)
                        then excluded.target_rpe else exercises.target_rpe end,
      notes = excluded.notes, "order" = excluded."order", updated_at = now();

  -- Sets are replaced only for exercises sent with their set list.
  delete from public.exercise_sets s
  using pg_temp.routine_edit_exercises t
  where t.has_sets and s.exercise_id = t.id
    and not exists (select 1 from pg_temp.routine_edit_sets n where n.id = s.id);
  insert into public.exercise_sets (id, exercise_id, set_number, reps, target_reps, target_weight, target_rpe,
                                    rest_seconds, set_type, notes)
  select id, exercise_id, set_number, reps, public.routine_target_reps(reps), target_weight, target_rpe,
         rest_seconds, set_type, notes
  from pg_temp.routine_edit_sets
  on conflict (id) do update
  set exercise_id = excluded.exercise_id, set_number = excluded.set_number, reps = excluded.reps,
      target_reps = excluded.target_reps, target_weight = excluded.target_weight, target_rpe = excluded.target_rpe,
      rest_seconds = excluded.rest_seconds, set_type = excluded.set_type, notes = excluded.notes;

  return p_routine_id;
end
$$;

-- The id of a copied row: derived from the new routine's id and the source row's,
-- so a replay finds the rows it wrote the first time.
create or replace function public.routine_copy_id(p_routine_id uuid, p_source_id uuid)
returns uuid
language plpgsql immutable
set search_path = public, pg_temp
as $$
begin
  return md5(p_routine_id::text || ':' || p_source_id::text)::uuid;
end
$$;

create or replace function public.assign_template_to_client(
  p_template_id    uuid,
  p_client_id      uuid,
  p_new_routine_id uuid
)
returns uuid
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid      uuid := public.require_uid();
  v_template public.routines%rowtype;
  v_existing public.routines%rowtype;
begin
  if p_new_routine_id is null or p_client_id is null then
    raise exception 'invalid_argument' using errcode = '22023';
  end if;
  select * into v_template from public.routines where id = p_template_id;
  if not found then
    raise exception 'template_not_found' using errcode = 'P0002';
  end if;
  if v_template.gym_id is null or not public.is_gym_admin(v_template.gym_id) then
    raise exception 'routine_not_allowed' using errcode = '42501';
  end if;
  if not v_template.is_template then
    raise exception 'not_a_template' using errcode = '22023';
  end if;
  if not exists (select 1 from public.gym_memberships m
                 where m.gym_id = v_template.gym_id and m.profile_id = p_client_id and m.role = 'client') then
    raise exception 'invalid_member' using errcode = '22023';
  end if;

  select * into v_existing from public.routines where id = p_new_routine_id for update;
  if found then
    -- The row may be there already: from an earlier run of this call, or pushed
    -- by the desk before the replay. It must be this member's routine in this gym.
    if v_existing.gym_id is distinct from v_template.gym_id or v_existing.client_id is distinct from p_client_id
       or v_existing.is_template then
      raise exception 'routine_not_allowed' using errcode = '42501';
    end if;
    if exists (select 1 from public.routine_days where routine_id = p_new_routine_id) then
      return p_new_routine_id;
    end if;
    update public.routines
    set is_active = true, progression_type = coalesce(progression_type, v_template.progression_type),
        updated_at = now()
    where id = p_new_routine_id;
  else
    insert into public.routines (id, trainer_id, client_id, gym_id, name, is_active, is_template,
                                 created_as_gym_admin, progression_type)
    values (p_new_routine_id, v_uid, p_client_id, v_template.gym_id, v_template.name, true, false, true,
            v_template.progression_type);
  end if;

  -- The member's only active routine of this gym.
  update public.routines
  set is_active = false, updated_at = now()
  where client_id = p_client_id and gym_id = v_template.gym_id and is_active and id <> p_new_routine_id;

  insert into public.routine_days (id, routine_id, day_name, weekday, "order")
  select public.routine_copy_id(p_new_routine_id, d.id), p_new_routine_id, d.day_name, d.weekday, d."order"
  from public.routine_days d where d.routine_id = p_template_id
  on conflict (id) do nothing;

  insert into public.exercises (id, routine_day_id, name, youtube_url, sets, reps, weight, rest_seconds, target_rpe,
                                notes, "order")
  select public.routine_copy_id(p_new_routine_id, e.id), public.routine_copy_id(p_new_routine_id, d.id), e.name,
         e.youtube_url, e.sets, e.reps, e.weight, e.rest_seconds, e.target_rpe, e.notes, e."order"
  from public.routine_days d join public.exercises e on e.routine_day_id = d.id
  where d.routine_id = p_template_id
  on conflict (id) do nothing;

  insert into public.exercise_sets (id, exercise_id, set_number, reps, target_reps, target_weight, target_rpe,
                                    rest_seconds, set_type, notes)
  select public.routine_copy_id(p_new_routine_id, s.id), public.routine_copy_id(p_new_routine_id, e.id),
         s.set_number, s.reps, s.target_reps, s.target_weight, s.target_rpe, s.rest_seconds, s.set_type, s.notes
  from public.routine_days d join public.exercises e on e.routine_day_id = d.id
  join public.exercise_sets s on s.exercise_id = e.id
  where d.routine_id = p_template_id
  on conflict (id) do nothing;

  return p_new_routine_id;
end
$$;

-- Grants -----------------------------------------------------------------------

revoke execute on function
  public.update_routine_with_days(uuid, jsonb, jsonb),
  public.assign_template_to_client(uuid, uuid, uuid),
  public.routine_int_or_null(jsonb, text),
  public.routine_text_or_null(jsonb, text),
  public.routine_copy_id(uuid, uuid),
  public.routine_target_reps(text)
  from public, anon;
grant execute on function
  public.update_routine_with_days(uuid, jsonb, jsonb),
  public.assign_template_to_client(uuid, uuid, uuid)
  to authenticated;
