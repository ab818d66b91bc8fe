/*
 * Writes test data through the world's PostgreSQL connection and afterwards counts the rows a pull
 * has brought over. generateGym works inside the server, with INSERT ... SELECT over generated
 * number series, so no rows travel there one by one. Parents go in before the rows that refer to
 * them. The ids of members and routines are kept in two temporary tables that later statements
 * join; these last as long as the connection, so a second call on the same one would fail on
 * creating them. mirroredRows belongs after the pull.
 */
#pragma once
// The generated large gym the sync benchmarks pull: 3,000 members, 30,000
// ledger rows, 3,000 class instances with 12,000 bookings and 301 routines
// with their trees (divided by `scale`), written straight into the backend.
#include <algorithm>
#include <cstdint>
#include <string>

#include "integration/sync/support.hpp"

namespace gym::sync::bench {

using itest::SyncWorld;

// scale must be at least 1, since it is a divisor. The gym, its owner and a finance category come
// from the world passed in.
inline void generateGym(SyncWorld& w, int scale) {
  // Integer division rounds down, and the + 1 keeps at least one series and one routine at any
  // scale. Scale 100 gives 30 members, 300 ledger rows, 60 / 100 + 1 = 1 series and 4 routines.
  const int members = 3000 / scale, transactions = 30000 / scale, templates = 60 / scale + 1, instances = 3000 / scale,
            bookings = 12000 / scale, routines = 300 / scale + 1;
  const std::string category = w.categoryId();
  auto& pg = w.pg;
  // The ids are drawn once and stored, because users and memberships must both use the same ones.
  pg.query("CREATE TEMP TABLE bench_members AS SELECT gen_random_uuid() AS id, g FROM generate_series(1, " +
           std::to_string(members) + ") g");
  // The random id is part of the address, so addresses do not collide with those of an earlier
  // generated gym in the same backend.
  pg.query(
      "INSERT INTO auth.users (id, email, raw_user_meta_data, email_confirmed_at) SELECT id, 'bench-' || id || "
      "'@example.test', jsonb_build_object('full_name', 'Member ' || g, 'role', 'client'), now() FROM "
      "bench_members");
  pg.query(
      "INSERT INTO public.gym_memberships (gym_id, profile_id, role, status, joined_at) SELECT $1, id, 'client', "
      "'active', now() FROM bench_members",
      {w.gymId});
  // Amounts run from 0.5 to 199.5 and dates over 700 days. Row 750 gets 150.5 and 50 days after
  // the first of January, 2024-02-20.
  pg.query(
      "INSERT INTO public.gym_finances (gym_id, category_id, amount, currency, description, recorded_by, "
      "transaction_date) SELECT $1, $2, (g % 200) + 0.5, 'EUR', 'Entry ' || g, $3, date '2024-01-01' + (g % 700) "
      "FROM generate_series(1, " +
          std::to_string(transactions) + ") g",
      {w.gymId, category, w.userId});
  pg.query(
      "INSERT INTO public.gym_class_templates (gym_id, name, day_of_week, start_time, duration_min, class_type) "
      "SELECT $1, 'Series ' || g, g % 7, '08:00', 60, 'group' FROM generate_series(1, " +
          std::to_string(templates) + ") g",
      {w.gymId});
  pg.query(
      "INSERT INTO public.gym_class_instances (gym_id, name, date, start_time, duration_min) SELECT $1, "
      "'Class ' || g, date '2024-01-01' + (g % 365), '08:00', 60 FROM generate_series(1, " +
          std::to_string(instances) + ") g",
      {w.gymId});
  pg.query(
      "INSERT INTO public.gym_class_bookings (instance_id, profile_id) SELECT i.id, m.id FROM (SELECT id, "
      "row_number() OVER (ORDER BY id) r FROM public.gym_class_instances WHERE gym_id = $1) i JOIN (SELECT id, "
      "row_number() OVER (ORDER BY id) r FROM bench_members) m ON m.r % $2 = i.r % $2 LIMIT " +
          std::to_string(bookings),
      {w.gymId, std::to_string(std::max(1, instances))});
  pg.query("CREATE TEMP TABLE bench_routines AS SELECT gen_random_uuid() AS id, g FROM generate_series(1, " +
           std::to_string(routines) + ") g");
  // Every fifth routine is a template: 60 of the 301 at scale 1.
  pg.query(
      "INSERT INTO public.routines (id, trainer_id, gym_id, name, is_template) SELECT id, $2, $1, 'Routine ' || "
      "g, g % 5 = 0 FROM bench_routines",
      {w.gymId, w.userId});
  // Three days per routine, 903 at scale 1. The cross join with the series makes one row for each
  // pair of routine and day number.
  pg.query(
      "INSERT INTO public.routine_days (routine_id, day_name, weekday, \"order\") SELECT r.id, 'Day ' || d, d, "
      "d FROM bench_routines r, generate_series(1, 3) d");
  // Four exercises per day, 3,612 at scale 1. The join with bench_routines keeps routines that
  // were in the backend before out of it.
  pg.query(
      "INSERT INTO public.exercises (routine_day_id, name, sets, reps, \"order\") SELECT d.id, 'Exercise ' || e, "
      "3, '10', e FROM public.routine_days d JOIN bench_routines r ON r.id = d.routine_id, generate_series(1, 4) e");
  // Three rows per exercise, in step with the 3 written to its sets column above: 10,836 at scale
  // 1.
  pg.query(
      "INSERT INTO public.exercise_sets (exercise_id, set_number, reps, target_reps, set_type) SELECT x.id, s, "
      "'10', 10, 'working' FROM public.exercises x JOIN public.routine_days d ON d.id = x.routine_day_id JOIN "
      "bench_routines r ON r.id = d.routine_id, generate_series(1, 3) s");
}

// Adds up one COUNT(*) per listed table. The list also names tables that generateGym does not
// write itself, such as gyms and finance_categories, so the total is larger than the generated
// rows. A table missing from the list is missing from the total.
inline std::int64_t mirroredRows(SyncWorld& w) {
  std::int64_t total = 0;
  for (const char* t : {"profiles", "gyms", "gym_memberships", "finance_categories", "gym_finances",
                        "gym_class_templates", "gym_class_instances", "gym_class_bookings", "routines", "routine_days",
                        "exercises", "exercise_sets", "gym_member_billing"})
    total += w.count(std::string("SELECT COUNT(*) AS n FROM ") + t);
  return total;
}

}  // namespace gym::sync::bench
