-- Public schema of the gym backend: every table the desktop application mirrors,
-- the tables it reads directly, and the backend-only ledgers.
--
-- Conventions: ids are uuid, instants timestamptz, calendar days date, money
-- numeric(14,2) beside an ISO 4217 currency, booleans boolean. Child rows follow
-- their parent on delete (cascade, or set null where the child outlives it), so a
-- parent pushed as a delete never fails with 23503 because of its children.
-- Person columns that only record who did something (recorded_by, created_by,
-- author_id, ...) carry no foreign key: the record outlives the account.

set client_min_messages = warning;

create extension if not exists btree_gist;

-- People -----------------------------------------------------------------------

create table if not exists public.profiles (
  id                 uuid primary key references auth.users (id) on delete cascade,
  email              text not null default '',
  full_name          text,
  role               text,
  avatar_url         text,
  phone              text,
  language           text not null default 'en',
  notification_prefs jsonb not null default '{}'::jsonb,
  last_seen_at       timestamptz,
  created_at         timestamptz not null default now(),
  updated_at         timestamptz default now(),
  constraint profiles_notification_prefs_object check (jsonb_typeof(notification_prefs) = 'object')
);

-- Gyms and memberships ---------------------------------------------------------

create table if not exists public.gyms (
  id                                 uuid primary key default gen_random_uuid(),
  name                               text not null,
  slug                               text,
  description                        text,
  logo_url                           text,
  address                            text,
  city                               text,
  country                            text,
  phone                              text,
  email                              text,
  currency                           text not null default 'USD',
  timezone                           text,
  practitioners_can_collect_payments boolean not null default false,
  is_public                          boolean not null default false,
  created_at                         timestamptz not null default now(),
  updated_at                         timestamptz not null default now(),
  constraint gyms_slug_key unique (slug),
  constraint gyms_currency_code check (currency ~ '^[A-Z]{3}$')
);

create table if not exists public.gym_memberships (
  id          uuid primary key default gen_random_uuid(),
  gym_id      uuid not null references public.gyms (id) on delete cascade,
  profile_id  uuid not null references public.profiles (id) on delete cascade,
  role        text not null,
  status      text not null default 'pending',
  joined_at   timestamptz not null default now(),
  expires_at  timestamptz,
  created_at  timestamptz not null default now(),
  updated_at  timestamptz not null default now(),
  constraint gym_memberships_role_known
    check (role in ('owner', 'admin', 'trainer', 'nutritionist', 'practitioner', 'client')),
  constraint gym_memberships_status_known
    check (status in ('active', 'pending', 'inactive'))
);
create index if not exists idx_gym_memberships_gym_id on public.gym_memberships (gym_id);
create index if not exists idx_gym_memberships_gym_id_id on public.gym_memberships (gym_id, id);
create index if not exists idx_gym_memberships_profile_id on public.gym_memberships (profile_id, gym_id);

create table if not exists public.gym_invite_codes (
  id           uuid primary key default gen_random_uuid(),
  gym_id       uuid not null references public.gyms (id) on delete cascade,
  code         text not null,
  created_by   uuid not null,
  expires_at   timestamptz not null,
  max_uses     integer,
  current_uses integer not null default 0,
  created_at   timestamptz not null default now()
);
create index if not exists idx_gym_invite_codes_gym_id on public.gym_invite_codes (gym_id);

create table if not exists public.gym_invites (
  id           uuid primary key default gen_random_uuid(),
  gym_id       uuid not null references public.gyms (id) on delete cascade,
  email        text not null,
  role         text not null,
  token        text not null default (replace(gen_random_uuid()::text, '-', '') || replace(gen_random_uuid()::text, '-', '')),
  invited_by   uuid,
  expires_at   timestamptz not null default (now() + interval '7 days'),
  accepted_at  timestamptz,
  accepted_by  uuid,
  send_count   integer not null default 0,
  last_sent_at timestamptz,
  created_at   timestamptz not null default now(),
  constraint gym_invites_token_key unique (token),
  constraint gym_invites_role_known check (role in ('admin', 'trainer', 'practitioner', 'client'))
);
create index if not exists idx_gym_invites_gym_id on public.gym_invites (gym_id, created_at desc);

create table if not exists public.professional_clients (
  id               uuid primary key default gen_random_uuid(),
  professional_id  uuid not null references public.profiles (id) on delete cascade,
  client_id        uuid not null references public.profiles (id) on delete cascade,
  gym_id           uuid references public.gyms (id) on delete cascade,
  status           text not null default 'pending',
  service_type     text not null default 'training',
  share_cross_data boolean not null default true,
  invited_at       timestamptz not null default now(),
  accepted_at      timestamptz,
  updated_at       timestamptz not null default now()
);
create index if not exists idx_professional_clients_professional_id on public.professional_clients (professional_id);
create index if not exists idx_professional_clients_gym_id on public.professional_clients (gym_id);

-- Classes ----------------------------------------------------------------------

create table if not exists public.gym_class_templates (
  id              uuid primary key default gen_random_uuid(),
  gym_id          uuid not null references public.gyms (id) on delete cascade,
  name            text not null,
  description     text,
  day_of_week     integer not null,
  start_time      text not null,
  duration_min    integer not null,
  instructor_id   uuid,
  instructor_name text,
  location        text,
  max_capacity    integer,
  is_active       boolean not null default true,
  class_type      text not null default 'group',
  created_at      timestamptz not null default now(),
  updated_at      timestamptz not null default now(),
  constraint gym_class_templates_day_of_week check (day_of_week between 0 and 6)
);
create index if not exists idx_gym_class_templates_gym_id on public.gym_class_templates (gym_id);

create table if not exists public.gym_class_instances (
  id              uuid primary key default gen_random_uuid(),
  template_id     uuid references public.gym_class_templates (id) on delete set null,
  gym_id          uuid not null references public.gyms (id) on delete cascade,
  name            text not null,
  date            date not null,
  start_time      text not null,
  duration_min    integer not null,
  instructor_id   uuid,
  instructor_name text,
  location        text,
  max_capacity    integer,
  status          text not null default 'scheduled',
  notes           text,
  created_at      timestamptz not null default now(),
  updated_at      timestamptz not null default now()
);
create index if not exists idx_gym_class_instances_gym_id_date on public.gym_class_instances (gym_id, date);
create index if not exists idx_gym_class_instances_gym_id_id on public.gym_class_instances (gym_id, id);
create index if not exists idx_gym_class_instances_template_id on public.gym_class_instances (template_id);

create table if not exists public.gym_class_bookings (
  id           uuid primary key default gen_random_uuid(),
  instance_id  uuid not null references public.gym_class_instances (id) on delete cascade,
  profile_id   uuid not null references public.profiles (id) on delete cascade,
  status       text not null default 'booked',
  booked_at    timestamptz not null default now(),
  cancelled_at timestamptz,
  created_at   timestamptz not null default now(),
  updated_at   timestamptz not null default now()
);
create index if not exists idx_gym_class_bookings_instance_id on public.gym_class_bookings (instance_id);

-- Routines ---------------------------------------------------------------------

create table if not exists public.routines (
  id                   uuid primary key default gen_random_uuid(),
  trainer_id           uuid not null,
  client_id            uuid,
  gym_id               uuid references public.gyms (id) on delete cascade,
  name                 text not null,
  is_active            boolean not null default false,
  is_template          boolean not null default false,
  created_as_gym_admin boolean not null default false,
  progression_type     text,
  created_at           timestamptz not null default now(),
  updated_at           timestamptz not null default now()
);
create index if not exists idx_routines_gym_id on public.routines (gym_id);
-- The routine tree's row rules look routines up by their author and their member.
create index if not exists idx_routines_trainer_id on public.routines (trainer_id);
create index if not exists idx_routines_client_id on public.routines (client_id);

create table if not exists public.routine_days (
  id         uuid primary key default gen_random_uuid(),
  routine_id uuid not null references public.routines (id) on delete cascade,
  day_name   text not null,
  weekday    integer,
  "order"    integer not null,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  constraint routine_days_weekday check (weekday is null or weekday between 0 and 6)
);
create index if not exists idx_routine_days_routine_id on public.routine_days (routine_id);

create table if not exists public.exercises (
  id             uuid primary key default gen_random_uuid(),
  routine_day_id uuid not null references public.routine_days (id) on delete cascade,
  name           text not null,
  youtube_url    text,
  sets           integer not null,
  reps           text not null,
  weight         text,
  rest_seconds   integer,
  target_rpe     integer,
  notes          text,
  "order"        integer not null,
  created_at     timestamptz not null default now(),
  updated_at     timestamptz not null default now()
);
create index if not exists idx_exercises_routine_day_id on public.exercises (routine_day_id);

create table if not exists public.exercise_sets (
  id            uuid primary key default gen_random_uuid(),
  exercise_id   uuid not null references public.exercises (id) on delete cascade,
  set_number    integer not null,
  reps          text not null,
  target_reps   integer not null default 0,
  target_weight text,
  target_rpe    integer,
  rest_seconds  integer,
  set_type      text not null default 'working',
  notes         text
);
create index if not exists idx_exercise_sets_exercise_id on public.exercise_sets (exercise_id);

-- Finance and dues -------------------------------------------------------------

create table if not exists public.finance_categories (
  id         uuid primary key default gen_random_uuid(),
  gym_id     uuid not null references public.gyms (id) on delete cascade,
  name       text not null,
  type       text not null,
  is_default boolean not null default false,
  sort_order integer not null default 0,
  archived   boolean not null default false,
  created_at timestamptz not null default now(),
  constraint finance_categories_type_known check (type in ('income', 'expense'))
);
create index if not exists idx_finance_categories_gym_id on public.finance_categories (gym_id);

create table if not exists public.gym_finances (
  id               uuid primary key default gen_random_uuid(),
  gym_id           uuid not null references public.gyms (id) on delete cascade,
  category_id      uuid not null references public.finance_categories (id),
  amount           numeric(14, 2) not null,
  currency         text not null default 'USD',
  description      text,
  client_id        uuid,
  recorded_by      uuid not null,
  transaction_date date not null,
  source           text not null default 'manual',
  created_at       timestamptz not null default now(),
  constraint gym_finances_source_known check (source in ('manual', 'dues', 'services'))
);
create index if not exists idx_gym_finances_gym_id_date on public.gym_finances (gym_id, transaction_date);
-- A gym's rows are read in pages ordered by id (the sync pull).
create index if not exists idx_gym_finances_gym_id_id on public.gym_finances (gym_id, id);
create index if not exists idx_gym_finances_category_id on public.gym_finances (category_id);

create table if not exists public.gym_member_billing (
  id           uuid primary key default gen_random_uuid(),
  gym_id       uuid not null references public.gyms (id) on delete cascade,
  profile_id   uuid not null references public.profiles (id) on delete cascade,
  amount       numeric(14, 2) not null,
  currency     text not null default 'USD',
  period       text not null default 'monthly',
  cycle_start  date not null,
  paid_through date,
  status       text not null default 'active',
  created_at   timestamptz not null default now(),
  updated_at   timestamptz not null default now()
);
create index if not exists idx_gym_member_billing_gym_id on public.gym_member_billing (gym_id);
create index if not exists idx_gym_member_billing_gym_id_id on public.gym_member_billing (gym_id, id);

-- The idempotency keys of the dues payments the procedures have applied. A
-- transaction row with the key's id is not enough: a plain row pushed under that
-- id (an edited or deleted copy of a queued payment) must not make the payment
-- count as done. Only the dues procedures read and write it.
-- Created once, with the payments recorded before the keys were kept apart.
do $$
begin
  if to_regclass('public.dues_payment_keys') is null then
    create table public.dues_payment_keys (
      idempotency_key uuid primary key,
      gym_id          uuid not null references public.gyms (id) on delete cascade,
      billing_id      uuid,
      applied_at      timestamptz not null default now()
    );
    insert into public.dues_payment_keys (idempotency_key, gym_id, applied_at)
    select id, gym_id, created_at from public.gym_finances where source = 'dues';
  end if;
end
$$;
create index if not exists idx_dues_payment_keys_gym_id on public.dues_payment_keys (gym_id);

-- Clinical services ------------------------------------------------------------

create table if not exists public.gym_services (
  id           uuid primary key default gen_random_uuid(),
  gym_id       uuid not null references public.gyms (id) on delete cascade,
  name         text not null,
  description  text,
  kind         text not null default 'individual',
  duration_min integer not null,
  price        numeric(14, 2) not null default 0,
  currency     text not null default 'USD',
  capacity     integer not null default 1,
  color        text,
  active       boolean not null default true,
  created_at   timestamptz not null default now(),
  updated_at   timestamptz not null default now(),
  constraint gym_services_kind_known check (kind in ('individual', 'group'))
);
create index if not exists idx_gym_services_gym_id on public.gym_services (gym_id);
-- A description holds at most 2000 characters, as the desk's form and core allow.
-- Added apart from the table so that databases made before the limit get it too.
do $$
begin
  if not exists (select 1 from pg_constraint
                 where conrelid = 'public.gym_services'::regclass and conname = 'gym_services_description_length') then
    alter table public.gym_services
      add constraint gym_services_description_length check (char_length(description) <= 2000);
  end if;
end
$$;

create table if not exists public.gym_service_practitioners (
  id              uuid primary key default gen_random_uuid(),
  gym_id          uuid not null references public.gyms (id) on delete cascade,
  service_id      uuid not null references public.gym_services (id) on delete cascade,
  practitioner_id uuid not null references public.profiles (id) on delete cascade,
  created_at      timestamptz not null default now()
);
create index if not exists idx_gym_service_practitioners_service_id on public.gym_service_practitioners (service_id);
create index if not exists idx_gym_service_practitioners_gym_id on public.gym_service_practitioners (gym_id);

create table if not exists public.gym_practitioner_availability (
  id              uuid primary key default gen_random_uuid(),
  gym_id          uuid not null references public.gyms (id) on delete cascade,
  practitioner_id uuid not null references public.profiles (id) on delete cascade,
  weekday         integer not null,
  start_time      time not null,
  end_time        time not null,
  created_at      timestamptz not null default now(),
  updated_at      timestamptz not null default now(),
  constraint gym_practitioner_availability_weekday check (weekday between 0 and 6)
);
create index if not exists idx_gym_practitioner_availability_practitioner on public.gym_practitioner_availability (practitioner_id);
create index if not exists idx_gym_practitioner_availability_gym_id on public.gym_practitioner_availability (gym_id);

create table if not exists public.gym_practitioner_time_off (
  id              uuid primary key default gen_random_uuid(),
  gym_id          uuid not null references public.gyms (id) on delete cascade,
  practitioner_id uuid not null references public.profiles (id) on delete cascade,
  starts_at       timestamptz not null,
  ends_at         timestamptz not null,
  reason          text,
  created_at      timestamptz not null default now(),
  updated_at      timestamptz not null default now()
);
create index if not exists idx_gym_practitioner_time_off_practitioner on public.gym_practitioner_time_off (practitioner_id, starts_at);
create index if not exists idx_gym_practitioner_time_off_gym_id on public.gym_practitioner_time_off (gym_id);

create table if not exists public.gym_service_patients (
  id         uuid primary key default gen_random_uuid(),
  gym_id     uuid not null references public.gyms (id) on delete cascade,
  profile_id uuid references public.profiles (id) on delete set null,
  full_name  text,
  phone      text,
  email      text,
  notes      text,
  created_by uuid,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists idx_gym_service_patients_gym_id on public.gym_service_patients (gym_id);

create table if not exists public.gym_service_packs (
  id             uuid primary key default gen_random_uuid(),
  gym_id         uuid not null references public.gyms (id) on delete cascade,
  patient_id     uuid not null references public.gym_service_patients (id) on delete cascade,
  service_id     uuid references public.gym_services (id) on delete set null,
  sessions_total integer not null,
  sessions_used  integer not null default 0,
  price          numeric(14, 2) not null default 0,
  currency       text not null default 'USD',
  expires_on     date,
  finance_id     uuid references public.gym_finances (id) on delete set null,
  paid_at        timestamptz,
  sold_by        uuid,
  created_at     timestamptz not null default now(),
  updated_at     timestamptz not null default now(),
  constraint gym_service_packs_sessions check (sessions_total between 1 and 500 and sessions_used between 0 and sessions_total)
);
create index if not exists idx_gym_service_packs_patient on public.gym_service_packs (patient_id);
create index if not exists idx_gym_service_packs_gym_id on public.gym_service_packs (gym_id);

create table if not exists public.gym_service_appointments (
  id              uuid primary key default gen_random_uuid(),
  gym_id          uuid not null references public.gyms (id) on delete cascade,
  service_id      uuid not null references public.gym_services (id) on delete cascade,
  practitioner_id uuid not null,
  starts_at       timestamptz not null,
  ends_at         timestamptz not null,
  capacity        integer not null default 1,
  price           numeric(14, 2) not null default 0,
  currency        text not null default 'USD',
  status          text not null default 'scheduled',
  location        text,
  created_by      uuid,
  cancelled_at    timestamptz,
  cancelled_by    uuid,
  created_at      timestamptz not null default now(),
  updated_at      timestamptz not null default now(),
  constraint gym_service_appointments_interval check (ends_at > starts_at),
  constraint gym_service_appointments_status_known
    check (status in ('scheduled', 'cancelled', 'completed', 'no_show')),
  -- One practitioner, one appointment at a time: an overlapping booking fails
  -- with 23P01, which the client reads as a taken slot.
  constraint gym_service_appointments_no_overlap exclude using gist (
    practitioner_id with =,
    tstzrange(starts_at, ends_at, '[)') with &&
  ) where (status <> 'cancelled')
);
create index if not exists idx_gym_service_appointments_gym_starts on public.gym_service_appointments (gym_id, starts_at);
create index if not exists idx_gym_service_appointments_practitioner on public.gym_service_appointments (practitioner_id);

create table if not exists public.gym_service_attendees (
  id             uuid primary key default gen_random_uuid(),
  gym_id         uuid not null references public.gyms (id) on delete cascade,
  appointment_id uuid not null references public.gym_service_appointments (id) on delete cascade,
  patient_id     uuid not null references public.gym_service_patients (id) on delete cascade,
  status         text not null default 'booked',
  booked_by      uuid,
  booked_at      timestamptz not null default now(),
  cancelled_at   timestamptz,
  cancelled_by   uuid,
  pack_id        uuid references public.gym_service_packs (id) on delete set null,
  finance_id     uuid references public.gym_finances (id) on delete set null,
  paid_at        timestamptz,
  created_at     timestamptz not null default now(),
  updated_at     timestamptz not null default now(),
  constraint gym_service_attendees_status_known
    check (status in ('booked', 'attended', 'no_show', 'cancelled'))
);
create index if not exists idx_gym_service_attendees_appointment on public.gym_service_attendees (appointment_id);
create index if not exists idx_gym_service_attendees_patient on public.gym_service_attendees (patient_id, status);

create table if not exists public.gym_service_patient_notes (
  id         uuid primary key default gen_random_uuid(),
  gym_id     uuid not null references public.gyms (id) on delete cascade,
  patient_id uuid not null references public.gym_service_patients (id) on delete cascade,
  author_id  uuid not null,
  body       text not null,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists idx_gym_service_patient_notes_patient on public.gym_service_patient_notes (patient_id, author_id);

create table if not exists public.gym_service_patient_consents (
  id             uuid primary key default gen_random_uuid(),
  gym_id         uuid not null references public.gyms (id) on delete cascade,
  patient_id     uuid not null references public.gym_service_patients (id) on delete cascade,
  recorded_by    uuid,
  recorded_at    timestamptz not null default now(),
  form_reference text,
  revoked_at     timestamptz,
  revoked_by     uuid,
  created_at     timestamptz not null default now(),
  updated_at     timestamptz not null default now()
);
create index if not exists idx_gym_service_patient_consents_patient on public.gym_service_patient_consents (patient_id);

-- The ledger of service payments (never mirrored): one row per accepted payment,
-- keyed by the idempotency key of its call, so a replay cannot pay twice.
create table if not exists public.gym_service_payments (
  id          uuid primary key,
  gym_id      uuid not null references public.gyms (id) on delete cascade,
  attendee_id uuid references public.gym_service_attendees (id) on delete set null,
  pack_id     uuid references public.gym_service_packs (id) on delete set null,
  finance_id  uuid references public.gym_finances (id) on delete set null,
  amount      numeric(14, 2) not null,
  currency    text not null default 'USD',
  paid_on     date not null,
  recorded_by uuid,
  created_at  timestamptz not null default now()
);
create index if not exists idx_gym_service_payments_gym_id on public.gym_service_payments (gym_id);

-- Notifications ----------------------------------------------------------------

create table if not exists public.notifications (
  id         uuid primary key default gen_random_uuid(),
  profile_id uuid not null references public.profiles (id) on delete cascade,
  gym_id     uuid references public.gyms (id) on delete cascade,
  type       text not null,
  data       jsonb not null default '{}'::jsonb,
  read_at    timestamptz,
  created_at timestamptz not null default now()
);
create index if not exists idx_notifications_profile_created on public.notifications (profile_id, created_at desc);
