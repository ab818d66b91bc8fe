/*
 * Runs SQL tests against a real PostgreSQL database through libpq, each test inside one
 * transaction that is rolled back at the end. Statements go out either with the connection's own
 * rights or, within a savepoint, as a signed-in or anonymous user with the matching JWT settings.
 * Results come back as text cells and errors as an SQLSTATE with a message, so a test can assert
 * on a refusal. A second fixture builds two gyms with the same seed and lets tests find the rows
 * by key. The base SetUp must succeed before any statement is run.
 */
#include "pg_fixture.hpp"

#include <cstdlib>
#include <ostream>

namespace gym::test {

// NULL and a position outside the result both give an empty string, so reading the first cell of
// an empty answer is allowed. Use isNull to tell NULL from real empty text.
std::string PgResult::text(size_t row, size_t col) const {
  if (row >= rows.size() || col >= rows[row].size() || !rows[row][col]) return {};
  return *rows[row][col];
}

// A cell that does not exist counts as null too, in step with text().
bool PgResult::isNull(size_t row, size_t col) const {
  return row >= rows.size() || col >= rows[row].size() || !rows[row][col];
}

// Lets assertions print a result with <<, so a failed test shows the database's own error.
std::ostream& operator<<(std::ostream& os, const PgResult& r) {
  if (!r.ok()) return os << "error " << r.sqlstate << ": " << r.message;
  return os << "ok, " << r.rows.size() << " row(s), " << r.affected << " affected";
}

// PQconnectdb waits until the attempt is over and hands back an object even when it fails, so
// connected() has to be asked before the session is used.
PgSession::PgSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}

// A connection that failed to open must be finished as well, since libpq still holds memory for
// it.
PgSession::~PgSession() {
  if (conn_) PQfinish(conn_);
}

bool PgSession::connected() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

// Handles the null connection that libpq returns when it cannot even allocate the object.
std::string PgSession::error() const { return conn_ ? PQerrorMessage(conn_) : "no connection"; }

namespace {

// Takes ownership of res: everything is copied into the PgResult and res is then cleared, so
// callers never handle libpq memory.
PgResult collect(PGresult* res, PGconn* conn) {
  PgResult out;
  // libpq gives no result at all when it runs out of memory or cannot send the command. That is
  // reported under 08000, the connection exception class, so ok() and sqlstate work as for any
  // other error.
  if (!res) {
    out.sqlstate = "08000";
    out.message = PQerrorMessage(conn);
    return out;
  }
  const auto status = PQresultStatus(res);
  // Queries and statements with a returning clause give tuples; other commands succeed with no
  // rows. Any other status, an empty query included, is treated as an error.
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::optional<std::string>> row;
      for (int c = 0; c < PQnfields(res); ++c) {
        // PQgetvalue returns an empty string for NULL, so NULL has to be asked for separately or
        // it would be lost.
        if (PQgetisnull(res, r, c))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
      out.rows.push_back(std::move(row));
    }
    // libpq reports the count as text, such as "3" for an update of three rows, and as an empty
    // string for commands without a count, such as begin; that becomes 0.
    const char* tuples = PQcmdTuples(res);
    out.affected = (tuples && *tuples) ? std::atol(tuples) : 0;
  } else {
    // Errors raised inside libpq itself carry no SQLSTATE, so XX000, the internal error code,
    // stands in and the result still has a code to print.
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    out.sqlstate = state ? state : "XX000";
    out.message = msg ? msg : PQresultErrorMessage(res);
  }
  // The count, code and message pointers above point into res, so it may be freed only after they
  // have been copied or converted.
  PQclear(res);
  return out;
}

}  // namespace

// Sends one statement with its values apart from the SQL text, so values need no quoting.
// PostgreSQL infers the parameter types, which is why some statements write casts such as
// $1::jsonb. This protocol accepts a single statement per call.
PgResult PgSession::exec(const std::string& sql, const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // An empty optional becomes a null pointer, which libpq sends as SQL NULL. The pointers refer to
  // the strings in params, which outlive the blocking call below.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // The last argument, 0, asks for results in text format; text() and the number conversions rely
  // on that.
  return collect(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                              nullptr, 0),
                 conn_);
}

// Unlike exec, this can run several statements in one string, but it takes no parameters and
// returns the result of the last one run.
PgResult PgSession::execScript(const std::string& sql) { return collect(PQexec(conn_, sql.c_str()), conn_); }

// A variable that is set but empty counts as not set.
std::optional<std::string> testDbUrl() {
  const char* url = std::getenv("GYM_TEST_DB_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

// Opens a fresh connection and a transaction for each test. When no database is configured the
// test is skipped, except in CI.
void BackendSqlTest::SetUp() {
  const auto url = testDbUrl();
  if (!url) {
    const char* ci = std::getenv("CI");
    // FAIL returns from SetUp, so the skip below is not reached. A CI run without its database
    // thus turns red instead of passing with every test skipped.
    if (ci && std::string(ci) == "true")
      FAIL() << "GYM_TEST_DB_URL is not set (start the backend with scripts/backend-up)";
    GTEST_SKIP() << "GYM_TEST_DB_URL is not set";
  }
  db_ = std::make_unique<PgSession>(*url);
  ASSERT_TRUE(db_->connected()) << db_->error();
  // Nothing in this file commits, so whatever a test writes stays inside this transaction.
  ASSERT_TRUE(db_->exec("begin").ok());
}

// Also runs after a skipped or failed SetUp, when there may be no session. Rollback is accepted
// even if an error has already aborted the transaction.
void BackendSqlTest::TearDown() {
  if (db_ && db_->connected()) db_->exec("rollback");
}

// Runs without a savepoint: if the statement fails, PostgreSQL refuses everything after it until
// the rollback. Use attempt() for a statement that is expected to fail.
PgResult BackendSqlTest::su(const std::string& sql, const Params& params) { return db_->exec(sql, params); }

// For steps that have to work: a failure is recorded with its SQL, and the first cell is returned,
// typically an id from a returning clause. The failure is not fatal, so the caller carries on with
// an empty string.
std::string BackendSqlTest::must(const std::string& sql, const Params& params) {
  auto r = db_->exec(sql, params);
  EXPECT_TRUE(r.ok()) << sql << "\n" << r;
  return r.text();
}

// Runs a statement that may fail, with the connection's own rights, and keeps the surrounding
// transaction usable afterwards.
PgResult BackendSqlTest::attempt(const std::string& sql, const Params& params) {
  // The counter gives each savepoint its own name, so nested or repeated calls do not shadow one
  // another.
  const std::string sp = "sp" + std::to_string(++savepoint_);
  EXPECT_TRUE(db_->exec("savepoint " + sp).ok());
  auto r = db_->exec(sql, params);
  if (!r.ok()) {
    // Going back to a savepoint clears the error but leaves the savepoint in place, so the release
    // below is needed on both paths.
    EXPECT_TRUE(db_->exec("rollback to savepoint " + sp).ok());
  }
  EXPECT_TRUE(db_->exec("release savepoint " + sp).ok());
  return r;
}

// Runs one statement under another role and its JWT settings, then restores the connection's own
// role. The role is joined into the SQL because set role takes no parameters, so it must be a
// plain role name.
PgResult BackendSqlTest::asRole(const std::string& role, const std::string& claims, const std::string& sub,
                                const std::string& sql, const Params& params) {
  const std::string sp = "sp" + std::to_string(++savepoint_);
  EXPECT_TRUE(db_->exec("savepoint " + sp).ok());
  // What the backend server does for every request.
  EXPECT_TRUE(db_->exec("set local role " + role).ok());
  // The true in each call limits the setting to the current transaction. The identity is given
  // both as one JSON document and as single claims, so database code may read either form.
  EXPECT_TRUE(db_->exec("select set_config('request.jwt.claims', $1, true), "
                        "set_config('request.jwt.claim.sub', $2, true), "
                        "set_config('request.jwt.claim.role', $3, true)",
                        {claims, sub, role})
                  .ok());
  auto r = db_->exec(sql, params);
  // Releasing a savepoint keeps the settings made since it was set. After a success the role and
  // claims must therefore be put back by hand, or later su() calls would run as that user.
  if (r.ok()) {
    EXPECT_TRUE(db_->exec("reset role").ok());
    EXPECT_TRUE(db_->exec("select set_config('request.jwt.claims', '', true), "
                          "set_config('request.jwt.claim.sub', '', true), "
                          "set_config('request.jwt.claim.role', '', true)")
                    .ok());
    EXPECT_TRUE(db_->exec("release savepoint " + sp).ok());
  } else {
    // Rolling back to the savepoint undoes the role and the claims together with the failed
    // statement, so nothing has to be reset here.
    EXPECT_TRUE(db_->exec("rollback to savepoint " + sp).ok());
    EXPECT_TRUE(db_->exec("release savepoint " + sp).ok());
  }
  return r;
}

// Acts as a signed-in user: the same id goes into the claims document and into the separate sub
// setting, so the two agree.
PgResult BackendSqlTest::as(const std::string& userId, const std::string& sql, const Params& params) {
  const nlohmann::json claims = {{"sub", userId}, {"role", "authenticated"}, {"aud", "authenticated"}};
  return asRole("authenticated", claims.dump(), userId, sql, params);
}

// Acts as a visitor who is not signed in: the claims carry a role but no user id, and the separate
// sub setting is empty.
PgResult BackendSqlTest::asAnon(const std::string& sql, const Params& params) {
  return asRole("anon", R"({"role":"anon"})", "", sql, params);
}

// Only auth.users is written here, yet callers use the returned id as a profile id at once, so
// they rely on the database to make the matching profile. The random e-mail keeps users from
// clashing when tests run side by side.
std::string BackendSqlTest::newUser(const std::string& fullName, const std::string& role) {
  const nlohmann::json meta = {{"full_name", fullName}, {"role", role}};
  return must(
      "insert into auth.users (email, raw_user_meta_data, email_confirmed_at) "
      "values (gen_random_uuid()::text || '@test.invalid', $1::jsonb, now()) returning id",
      {meta.dump()});
}

// The query is wrapped as a subquery, so it must be a single select without a closing semicolon.
// An error gives -1, which cannot be mistaken for the 0 of a user who sees nothing.
long BackendSqlTest::countAs(const std::string& userId, const std::string& sql, const Params& params) {
  auto r = as(userId, "select count(*) from (" + sql + ") q", params);
  EXPECT_TRUE(r.ok()) << sql << "\n" << r;
  return r.ok() ? std::atol(r.text().c_str()) : -1;
}

// One row of every table in gym g. Keys of the answer: the table name for "the"
// row of that table; *_other for a row that belongs to the second practitioner
// (pract2): their availability, their patient (no seat with pract), their
// appointment with pract's patient, their note on that patient, a pack of their
// patient. Everything is written as the superuser, as the procedures would.
static const char* kSeedGym = R"SQL(
create or replace function pg_temp.seed_gym(g uuid, owner_id uuid, admin_id uuid, pract uuid, pract2 uuid, client uuid)
returns jsonb language plpgsql as $$
declare
  ids jsonb := jsonb_build_object('gym', g, 'profile_client', client, 'profile_owner', owner_id,
                                  'profile_pract', pract);
  v uuid; tpl uuid; inst uuid; rt uuid; dy uuid; ex uuid; cat uuid; fin uuid; svc uuid;
  p1 uuid; p2 uuid; ap1 uuid; ap2 uuid; at1 uuid;
  t0 timestamptz := date_trunc('hour', now()) + interval '2 days';
begin
  insert into public.gym_memberships (gym_id, profile_id, role, status) values
    (g, admin_id, 'admin', 'active'), (g, pract, 'practitioner', 'active'),
    (g, pract2, 'practitioner', 'active');
  insert into public.gym_memberships (gym_id, profile_id, role, status)
    values (g, client, 'client', 'active') returning id into v;
  ids := ids || jsonb_build_object('gym_memberships', v);
  insert into public.gym_invite_codes (gym_id, code, created_by, expires_at)
    values (g, 'ABCDEF', owner_id, now() + interval '7 days') returning id into v;
  ids := ids || jsonb_build_object('gym_invite_codes', v);
  insert into public.gym_invites (gym_id, email, role, invited_by)
    values (g, gen_random_uuid()::text || '@invitee.invalid', 'admin', owner_id) returning id into v;
  ids := ids || jsonb_build_object('gym_invites', v);
  insert into public.professional_clients (professional_id, client_id, gym_id, status)
    values (pract, client, g, 'active') returning id into v;
  ids := ids || jsonb_build_object('professional_clients', v);

  insert into public.gym_class_templates (gym_id, name, day_of_week, start_time, duration_min)
    values (g, 'Yoga', 0, '08:00', 60) returning id into tpl;
  insert into public.gym_class_instances (template_id, gym_id, name, date, start_time, duration_min)
    values (tpl, g, 'Yoga', current_date + 7, '08:00', 60) returning id into inst;
  insert into public.gym_class_bookings (instance_id, profile_id) values (inst, client) returning id into v;
  ids := ids || jsonb_build_object('gym_class_templates', tpl, 'gym_class_instances', inst, 'gym_class_bookings', v);

  insert into public.routines (trainer_id, gym_id, name, is_template) values (owner_id, g, 'Base', true) returning id into rt;
  insert into public.routine_days (routine_id, day_name, weekday, "order") values (rt, 'Monday', 1, 0) returning id into dy;
  insert into public.exercises (routine_day_id, name, sets, reps, "order") values (dy, 'Squat', 3, '10', 0) returning id into ex;
  insert into public.exercise_sets (exercise_id, set_number, reps, target_reps) values (ex, 1, '10', 10) returning id into v;
  ids := ids || jsonb_build_object('routines', rt, 'routine_days', dy, 'exercises', ex, 'exercise_sets', v);

  select id into cat from public.finance_categories where gym_id = g and name = 'services';
  insert into public.gym_finances (gym_id, category_id, amount, recorded_by, transaction_date, source)
    values (g, cat, 40, owner_id, current_date, 'services') returning id into fin;
  insert into public.gym_member_billing (gym_id, profile_id, amount, cycle_start)
    values (g, client, 30, current_date) returning id into v;
  ids := ids || jsonb_build_object('finance_categories', cat, 'gym_finances', fin, 'gym_member_billing', v);

  insert into public.gym_services (gym_id, name, duration_min, price) values (g, 'Massage', 60, 40) returning id into svc;
  insert into public.gym_service_practitioners (gym_id, service_id, practitioner_id)
    values (g, svc, pract) returning id into v;
  ids := ids || jsonb_build_object('gym_services', svc, 'gym_service_practitioners', v);
  insert into public.gym_practitioner_availability (gym_id, practitioner_id, weekday, start_time, end_time)
    values (g, pract, 1, '09:00', '17:00') returning id into v;
  ids := ids || jsonb_build_object('gym_practitioner_availability', v);
  insert into public.gym_practitioner_availability (gym_id, practitioner_id, weekday, start_time, end_time)
    values (g, pract2, 2, '09:00', '17:00') returning id into v;
  ids := ids || jsonb_build_object('availability_other', v);
  insert into public.gym_practitioner_time_off (gym_id, practitioner_id, starts_at, ends_at)
    values (g, pract, t0 + interval '10 days', t0 + interval '11 days') returning id into v;
  ids := ids || jsonb_build_object('gym_practitioner_time_off', v);

  insert into public.gym_service_patients (gym_id, full_name, phone, created_by)
    values (g, 'Pat One', '555-0101', pract) returning id into p1;
  insert into public.gym_service_patients (gym_id, full_name, phone, created_by)
    values (g, 'Pat Two', '555-0102', pract2) returning id into p2;
  insert into public.gym_service_appointments (gym_id, service_id, practitioner_id, starts_at, ends_at, created_by)
    values (g, svc, pract, t0, t0 + interval '1 hour', owner_id) returning id into ap1;
  insert into public.gym_service_appointments (gym_id, service_id, practitioner_id, starts_at, ends_at, created_by)
    values (g, svc, pract2, t0, t0 + interval '1 hour', owner_id) returning id into ap2;
  insert into public.gym_service_attendees (gym_id, appointment_id, patient_id) values (g, ap1, p1) returning id into at1;
  insert into public.gym_service_attendees (gym_id, appointment_id, patient_id) values (g, ap2, p1) returning id into v;
  ids := ids || jsonb_build_object('gym_service_patients', p1, 'patient_other', p2,
                                   'gym_service_appointments', ap1, 'appointment_other', ap2,
                                   'gym_service_attendees', at1, 'attendee_other', v);
  insert into public.gym_service_packs (gym_id, patient_id, service_id, sessions_total)
    values (g, p1, svc, 5) returning id into v;
  ids := ids || jsonb_build_object('gym_service_packs', v);
  insert into public.gym_service_packs (gym_id, patient_id, sessions_total) values (g, p2, 3) returning id into v;
  ids := ids || jsonb_build_object('pack_other', v);
  insert into public.gym_service_patient_notes (gym_id, patient_id, author_id, body)
    values (g, p1, pract, 'pract note') returning id into v;
  ids := ids || jsonb_build_object('gym_service_patient_notes', v);
  insert into public.gym_service_patient_notes (gym_id, patient_id, author_id, body)
    values (g, p1, pract2, 'pract2 note') returning id into v;
  ids := ids || jsonb_build_object('note_other', v);
  insert into public.gym_service_patient_consents (gym_id, patient_id, recorded_by)
    values (g, p1, pract) returning id into v;
  ids := ids || jsonb_build_object('gym_service_patient_consents', v);
  v := gen_random_uuid();
  insert into public.gym_service_payments (id, gym_id, attendee_id, finance_id, amount, paid_on, recorded_by)
    values (v, g, at1, fin, 40, current_date, owner_id);
  ids := ids || jsonb_build_object('gym_service_payments', v);
  insert into public.notifications (profile_id, gym_id, type, data)
    values (owner_id, g, 'membership_request', '{"memberName":"M"}') returning id into v;
  ids := ids || jsonb_build_object('notifications', v);
  return ids;
end
$$;
)SQL";

// An unknown key fails the test with its name instead of throwing. The empty string returned then
// is not a valid uuid, so a statement that uses it as an id fails too.
std::string TwoGymsTest::Gym::operator[](const std::string& key) const {
  if (!ids.contains(key)) {
    ADD_FAILURE() << "no seeded row under " << key;
    return {};
  }
  return ids.at(key).get<std::string>();
}

// Creates five people, has the first create the gym and then seeds it. The steps build on each
// other: the users must exist before the gym, and the gym before its rows.
TwoGymsTest::Gym TwoGymsTest::makeGym(const std::string& tag) {
  Gym g;
  g.owner = newUser(tag + " Owner");
  g.admin = newUser(tag + " Admin");
  g.pract = newUser(tag + " Practitioner", "practitioner");
  g.pract2 = newUser(tag + " Second Practitioner", "practitioner");
  g.client = newUser(tag + " Member", "client");
  // A name of its own, so that tests running side by side never wait on each other's slug.
  g.name = "Gym " + tag + " " + must("select substr(md5(random()::text), 1, 10)");
  // Called as the owner, not with the connection's own rights, because the gym should belong to
  // the caller. The seed adds no membership for the owner and only looks up the services finance
  // category, so both are left to create_gym.
  auto created = as(g.owner, "select public.create_gym(p_name => $1)", {g.name});
  EXPECT_TRUE(created.ok()) << created;
  g.id = created.text();
  // The function lives in pg_temp, so it exists only on this connection and must be named with its
  // schema.
  auto seeded = su("select pg_temp.seed_gym($1, $2, $3, $4, $5, $6)",
                   {g.id, g.owner, g.admin, g.pract, g.pract2, g.client});
  EXPECT_TRUE(seeded.ok()) << seeded;
  // After a failed seed an empty object is parsed instead of empty text, which would throw. The
  // failure is already recorded by then.
  g.ids = nlohmann::json::parse(seeded.ok() ? seeded.text() : "{}");
  return g;
}

// Gives each test two gyms with the same kinds of rows, so that access across gyms can be checked
// against real data on both sides.
void TwoGymsTest::SetUp() {
  BackendSqlTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  // Defines the seeding function once; both makeGym calls below use it on the same connection.
  ASSERT_TRUE(su(kSeedGym).ok());
  a_ = makeGym("A");
  b_ = makeGym("B");
  // makeGym records its problems as non-fatal failures. This turns any of them into a fatal one,
  // so no test body runs on half-seeded gyms.
  ASSERT_FALSE(HasFailure());
}

}  // namespace gym::test
