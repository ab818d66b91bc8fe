-- Demo gym for local runs: psql -v owner_id=<uuid of an existing account> -f demo.sql
-- Gives the owner a gym with members on dues plans, a month of finances, a weekly
-- class series, a routine template, and a clinical service with its practitioner,
-- availability, a patient and an upcoming appointment. Running it again for an
-- owner who already has the demo gym changes nothing.

set demo.owner_id = :'owner_id';

do $$
declare
  v_owner   uuid := current_setting('demo.owner_id')::uuid;
  v_gym     uuid := gen_random_uuid();
  v_slug    text;
  v_today   date := (now() at time zone 'Europe/Madrid')::date;
  v_month   date := date_trunc('month', now())::date;
  v_members uuid[] := array[gen_random_uuid(), gen_random_uuid(), gen_random_uuid(),
                            gen_random_uuid(), gen_random_uuid()];
  v_names   text[] := array['Lucía Romero', 'Marco Bianchi', 'Sofía Herrera', 'Tomás Castro', 'Elena Ruiz'];
  v_pract   uuid := gen_random_uuid();
  v_tag     text := substr(replace(gen_random_uuid()::text, '-', ''), 1, 8);
  v_income  uuid;
  v_rent    uuid;
  v_routine uuid := gen_random_uuid();
  v_day1    uuid := gen_random_uuid();
  v_day2    uuid := gen_random_uuid();
  v_ex      uuid;
  v_service uuid := gen_random_uuid();
  v_patient uuid := gen_random_uuid();
  v_appt    uuid := gen_random_uuid();
  v_start   timestamptz;
  i         integer;
begin
  if not exists (select 1 from public.profiles where id = v_owner) then
    raise exception 'demo seed: no profile for owner %', v_owner;
  end if;
  if exists (
    select 1 from public.gym_memberships m join public.gyms g on g.id = m.gym_id
    where m.profile_id = v_owner and m.role = 'owner' and g.slug like 'quorvin-demo%'
  ) then
    raise notice 'demo seed: the owner already has the demo gym';
    return;
  end if;

  v_slug := 'quorvin-demo';
  if exists (select 1 from public.gyms where slug = v_slug) then
    v_slug := 'quorvin-demo-' || v_tag;
  end if;

  insert into public.gyms (id, name, slug, description, address, city, country, phone, email,
                           currency, timezone, practitioners_can_collect_payments)
  values (v_gym, 'Quorvin Demo Gym', v_slug, 'A friendly neighbourhood gym.', 'Calle Mayor 12',
          'Madrid', 'Spain', '+34 600 000 000', 'hello@demo.quorvin.example',
          'EUR', 'Europe/Madrid', true);
  insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at)
  values (v_gym, v_owner, 'owner', 'active', now() - interval '180 days');

  -- People without a password: they exist to be listed, not to sign in.
  for i in 1 .. array_length(v_members, 1) loop
    insert into auth.users (id, email, raw_user_meta_data, email_confirmed_at)
    values (v_members[i], 'member' || i || '.' || v_tag || '@demo.quorvin.example',
            jsonb_build_object('full_name', v_names[i], 'role', 'client'), now());
    insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at)
    values (v_gym, v_members[i], 'client', case when i = 5 then 'pending' else 'active' end,
            now() - make_interval(days => 120 - i * 20));
  end loop;
  insert into auth.users (id, email, raw_user_meta_data, email_confirmed_at)
  values (v_pract, 'practitioner.' || v_tag || '@demo.quorvin.example',
          jsonb_build_object('full_name', 'Paula Méndez', 'role', 'practitioner'), now());
  insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at)
  values (v_gym, v_pract, 'practitioner', 'active', now() - interval '90 days');

  -- Dues plans: up to date, overdue, due soon, paused.
  insert into public.gym_member_billing (gym_id, profile_id, amount, currency, period, cycle_start, paid_through, status)
  values
    (v_gym, v_members[1], 45, 'EUR', 'monthly', v_today - 100, v_today + 20, 'active'),
    (v_gym, v_members[2], 45, 'EUR', 'monthly', v_today - 80, v_today - 15, 'active'),
    (v_gym, v_members[3], 120, 'EUR', 'quarterly', v_today - 60, v_today + 2, 'active'),
    (v_gym, v_members[4], 45, 'EUR', 'monthly', v_today - 40, v_today - 10, 'paused');

  -- Finances of this month (the default categories come with the gym).
  select id into v_income from public.finance_categories where gym_id = v_gym and name = 'membership';
  select id into v_rent from public.finance_categories where gym_id = v_gym and name = 'rent';
  insert into public.gym_finances (gym_id, category_id, amount, currency, description, client_id,
                                   recorded_by, transaction_date, source)
  values
    (v_gym, v_income, 45, 'EUR', 'Monthly dues', v_members[1], v_owner, v_month, 'dues'),
    (v_gym, v_income, 120, 'EUR', 'Quarterly dues', v_members[3], v_owner, v_month + 1, 'dues'),
    (v_gym, v_rent, 900, 'EUR', 'Rent', null, v_owner, v_month + 2, 'manual');

  -- A weekly class series (0 = Monday).
  insert into public.gym_class_templates (gym_id, name, description, day_of_week, start_time, duration_min,
                                          instructor_id, instructor_name, location, max_capacity, class_type)
  values
    (v_gym, 'Morning Mobility', 'Gentle full-body mobility.', 0, '08:00', 45, v_owner, null, 'Studio 1', 12, 'group'),
    (v_gym, 'HIIT Express', 'Short and intense.', 2, '19:00', 30, null, 'Guest coach', 'Main floor', 16, 'group');

  -- A routine template with two days, exercises and sets.
  insert into public.routines (id, trainer_id, gym_id, name, is_template, created_as_gym_admin, progression_type)
  values (v_routine, v_owner, v_gym, 'Beginner Full Body', true, true, 'linear');
  insert into public.routine_days (id, routine_id, day_name, weekday, "order")
  values (v_day1, v_routine, 'Monday', 1, 0), (v_day2, v_routine, 'Thursday', 4, 1);
  v_ex := gen_random_uuid();
  insert into public.exercises (id, routine_day_id, name, sets, reps, weight, rest_seconds, "order")
  values (v_ex, v_day1, 'Goblet squat', 3, '10', '12 kg', 90, 0);
  insert into public.exercise_sets (exercise_id, set_number, reps, target_reps, target_weight, set_type)
  values (v_ex, 1, '10', 10, '12 kg', 'working'), (v_ex, 2, '10', 10, '12 kg', 'working'),
         (v_ex, 3, '8-10', 8, '14 kg', 'working');
  v_ex := gen_random_uuid();
  insert into public.exercises (id, routine_day_id, name, sets, reps, rest_seconds, "order")
  values (v_ex, v_day1, 'Push-up', 3, '12', 60, 1);
  insert into public.exercise_sets (exercise_id, set_number, reps, target_reps, set_type)
  values (v_ex, 1, '12', 12, 'working'), (v_ex, 2, '12', 12, 'working'), (v_ex, 3, '12', 12, 'working');
  v_ex := gen_random_uuid();
  insert into public.exercises (id, routine_day_id, name, sets, reps, weight, rest_seconds, "order")
  values (v_ex, v_day2, 'Romanian deadlift', 3, '8', '30 kg', 120, 0);
  insert into public.exercise_sets (exercise_id, set_number, reps, target_reps, target_weight, set_type)
  values (v_ex, 1, '8', 8, '30 kg', 'working'), (v_ex, 2, '8', 8, '30 kg', 'working'),
         (v_ex, 3, '8', 8, '30 kg', 'working');

  -- A clinical service delivered by the practitioner, with weekday availability.
  insert into public.gym_services (id, gym_id, name, description, kind, duration_min, price, currency, capacity, color)
  values (v_service, v_gym, 'Sports massage', 'Recovery massage after training.', 'individual', 60, 40, 'EUR', 1, '#397FED');
  insert into public.gym_service_practitioners (gym_id, service_id, practitioner_id)
  values (v_gym, v_service, v_pract);
  insert into public.gym_practitioner_availability (gym_id, practitioner_id, weekday, start_time, end_time)
  select v_gym, v_pract, d, time '09:00', time '17:00' from generate_series(1, 5) d;
  insert into public.gym_service_patients (id, gym_id, full_name, phone, created_by)
  values (v_patient, v_gym, 'Jorge Navarro', '+34 611 222 333', v_pract);
  insert into public.gym_service_patients (gym_id, profile_id, created_by)
  values (v_gym, v_members[1], v_owner);

  -- Tomorrow at 10:00 in the gym's zone.
  v_start := ((v_today + 1) + time '10:00') at time zone 'Europe/Madrid';
  insert into public.gym_service_appointments (id, gym_id, service_id, practitioner_id, starts_at, ends_at,
                                               capacity, price, currency, created_by)
  values (v_appt, v_gym, v_service, v_pract, v_start, v_start + interval '60 minutes', 1, 40, 'EUR', v_owner);
  insert into public.gym_service_attendees (gym_id, appointment_id, patient_id, booked_by)
  values (v_gym, v_appt, v_patient, v_owner);

  -- The pending member shows up as a membership request.
  insert into public.notifications (profile_id, gym_id, type, data)
  values (v_owner, v_gym, 'membership_request',
          jsonb_build_object('gymName', 'Quorvin Demo Gym', 'memberName', v_names[5]));
end
$$;
