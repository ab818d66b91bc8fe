// Tenant isolation of the backend's row-level rules: with two gyms and users of
// every role, nothing of one gym can be read, written, upserted or reached through
// a procedure by the other gym's people; inside a gym, practitioners see only
// their own clinical rows and private notes stay with their author.

#include <gmock/gmock.h>

#include <regex>

#include "pg_fixture.hpp"

namespace gym::test {
namespace {

using ::testing::HasSubstr;

// One row of the read matrix. The same key is looked up in both gyms' fixtures: a_[key] must be
// visible to the viewer, b_[key] must stay hidden. The queries filter on an id column, so a table
// without one does not fit here.
struct ReadCase {
  // Pasted into the statement after "public." without quoting, so it must be a plain identifier
  // written as a constant.
  const char* table;
  // Equal to the table name except for profiles and gyms, whose keys are "profile_client" and
  // "gym".
  const char* key;     // seeded row of that table (or a profile key for profiles)
  // A role word that person() turns into a user id of gym A.
  const char* viewer;  // who in the row's own gym sees it (the positive control)
};

// Every table with the row a same-gym viewer must see; the other gym's users
// must see none of these rows.
const ReadCase kReads[] = {
    {"profiles", "profile_client", "owner"},
    {"gyms", "gym", "owner"},
    {"gym_memberships", "gym_memberships", "owner"},
    {"gym_invite_codes", "gym_invite_codes", "admin"},
    {"gym_invites", "gym_invites", "admin"},
    {"professional_clients", "professional_clients", "owner"},
    {"gym_class_templates", "gym_class_templates", "owner"},
    {"gym_class_instances", "gym_class_instances", "admin"},
    {"gym_class_bookings", "gym_class_bookings", "owner"},
    {"routines", "routines", "admin"},
    {"routine_days", "routine_days", "owner"},
    {"exercises", "exercises", "owner"},
    {"exercise_sets", "exercise_sets", "owner"},
    {"finance_categories", "finance_categories", "pract"},
    {"gym_finances", "gym_finances", "owner"},
    {"gym_member_billing", "gym_member_billing", "admin"},
    {"gym_services", "gym_services", "pract"},
    {"gym_service_practitioners", "gym_service_practitioners", "pract"},
    {"gym_practitioner_availability", "gym_practitioner_availability", "pract"},
    {"gym_practitioner_time_off", "gym_practitioner_time_off", "admin"},
    {"gym_service_patients", "gym_service_patients", "pract"},
    {"gym_service_appointments", "gym_service_appointments", "pract"},
    {"gym_service_attendees", "gym_service_attendees", "pract"},
    {"gym_service_packs", "gym_service_packs", "pract"},
    {"gym_service_patient_notes", "gym_service_patient_notes", "pract"},
    {"gym_service_patient_consents", "gym_service_patient_consents", "pract"},
    {"gym_service_payments", "gym_service_payments", "owner"},
    {"notifications", "notifications", "owner"},
};

// Helpers for statements kept as data. The gym is a parameter of both, so one statement text can
// be aimed at gym B while the acting user comes from gym A, and then be run again inside gym A as
// the control.
class TenantIsolationTest : public TwoGymsTest {
 protected:
  // Maps a role word to the user holding it in gym g. There is no error path: "client" and any
  // word not listed both end at g.client, so a new role needs its own branch before that last
  // return.
  std::string person(const Gym& g, const std::string& role) const {
    if (role == "owner") return g.owner;
    if (role == "admin") return g.admin;
    if (role == "pract") return g.pract;
    if (role == "pract2") return g.pract2;
    return g.client;
  }

  // Replaces {gym}, {actor} and {<key>} with quoted ids of gym g.
  std::string fill(std::string sql, const Gym& g, const std::string& actor) const {
    // The result grows in a separate string because the regex iterator points into sql, and
    // editing sql during the loop would invalidate it. It also means that inserted ids are not
    // scanned for placeholders again.
    std::string out;
    // Matches lower-case letters, digits and underscores between braces; other braces stay in the
    // text as they are. It is static so that the pattern is compiled once and not on each call.
    static const std::regex token(R"(\{([a-z_0-9]+)\})");
    // A default-constructed sregex_iterator is the end marker, so a statement without placeholders
    // skips the loop.
    std::sregex_iterator it(sql.begin(), sql.end(), token), end;
    size_t last = 0;
    for (; it != end; ++it) {
      // Copies the literal text between the previous placeholder and this one. With "values
      // ({gym}, 5)" the match is at position 8 with length 5: "values (" is copied, the quoted id
      // follows, last becomes 13, and ", 5)" is left for the append after the loop.
      out.append(sql, last, it->position() - last);
      const std::string key = (*it)[1];
      // "gym" and "actor" are settled before the seeded keys are asked. The actor is passed in by
      // the caller and need not belong to g; the cross-gym inserts combine gym B with an actor
      // from gym A.
      const std::string id = key == "gym" ? g.id : key == "actor" ? actor : g[key];
      // The quotes are added here and nothing is escaped, so placeholders stand bare in the SQL
      // and ids must not contain a single quote. A cast can follow directly, as in {gym}::text.
      out += "'" + id + "'";
      last = it->position() + it->length();
    }
    // Copies what follows the last placeholder, or the whole statement when there was none, since
    // last is then still 0.
    out.append(sql, last, std::string::npos);
    return out;
  }
};

// Pairs each refusal with a positive control. Zero rows from gym B alone would also result from a
// wrong key or from a rule that hides the table from everyone; the count of 1 in gym A rules both
// out.
TEST_F(TenantIsolationTest, CrossGymReadsReturnNothingWhileOwnGymRowsShow) {
  for (const auto& c : kReads) {
    SCOPED_TRACE(c.table);
    const std::string byId = std::string("select 1 from public.") + c.table + " where id = $1";
    EXPECT_EQ(countAs(person(a_, c.viewer), byId, {a_[c.key]}), 1) << "own gym's row must be visible";
    // These roles include the one that just saw gym A's row through the same query, so the
    // differing result comes from the row's gym and not from the role.
    for (const char* role : {"owner", "admin", "pract", "pract2", "client"}) {
      EXPECT_EQ(countAs(person(a_, role), byId, {b_[c.key]}), 0) << role << " of gym A sees gym B's row";
    }
    // Requests without a signed-in user get nothing either. Just the row count is compared, so
    // this line does not tell an empty result from a refused statement.
    EXPECT_EQ(asAnon("select 1 from public." + std::string(c.table) + " where id = $1", {b_[c.key]}).rows.size(), 0u);
  }
  // A bulk read of another gym's scope comes back empty, as the pull would ask.
  EXPECT_EQ(countAs(a_.owner, "select 1 from public.gym_memberships where gym_id = $1", {b_.id}), 0);
  // Looks up people of gym B by their bare ids: knowing a profile id must not be enough to read
  // the profile.
  EXPECT_EQ(countAs(a_.owner, "select 1 from public.profiles where id in ($1, $2, $3)", {b_.owner, b_.admin, b_.pract}),
            0);
}

// One insert that is run four times: by gym A's owner, admin and practitioner against gym B, then
// by gym A's admin against gym A.
struct WriteCase {
  const char* name;
  // {actor} is the user who runs the statement. In the cross-gym runs that is someone of gym A,
  // although the other placeholders resolve to gym B.
  const char* sql;        // {gym}, {actor} and seeded keys are filled for the target gym
  // When false, the own-gym run must fail with 42501 specifically; some other error does not
  // satisfy the test.
  bool adminMayInOwnGym;  // whether the same write succeeds for an admin in their own gym
};

// A case marked true must also meet the table's constraints in gym A, next to the seeded rows and
// the rows left by earlier cases, because a unique or foreign-key violation fails the control just
// as a refusal would.
const WriteCase kInserts[] = {
    {"member patient",
     "insert into public.gym_service_patients (gym_id, profile_id, created_by) values ({gym}, {profile_client}, "
     "{actor})",
     true},
    {"invite code",
     "insert into public.gym_invite_codes (gym_id, code, created_by, expires_at) values ({gym}, 'QWERTY', {actor}, "
     "now() + interval '1 day')",
     true},
    {"class series",
     "insert into public.gym_class_templates (gym_id, name, day_of_week, start_time, duration_min) values ({gym}, "
     "'Box', 1, '10:00', 60)",
     true},
    {"class",
     "insert into public.gym_class_instances (gym_id, name, date, start_time, duration_min) values ({gym}, 'Box', "
     "current_date, '10:00', 60)",
     true},
    {"routine", "insert into public.routines (trainer_id, gym_id, name) values ({actor}, {gym}, 'R')", true},
    {"routine day", "insert into public.routine_days (routine_id, day_name, \"order\") values ({routines}, 'Tue', 5)",
     true},
    {"exercise",
     "insert into public.exercises (routine_day_id, name, sets, reps, \"order\") values ({routine_days}, 'Row', 3, "
     "'8', 5)",
     true},
    {"exercise set", "insert into public.exercise_sets (exercise_id, set_number, reps) values ({exercises}, 9, '5')",
     true},
    {"category", "insert into public.finance_categories (gym_id, name, type) values ({gym}, 'Merch', 'income')", true},
    {"transaction",
     "insert into public.gym_finances (gym_id, category_id, amount, recorded_by, transaction_date) values ({gym}, "
     "{finance_categories}, 5, {actor}, current_date)",
     true},
    {"dues plan",
     "insert into public.gym_member_billing (gym_id, profile_id, amount, cycle_start) values ({gym}, {profile_client}, "
     "10, current_date)",
     true},
    {"service", "insert into public.gym_services (gym_id, name, duration_min) values ({gym}, 'Physio', 30)", true},
    {"assignment",
     "insert into public.gym_service_practitioners (gym_id, service_id, practitioner_id) values ({gym}, "
     "{gym_services}, {actor})",
     true},
    {"availability",
     "insert into public.gym_practitioner_availability (gym_id, practitioner_id, weekday, start_time, end_time) values "
     "({gym}, {actor}, 3, '09:00', '10:00')",
     true},
    {"time off",
     "insert into public.gym_practitioner_time_off (gym_id, practitioner_id, starts_at, ends_at) values ({gym}, "
     "{actor}, now(), now() + interval '1 hour')",
     true},
    {"patient",
     "insert into public.gym_service_patients (gym_id, full_name, created_by) values ({gym}, 'New', {actor})", true},
    // (patient_other: the seeded patient already holds an active consent, and a
    // second one is refused)
    {"consent",
     "insert into public.gym_service_patient_consents (gym_id, patient_id, recorded_by) values ({gym}, "
     "{patient_other}, {actor})",
     true},
    {"gym logo",
     "insert into storage.objects (bucket_id, name, owner) values ('gym-logos', {gym}::text || '/logo.png', {actor})",
     true},
    // Never written by a request, in any gym:
    {"appointment",
     "insert into public.gym_service_appointments (gym_id, service_id, practitioner_id, starts_at, ends_at) values "
     "({gym}, {gym_services}, {actor}, now() + interval '30 days', now() + interval '30 days 1 hour')",
     false},
    {"seat",
     "insert into public.gym_service_attendees (gym_id, appointment_id, patient_id) values ({gym}, "
     "{gym_service_appointments}, {gym_service_patients})",
     false},
    {"pack",
     "insert into public.gym_service_packs (gym_id, patient_id, sessions_total) values ({gym}, {gym_service_patients}, "
     "2)",
     false},
    {"payment ledger",
     "insert into public.gym_service_payments (id, gym_id, amount, paid_on) values (gen_random_uuid(), {gym}, 1, "
     "current_date)",
     false},
    {"invitation", "insert into public.gym_invites (gym_id, email, role) values ({gym}, 'x@y.invalid', 'admin')",
     false},
    {"membership",
     "insert into public.gym_memberships (gym_id, profile_id, role, status) values ({gym}, {actor}, 'trainer', "
     "'active')",
     false},
    {"owner membership",
     "insert into public.gym_memberships (gym_id, profile_id, role, status) values ({gym}, {actor}, 'owner', 'active')",
     false},
    {"notification",
     "insert into public.notifications (profile_id, gym_id, type) values ({actor}, {gym}, 'membership_request')",
     false},
    {"gym", "insert into public.gyms (id, name) values (gen_random_uuid(), 'Mine')", false},
};

// Inserts are refused with an error, unlike the updates and deletes in the next test, because
// PostgreSQL has no existing row to filter out: a new row that fails a row-level check raises
// 42501, insufficient_privilege.
TEST_F(TenantIsolationTest, CrossGymInsertsAreRefusedWith42501) {
  for (const auto& c : kInserts) {
    SCOPED_TRACE(c.name);
    for (const auto* who : {&a_.owner, &a_.admin, &a_.pract}) {
      // Names the real actor together with gym B's ids, so a column such as created_by is truthful
      // and the refusal cannot be put down to a forged author.
      auto r = as(*who, fill(c.sql, b_, *who));
      EXPECT_EQ(r.sqlstate, "42501") << r;
    }
    // Runs for both kinds of case. It shows that a statement marked true is well formed and
    // permitted at home, which gives the three refusals above their meaning.
    auto own = as(a_.admin, fill(c.sql, a_, a_.admin));
    if (c.adminMayInOwnGym) {
      EXPECT_TRUE(own.ok()) << "the same write in the admin's own gym: " << own;
    } else {
      EXPECT_EQ(own.sqlstate, "42501") << own;
    }
  }
}

// Rows that a row-level USING rule hides are simply not matched by UPDATE or DELETE, so PostgreSQL
// reports success with zero rows. Both halves are checked: a missing table privilege would raise
// an error and fail ok(), and a reached row would show up in affected.
TEST_F(TenantIsolationTest, CrossGymUpdatesAndDeletesTouchNothing) {
  for (const auto& c : kReads) {
    SCOPED_TRACE(c.table);
    const std::string table = std::string("public.") + c.table;
    for (const auto* who : {&a_.owner, &a_.admin, &a_.pract}) {
      // Setting id to itself works for any table in the list without knowing its other columns,
      // and would leave the data alone if the row were reached after all.
      auto upd = as(*who, "update " + table + " set id = id where id = $1", {b_[c.key]});
      EXPECT_TRUE(upd.ok()) << upd;
      EXPECT_EQ(upd.affected, 0);
      auto del = as(*who, "delete from " + table + " where id = $1", {b_[c.key]});
      EXPECT_TRUE(del.ok()) << del;
      EXPECT_EQ(del.affected, 0);
    }
    // Counts the row without acting as any gym user, so the result does not depend on what gym A's
    // people can see. The value comes back as text, hence "1" in quotes.
    EXPECT_EQ(must("select count(*) from " + table + " where id = $1", {b_[c.key]}), "1");
  }
}

// Covers INSERT ... ON CONFLICT DO UPDATE, which behaves differently from a plain UPDATE: if the
// conflicting row is closed to the user by the update rule, PostgreSQL raises an error and does
// not skip the row. That is why 42501 is expected here where the previous test expects zero rows.
TEST_F(TenantIsolationTest, UpsertCannotTakeOverOrMoveRows) {
  // An admin of A upserts B's rows under their own gym: refused, B's rows unchanged.
  struct Upsert {
    // Used twice: as the fixture key for gym B's row and as the table name when the row is read
    // back.
    const char* table;
    const char* sql;
  };
  // {target}: B's row; {gym}, {category}, {actor}: A's gym, an A category, the admin.
  const Upsert takeovers[] = {
      {"gym_finances",
       "insert into public.gym_finances (id, gym_id, category_id, amount, recorded_by, transaction_date) "
       "values ({target}, {gym}, {category}, 999, {actor}, current_date) on conflict (id) do update "
       "set gym_id = excluded.gym_id, category_id = excluded.category_id, amount = excluded.amount"},
      {"gym_class_templates",
       "insert into public.gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min) "
       "values ({target}, {gym}, 'Taken', 1, '10:00', 60) on conflict (id) do update "
       "set gym_id = excluded.gym_id, name = excluded.name"},
      {"gym_service_patients",
       "insert into public.gym_service_patients (id, gym_id, full_name, created_by) "
       "values ({target}, {gym}, 'Taken', {actor}) on conflict (id) do update "
       "set gym_id = excluded.gym_id, full_name = excluded.full_name"},
      {"routines",
       "insert into public.routines (id, trainer_id, gym_id, name) values ({target}, {actor}, {gym}, 'Taken') "
       "on conflict (id) do update set gym_id = excluded.gym_id, name = excluded.name"},
  };
  for (const auto& u : takeovers) {
    SCOPED_TRACE(u.table);
    const std::string target = b_[u.table];
    // fill() resolves its seeded keys from a single gym, but these statements mix gym B's row id
    // with gym A's gym, category and admin, so the placeholders are replaced by hand.
    std::string sql = u.sql;
    for (const auto& [token, value] : std::vector<std::pair<std::string, std::string>>{
             {"{target}", target}, {"{gym}", a_.id}, {"{category}", a_["finance_categories"]}, {"{actor}", a_.admin}}) {
      // Searches from the start after each replacement. This ends because the quoted ids do not
      // contain the token, and a token missing from a statement, such as {category} in the
      // routines one, makes the loop body run zero times.
      for (auto at = sql.find(token); at != std::string::npos; at = sql.find(token))
        sql.replace(at, token.size(), "'" + value + "'");
    }
    auto r = as(a_.admin, sql);
    EXPECT_EQ(r.sqlstate, "42501") << r;
    // The error code alone would not show where the row ended up, so its gym is read back and must
    // still be B.
    EXPECT_EQ(must(std::string("select gym_id from public.") + u.table + " where id = $1", {target}), b_.id);
  }

  // Someone who runs both gyms still cannot move a row from one to the other.
  must("insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'admin', 'active')",
       {b_.id, a_.admin});
  // The admin now has an active admin membership in both gyms, so rights in the old gym and the
  // new one are both present. What is refused is the change of gym_id itself, from A to B on an
  // existing class series.
  auto moved = as(a_.admin,
                  "insert into public.gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min) "
                  "values ($1, $2, 'Yoga', 0, '08:00', 60) on conflict (id) do update set gym_id = excluded.gym_id",
                  {a_["gym_class_templates"], b_.id});
  EXPECT_EQ(moved.sqlstate, "42501") << moved;
  // With rights in both gyms the admin reaches the transaction as well as the category, so the
  // refusal concerns the mismatched pair. Both ids exist, which means that a plain foreign key on
  // the category id would have let this through.
  auto pointed = as(a_.admin, "update public.gym_finances set category_id = $1 where id = $2",
                    {b_["finance_categories"], a_["gym_finances"]});
  EXPECT_EQ(pointed.sqlstate, "42501") << "a transaction of A may not use a category of B: " << pointed;

  // The ordinary upsert of one's own row updates only what was sent.
  auto own = as(a_.admin,
                "insert into public.gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min) "
                "values ($1, $2, 'Yoga Flow', 0, '08:00', 60) on conflict (id) do update set name = excluded.name",
                {a_["gym_class_templates"], a_.id});
  EXPECT_TRUE(own.ok()) << own;
  // Confirms that the conflict branch really wrote: the id was already taken by a seeded row, and
  // the name in the insert replaced the stored one.
  EXPECT_EQ(must("select name from public.gym_class_templates where id = $1", {a_["gym_class_templates"]}),
            "Yoga Flow");
}

// The acting admin works in their own gym nearly throughout, so gym membership is not the
// question; the people named in the row are. The steps go from forged names on new rows, through
// legitimate upserts of other people's rows, to strangers from gym B and finally to updates that
// rewrite authorship.
TEST_F(TenantIsolationTest, IdentityColumnsAreCheckedNotTrusted) {
  // Writing a row in someone else's name.
  const struct {
    const char* name;
    const char* sql;
  } impersonations[] = {
      {"recorded_by",
       "insert into public.gym_finances (gym_id, category_id, amount, recorded_by, transaction_date) values ({gym}, "
       "{finance_categories}, 5, {profile_owner}, current_date)"},
      {"created_by",
       "insert into public.gym_invite_codes (gym_id, code, created_by, expires_at) values ({gym}, 'ZXCVBN', "
       "{profile_owner}, now() + interval '1 day')"},
      {"trainer_id", "insert into public.routines (trainer_id, gym_id, name) values ({profile_owner}, {gym}, 'R')"},
      {"author_id",
       "insert into public.gym_service_patient_notes (gym_id, patient_id, author_id, body) values ({gym}, "
       "{gym_service_patients}, {profile_owner}, 'x')"},
      {"patient created_by",
       "insert into public.gym_service_patients (gym_id, full_name, created_by) values ({gym}, 'P', {profile_owner})"},
  };
  for (const auto& c : impersonations) {
    SCOPED_TRACE(c.name);
    // {profile_owner} is a genuine member of the same gym, just not the one acting. Four of these
    // statements match inserts in kInserts that succeed with {actor} in that column, so the named
    // person is what makes the difference.
    auto r = as(a_.admin, fill(c.sql, a_, a_.admin));
    EXPECT_EQ(r.sqlstate, "42501") << r;
  }
  // Pushing someone else's existing row unchanged is an ordinary upsert.
  auto pushRoutine = as(
      a_.admin,
      "insert into public.routines (id, trainer_id, gym_id, name) values ($1, $2, $3, 'Renamed') "
      "on conflict (id) do update set trainer_id = excluded.trainer_id, gym_id = excluded.gym_id, name = excluded.name",
      {a_["routines"], a_.owner, a_.id});
  // The insert part names the owner as trainer, which was refused above for a new routine. Here
  // the id already exists with that trainer, so a rule on trainer_id has to tell a repeated value
  // from a forged one.
  EXPECT_TRUE(pushRoutine.ok()) << pushRoutine;
  auto pushFinance =
      as(a_.admin,
         "insert into public.gym_finances (id, gym_id, category_id, amount, recorded_by, transaction_date) "
         "values ($1, $2, $3, 41, $4, current_date) on conflict (id) do update set amount = excluded.amount, "
         "recorded_by = excluded.recorded_by",
         {a_["gym_finances"], a_.id, a_["finance_categories"], a_.owner});
  EXPECT_TRUE(pushFinance.ok()) << pushFinance;
  // Checks both columns in one string. A boolean joined to text prints as "true", while a boolean
  // selected by itself comes back as "t" or "f", as in the privilege checks at the end.
  EXPECT_EQ(must("select amount || ' ' || (recorded_by = $2) from public.gym_finances where id = $1",
                 {a_["gym_finances"], a_.owner}),
            "41.00 true");
  // ... but an upsert cannot slip an owner membership in.
  auto ownerUpsert = as(a_.admin,
                        "insert into public.gym_memberships (id, gym_id, profile_id, role, status) values ($1, $2, $3, "
                        "'owner', 'active') "
                        "on conflict (id) do update set role = excluded.role",
                        {a_["gym_memberships"], a_.id, a_.client});
  // The membership id exists, so the conflict branch would change nothing but the role; the
  // refusal must hold on this path as well as for a direct insert of an owner row.
  EXPECT_EQ(ownerUpsert.sqlstate, "42501") << ownerUpsert;

  // Reaching a stranger's profile by writing them into one's own gym.
  const auto stranger = b_.client;
  // Enrolment, a patient record and relinking an existing patient are tried in turn, since each
  // would tie a person of gym B to gym A.
  auto enrol =
      as(a_.admin,
         "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'active')",
         {a_.id, stranger});
  EXPECT_EQ(enrol.sqlstate, "42501") << enrol;
  // The same insert succeeds in kInserts with gym A's own client, so it is the stranger's
  // profile_id that is refused.
  auto asPatient = as(a_.admin,
                      "insert into public.gym_service_patients (gym_id, profile_id, created_by) values ($1, $2, $3)",
                      {a_.id, stranger, a_.admin});
  EXPECT_EQ(asPatient.sqlstate, "42501") << asPatient;
  auto relink = as(a_.admin, "update public.gym_service_patients set profile_id = $1 where id = $2",
                   {stranger, a_["gym_service_patients"]});
  EXPECT_EQ(relink.sqlstate, "42501") << relink;
  // The point of the three refusals: after them the admin still has no way to read the stranger's
  // profile.
  EXPECT_EQ(countAs(a_.admin, "select 1 from public.profiles where id = $1", {stranger}), 0);

  // Rewriting who did something on an existing row.
  const struct {
    const char* name;
    const char* sql;
  } rewrites[] = {
      {"recorded_by", "update public.gym_finances set recorded_by = {actor} where id = {gym_finances}"},
      {"created_by", "update public.gym_service_patients set created_by = {actor} where id = {gym_service_patients}"},
      {"trainer_id", "update public.routines set trainer_id = {actor} where id = {routines}"},
      {"booking owner", "update public.gym_class_bookings set profile_id = {actor} where id = {gym_class_bookings}"},
      {"gym of a membership",
       "update public.gym_memberships set gym_id = gen_random_uuid() where id = {gym_memberships}"},
  };
  for (const auto& c : rewrites) {
    SCOPED_TRACE(c.name);
    auto r = as(a_.admin, fill(c.sql, a_, a_.admin));
    // The admin can reach these rows, so an error is expected and not a zero count. For the
    // membership the new gym id is random and names no gym, yet the code must still be 42501 and
    // not 23503, the foreign-key error.
    EXPECT_EQ(r.sqlstate, "42501") << r;
  }
}

// Roles live in two places, profiles.role and gym_memberships.role, and both are tried by update
// and by insert. A refused change to a reachable row gives 42501, while a row outside the user's
// reach gives zero affected rows, so the expectations differ on purpose.
TEST_F(TenantIsolationTest, NobodyRaisesTheirOwnRole) {
  auto profileRole = as(a_.client, "update public.profiles set role = 'owner' where id = $1", {a_.client});
  EXPECT_EQ(profileRole.sqlstate, "42501") << profileRole;
  EXPECT_EQ(must("select role from public.profiles where id = $1", {a_.client}), "client");

  // A missing profile may be written again by its user, but without a role.
  const auto fresh = newUser("Fresh", "client");
  // Removes the profile but not the user, who can still act. The inserts that follow then meet no
  // existing profile row.
  must("delete from public.profiles where id = $1", {fresh});
  auto withRole = as(fresh, "insert into public.profiles (id, email, role) values ($1, 'f@test.invalid', 'owner')",
                     {fresh});
  // This attempt has to come before the plain insert. Once a profile with this id exists, an
  // insert without ON CONFLICT could fail as a duplicate and say nothing about the role.
  EXPECT_EQ(withRole.sqlstate, "42501") << withRole;
  auto plain = as(fresh, "insert into public.profiles (id, email) values ($1, 'f@test.invalid')", {fresh});
  EXPECT_TRUE(plain.ok()) << plain;
  auto someoneElse = as(fresh,
                        "insert into public.profiles (id, email) values ($1, 'x@test.invalid') "
                        "on conflict (id) do update set email = excluded.email",
                        {a_.owner});
  // The id belongs to gym A's owner, whose profile exists, so this would overwrite another
  // person's address through the conflict branch.
  EXPECT_EQ(someoneElse.sqlstate, "42501") << someoneElse;

  // The admin's own membership is looked up by gym and person because the update below addresses
  // it by id.
  const std::string adminMembership =
      must("select id from public.gym_memberships where gym_id = $1 and profile_id = $2", {a_.id, a_.admin});
  auto selfPromote = as(a_.admin, "update public.gym_memberships set role = 'owner' where id = $1", {adminMembership});
  EXPECT_EQ(selfPromote.sqlstate, "42501") << selfPromote;
  auto ownerRow =
      as(a_.admin,
         "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'owner', 'active')",
         {a_.id, a_.admin});
  EXPECT_EQ(ownerRow.sqlstate, "42501") << ownerRow;
  auto demoteOwner = as(a_.admin,
                        "update public.gym_memberships set status = 'inactive' where gym_id = $1 and profile_id = $2",
                        {a_.id, a_.owner});
  // Deactivating the owner would strip their rights as surely as changing the role, so status is
  // guarded too.
  EXPECT_EQ(demoteOwner.sqlstate, "42501") << demoteOwner;
  auto dropOwner = as(a_.admin, "delete from public.gym_memberships where gym_id = $1 and profile_id = $2",
                      {a_.id, a_.owner});
  // Only the count is compared: a delete rule that leaves out the owner's row makes PostgreSQL
  // match nothing, without an error.
  EXPECT_EQ(dropOwner.affected, 0) << dropOwner;

  // A practitioner is no admin: the update reaches no row at all.
  auto practPromote = as(a_.pract,
                         "update public.gym_memberships set role = 'admin' where gym_id = $1 and profile_id = $2",
                         {a_.id, a_.pract});
  EXPECT_EQ(practPromote.affected, 0) << practPromote;
  // Reads the stored role as well, to show that the practitioner's row kept its value.
  EXPECT_EQ(must("select role from public.gym_memberships where gym_id = $1 and profile_id = $2", {a_.id, a_.pract}),
            "practitioner");

  // Admins still manage other staff.
  auto manage = as(a_.admin,
                   "update public.gym_memberships set status = 'inactive' where gym_id = $1 and profile_id = $2",
                   {a_.id, a_.pract2});
  // The positive control for this test: a rule that blocked every membership update by an admin
  // would pass the refusals above but fail here.
  EXPECT_EQ(manage.affected, 1) << manage;
}

// Rows whose keys end in "_other" belong to the second practitioner's side of the same gym. Each
// visibility check on them sits beside one that must succeed on the same table where the first
// practitioner has a row, so hiding a whole table would not pass.
TEST_F(TenantIsolationTest, PractitionersSeeOnlyTheirOwnClinicalRows) {
  // True for exactly one visible row. Every table asked here is looked up by id, so the false
  // result stands for a hidden row.
  const auto sees = [&](const std::string& who, const std::string& table, const std::string& id) {
    return countAs(who, "select 1 from public." + table + " where id = $1", {id}) == 1;
  };
  // pract runs appointment 1 with patient 1; pract2 runs appointment 2 with the same
  // patient and registered patient 2.
  EXPECT_TRUE(sees(a_.pract, "gym_service_appointments", a_["gym_service_appointments"]));
  EXPECT_FALSE(sees(a_.pract, "gym_service_appointments", a_["appointment_other"]));
  EXPECT_TRUE(sees(a_.pract, "gym_service_attendees", a_["gym_service_attendees"]));
  EXPECT_FALSE(sees(a_.pract, "gym_service_attendees", a_["attendee_other"]));
  EXPECT_TRUE(sees(a_.pract, "gym_service_patients", a_["gym_service_patients"]));
  EXPECT_FALSE(sees(a_.pract, "gym_service_patients", a_["patient_other"]));
  EXPECT_TRUE(sees(a_.pract2, "gym_service_patients", a_["gym_service_patients"])) << "a seat puts a patient in care";
  EXPECT_FALSE(sees(a_.pract, "gym_service_packs", a_["pack_other"]));
  EXPECT_FALSE(sees(a_.pract, "gym_practitioner_availability", a_["availability_other"]));
  // Nothing of the gym's money or members.
  EXPECT_EQ(countAs(a_.pract, "select 1 from public.gym_finances where gym_id = $1", {a_.id}), 0);
  // Filters by gym and not by a seeded id, so any billing row that leaks is counted, whichever one
  // it is.
  EXPECT_EQ(countAs(a_.pract, "select 1 from public.gym_member_billing where gym_id = $1", {a_.id}), 0);
  EXPECT_EQ(countAs(a_.pract, "select 1 from public.gym_memberships where gym_id = $1 and role = 'client'", {a_.id}),
            0);
  // The four staff rows are the owner, the admin and the two practitioners. Adding a staff member
  // to the seeded gym changes this number.
  EXPECT_EQ(countAs(a_.pract, "select 1 from public.gym_memberships where gym_id = $1 and role <> 'client'", {a_.id}),
            4);
  // A practitioner keeps only their own availability.
  auto foreign =
      as(a_.pract,
         "insert into public.gym_practitioner_availability (gym_id, practitioner_id, weekday, start_time, end_time) "
         "values ($1, $2, 4, '09:00', '10:00')",
         {a_.id, a_.pract2});
  // The colleague is in the same gym, so the refusal rests on the practitioner writing for someone
  // else. An admin may write availability for that same colleague, as the control in
  // RowsCannotNameAPersonOfAnotherGym shows.
  EXPECT_EQ(foreign.sqlstate, "42501") << foreign;
}

TEST_F(TenantIsolationTest, APractitionerPushesThePatientTheyRegister) {
  // The push writes a new row as an upsert that reads it back: the row must be
  // visible to its creator before any appointment puts the patient in care.
  const std::string id = must("select gen_random_uuid()::text");
  // RETURNING is what makes visibility matter: PostgreSQL raises an error when a returned new row
  // fails the read rule, even if the write itself is allowed.
  const std::string push =
      "insert into public.gym_service_patients (id, gym_id, full_name, phone, created_by) "
      "values ($1, $2, $3, '555-0101', $4) on conflict (id) do update set full_name = excluded.full_name returning id";
  // The first pass inserts "Eva"; the second runs into the same id and takes the conflict branch,
  // which changes only full_name to "Eva Ruiz".
  for (const char* name : {"Eva", "Eva Ruiz"}) {  // the first push, then a later edit
    auto r = as(a_.pract, push, {id, a_.id, name, a_.pract});
    EXPECT_TRUE(r.ok()) << name << ": " << r;
  }
  // Shows that the edit landed and that created_by still names the practitioner who registered the
  // patient.
  EXPECT_EQ(must("select full_name || ' ' || created_by::text from public.gym_service_patients where id = $1", {id}),
            "Eva Ruiz " + a_.pract);
  EXPECT_EQ(countAs(a_.pract2, "select 1 from public.gym_service_patients where id = $1", {id}), 0)
      << "a colleague does not see a patient outside their care";
}

TEST_F(TenantIsolationTest, PrivateNotesStayWithTheirAuthor) {
  // A shared patient is needed here: if one practitioner had no access to the patient, hidden
  // notes would prove nothing about authorship.
  const std::string patient = a_["gym_service_patients"];  // in both practitioners' care
  // Without an active consent a note is its author's alone (an active consent
  // opens the notes to the team caring for the patient).
  su("update public.gym_service_patient_consents set revoked_at = now(), revoked_by = $2 where id = $1",
     {a_["gym_service_patient_consents"], a_.pract});
  // Selects by patient and not by author, so a colleague's visible note would appear as a second
  // row.
  const std::string notes = "select body from public.gym_service_patient_notes where patient_id = $1";
  auto mine = as(a_.pract, notes, {patient});
  ASSERT_TRUE(mine.ok()) << mine;
  // The patient has a note from each practitioner. Each of them must get exactly one, so 2 would
  // mean a shared note and 0 a lost one. The assertion also stops the test before text() is read
  // from an empty result.
  ASSERT_EQ(mine.rows.size(), 1u);
  EXPECT_EQ(mine.text(), "pract note");
  EXPECT_EQ(countAs(a_.pract2, notes, {patient}), 1);
  EXPECT_EQ(countAs(a_.owner, notes, {patient}), 0) << "not even the owner reads a practitioner's notes";

  auto edit = as(a_.pract, "update public.gym_service_patient_notes set body = 'changed' where id = $1",
                 {a_["note_other"]});
  // The colleague's note is not matched, so neither the edit nor the delete reports a row, and the
  // body is read back afterwards to show it survived both.
  EXPECT_EQ(edit.affected, 0) << edit;
  auto erase = as(a_.pract, "delete from public.gym_service_patient_notes where id = $1", {a_["note_other"]});
  EXPECT_EQ(erase.affected, 0) << erase;
  EXPECT_EQ(must("select body from public.gym_service_patient_notes where id = $1", {a_["note_other"]}), "pract2 note");

  // Notes only about patients in one's care.
  auto outOfCare = as(a_.pract,
                      "insert into public.gym_service_patient_notes (gym_id, patient_id, author_id, body) "
                      "values ($1, $2, $3, 'x')",
                      {a_.id, a_["patient_other"], a_.pract});
  // The gym and the author are both right here; only the patient is outside the practitioner's
  // care. The next insert changes just the patient (and the text) and must succeed.
  EXPECT_EQ(outOfCare.sqlstate, "42501") << outOfCare;
  auto inCare = as(a_.pract,
                   "insert into public.gym_service_patient_notes (gym_id, patient_id, author_id, body) "
                   "values ($1, $2, $3, 'second')",
                   {a_.id, patient, a_.pract});
  EXPECT_TRUE(inCare.ok()) << inCare;
}

// A procedure may run with more rights than its caller, in which case the row-level rules do not
// decide the outcome. The checks here therefore look at the procedure's own errors and at the
// memberships left behind in gym B.
TEST_F(TenantIsolationTest, ProceduresRefuseOtherGyms) {
  auto transfer = as(a_.owner, "select public.transfer_gym_ownership($1, $2)", {b_.id, b_.admin});
  EXPECT_EQ(transfer.sqlstate, "42501") << transfer;
  // A missing execute privilege also reports 42501, so the message is compared to show that the
  // procedure was entered and its ownership check refused the call.
  EXPECT_THAT(transfer.message, HasSubstr("must be an active owner"));
  // The same call with the caller as the new owner, so that being named as the receiver does not
  // get around the ownership check.
  auto hijack = as(a_.owner, "select public.transfer_gym_ownership($1, $2)", {b_.id, a_.owner});
  EXPECT_EQ(hijack.sqlstate, "42501") << hijack;
  auto accept = as(a_.admin, "select public.accept_staff_invite($1, 'admin')", {b_.id});
  // P0002 is no_data_found, not a privilege error: gym B has no invitation for this user to
  // accept.
  EXPECT_EQ(accept.sqlstate, "P0002") << accept;
  EXPECT_EQ(countAs(a_.admin, "select 1 from public.gym_memberships where gym_id = $1", {b_.id}), 0);
  // After the refused calls gym B's owner must still hold the owner role.
  EXPECT_EQ(must("select count(*) from public.gym_memberships where gym_id = $1 and role = 'owner' and profile_id = $2",
                 {b_.id, b_.owner}),
            "1");
}

// The first segment of the object name decides who may write: a user id in avatars, a gym id in
// gym-logos. The owner column names the real writer in each case here, so the differences come
// from the path and the role.
TEST_F(TenantIsolationTest, StorageWritesFollowTheirOwner) {
  auto own =
      as(a_.client,
         "insert into storage.objects (bucket_id, name, owner) values ('avatars', $1 || '/avatar.png', $1::uuid)",
         {a_.client});
  EXPECT_TRUE(own.ok()) << own;
  auto other =
      as(a_.client,
         "insert into storage.objects (bucket_id, name, owner) values ('avatars', $1 || '/avatar.png', $2::uuid)",
         {b_.client, a_.client});
  EXPECT_EQ(other.sqlstate, "42501") << other;
  auto garbage =
      as(a_.owner,
         "insert into storage.objects (bucket_id, name, owner) values ('gym-logos', 'not-a-gym/logo.png', $1::uuid)",
         {a_.owner});
  // The first segment is not a uuid. The expected code is 42501 and not 22P02, the error of a
  // failed uuid cast, so the rule has to refuse such a name without failing on the conversion.
  EXPECT_EQ(garbage.sqlstate, "42501") << garbage;
  auto memberLogo =
      as(a_.client,
         "insert into storage.objects (bucket_id, name, owner) values ('gym-logos', $1 || '/logo.png', $2::uuid)",
         {a_.id, a_.client});
  EXPECT_EQ(memberLogo.sqlstate, "42501") << "members do not replace the logo: " << memberLogo;
  auto practLogo =
      as(a_.pract,
         "insert into storage.objects (bucket_id, name, owner) values ('gym-logos', $1 || '/logo.png', $2::uuid)",
         {a_.id, a_.pract});
  // Shows that the client above was refused for their role: the path and the bucket are the same.
  EXPECT_TRUE(practLogo.ok()) << practLogo;
}

TEST_F(TenantIsolationTest, PractitionersChangeTheLogoButNoOtherGymSetting) {
  // The push sends the whole row: a practitioner's copy carries a new logo and, here,
  // stale or tampered settings, which are kept as stored.
  const std::string push =
      "insert into public.gyms (id, name, currency, logo_url, is_public) values ($1, 'Renamed', 'JPY', "
      "'https://logo/new.png', true) "
      "on conflict (id) do update set name = excluded.name, currency = excluded.currency, logo_url = "
      "excluded.logo_url, "
      "is_public = excluded.is_public";
  // Must succeed although most of its values are discarded, since refusing the row would lose the
  // logo with it. The gym id already exists; the insert of a new gym by an admin is refused in
  // kInserts.
  auto pract = as(a_.pract, push, {a_.id});
  ASSERT_TRUE(pract.ok()) << pract;
  // Of the four pushed columns only logo_url changes. The name, the currency USD and is_public
  // false are the stored values, not the pushed 'Renamed', 'JPY' and true.
  EXPECT_EQ(must("select name || ' ' || currency || ' ' || logo_url || ' ' || is_public from public.gyms where id = $1",
                 {a_.id}),
            a_.name + " USD https://logo/new.png false");
  EXPECT_EQ(as(a_.client, push, {a_.id}).sqlstate, "42501");
  auto admin = as(a_.admin, push, {a_.id});
  ASSERT_TRUE(admin.ok()) << admin;
  // The same statement run by the admin does change name and currency, so it was the
  // practitioner's role that kept them before.
  EXPECT_EQ(must("select name || ' ' || currency from public.gyms where id = $1", {a_.id}), "Renamed JPY");
}

TEST_F(TenantIsolationTest, RowsCannotNameAPersonOfAnotherGym) {
  // {person}: the person the row is about; the last column is who in gym A may be named.
  const struct {
    const char* name;
    const char* sql;
    // A role word for person(), chosen so that the row is valid for someone in gym A: a client for
    // plans and routines, the second practitioner for schedules and services.
    const char* ownPerson;
  } cases[] = {
      {"dues plan",
       "insert into public.gym_member_billing (gym_id, profile_id, amount, cycle_start) values ({gym}, {person}, 10, "
       "current_date)",
       "client"},
      {"routine",
       "insert into public.routines (trainer_id, gym_id, name, client_id) values ({actor}, {gym}, 'R', {person})",
       "client"},
      {"routine handed to someone", "update public.routines set client_id = {person} where id = {routines}", "client"},
      {"availability",
       "insert into public.gym_practitioner_availability (gym_id, practitioner_id, weekday, start_time, end_time) "
       "values ({gym}, {person}, 2, '07:00', '08:00')",
       "pract2"},
      {"availability handed to someone",
       "update public.gym_practitioner_availability set practitioner_id = {person} where id = "
       "{gym_practitioner_availability}",
       "pract2"},
      {"time off",
       "insert into public.gym_practitioner_time_off (gym_id, practitioner_id, starts_at, ends_at) values ({gym}, "
       "{person}, now(), now() + interval '1 hour')",
       "pract2"},
      {"time off handed to someone",
       "update public.gym_practitioner_time_off set practitioner_id = {person} where id = {gym_practitioner_time_off}",
       "pract2"},
      {"service assignment",
       "insert into public.gym_service_practitioners (gym_id, service_id, practitioner_id) values ({gym}, "
       "{gym_services}, {person})",
       "pract2"},
  };
  // Someone without any gym, to show that the rule asks for membership of this gym and not merely
  // for absence from another one.
  const auto nobody = newUser("No Gym", "client");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills {person} before calling fill(), whose pattern would otherwise take it for a seeded
    // key.
    const auto named = [&](const std::string& person, const std::string& actor) {
      std::string sql = c.sql;
      // Replaces one occurrence; 8 is the length of "{person}". Each case must contain the token
      // exactly once: without it find() returns npos and replace() throws std::out_of_range.
      sql.replace(sql.find("{person}"), 8, "'" + person + "'");
      return fill(sql, a_, actor);
    };
    for (const auto* who : {&a_.owner, &a_.admin}) {
      // Two actors and four outsiders make eight refused runs per case, all with gym A's own ids
      // elsewhere in the row, so the named person is the single foreign value.
      for (const auto& stranger : {b_.client, b_.pract, b_.owner, nobody}) {
        auto r = as(*who, named(stranger, *who));
        EXPECT_EQ(r.sqlstate, "42501") << r;
      }
    }
    // Comes after the refusals because it really writes: the handed-over rows belong to the new
    // person from here on.
    auto own = as(a_.admin, named(person(a_, c.ownPerson), a_.admin));
    EXPECT_TRUE(own.ok()) << "a person of the gym itself: " << own;
  }
  // So the member of gym B reads no plan or routine of gym A as their own.
  EXPECT_EQ(countAs(b_.client, "select 1 from public.gym_member_billing where gym_id = $1", {a_.id}), 0);
  EXPECT_EQ(countAs(b_.client, "select 1 from public.routines where gym_id = $1", {a_.id}), 0);
}

// A pushed address is ignored and not refused: the write succeeds, but the profile keeps the
// address stored in auth.users. The two lambdas query again on each call, so comparisons made
// after a write see the current values.
TEST_F(TenantIsolationTest, AProfileCarriesItsAccountAddressOnly) {
  const auto account = [&](const std::string& id) { return must("select email from auth.users where id = $1", {id}); };
  const auto profile = [&](const std::string& id) {
    return must("select email from public.profiles where id = $1", {id});
  };
  const std::string victim = account(a_.owner), attacker = b_.client;
  const char* writes[] = {
      "update public.profiles set email = $2 where id = $1",
      "insert into public.profiles (id, email) values ($1, $2) on conflict (id) do update set email = excluded.email",
  };
  // Tries the plain update and the upsert, as a rule attached to one of them might miss the other.
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    auto r = as(attacker, sql, {attacker, victim});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_EQ(profile(attacker), account(attacker));
  }
  // The owner of gym B sees the address the account really has.
  EXPECT_EQ(as(b_.owner, "select email from public.profiles where id = $1", {attacker}).text(), account(attacker));
  // A confirmed change of the account's address reaches the profile.
  must("update auth.users set email = 'moved-' || email where id = $1", {attacker});
  EXPECT_EQ(profile(attacker), account(attacker));
  // rfind with position 0 can match only at the start, so this is a prefix test. Equality alone
  // would also hold if neither address had changed.
  EXPECT_EQ(profile(attacker).rfind("moved-", 0), 0u);
}

// Sets up two invitations to the same gym and role, one per user, so the address is the only thing
// that tells them apart. The procedure must pick by auth.users.email, whatever the profile says.
TEST_F(TenantIsolationTest, StaffInvitationsAreMatchedByTheAccountAddress) {
  const auto victim = newUser("Victim", "trainer");
  const auto attacker = newUser("Attacker", "trainer");
  const auto emailOf = [&](const std::string& id) { return must("select email from auth.users where id = $1", {id}); };
  const std::string invite =
      "insert into public.gym_invites (gym_id, email, role) values ($1, $2, 'admin') returning id";
  const std::string victimInvite = must(invite, {a_.id, emailOf(victim)});
  const std::string attackerInvite = must(invite, {a_.id, emailOf(attacker)});
  must("insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'admin', 'pending')",
       {a_.id, attacker});
  // However the profile's copy of the address came to name the victim...
  must("update public.profiles set email = $2 where id = $1", {attacker, emailOf(victim)});
  // The call names the gym and the role but no invitation, so the choice between the two is left
  // to the procedure.
  auto accepted = as(attacker, "select public.accept_staff_invite($1, 'admin')", {a_.id});
  ASSERT_TRUE(accepted.ok()) << accepted;
  // The other user's invitation must remain open, and the next line shows that the caller's own
  // was the one used up.
  EXPECT_TRUE(su("select accepted_at from public.gym_invites where id = $1", {victimInvite}).isNull());
  EXPECT_EQ(must("select accepted_by from public.gym_invites where id = $1", {attackerInvite}), attacker);
}

TEST_F(BackendSqlTest, OnlyTheBackendSendsBroadcasts) {
  const auto user = newUser("Sender", "owner");
  const std::string send = "select realtime.send('{\"type\":\"x\"}'::jsonb, 'notification', 'user:' || $1::text, true)";
  // The topic is the sender's own, so the refusal is not about addressing someone else: a
  // signed-in user may not call send at all.
  EXPECT_EQ(as(user, send, {user}).sqlstate, "42501");
  EXPECT_EQ(asAnon(send, {user}).sqlstate, "42501");
  // The same statement succeeds here, which shows that the two refusals were not caused by a
  // malformed call.
  EXPECT_TRUE(su(send, {user}).ok());
}

// Reads the PostgreSQL catalogs, so new tables and functions in the public schema are covered
// without being listed. The function signatures further down are the exception and need upkeep by
// hand.
TEST_F(BackendSqlTest, EveryTableIsGuardedAndEveryDefinerFunctionPinsItsSearchPath) {
  // relkind 'r' stands for ordinary tables; views and partitioned tables have other codes and are
  // not examined.
  auto open = su(
      "select c.relname from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = 'public' and c.relkind = 'r' and not c.relrowsecurity");
  // Checked first because a failed query could also return no rows and so look like success.
  ASSERT_TRUE(open.ok()) << open;
  EXPECT_TRUE(open.rows.empty()) << "table without row-level security: " << open.text();

  // A SECURITY DEFINER function runs with its owner's rights, and without a fixed search_path its
  // unqualified names would resolve through the caller's. A function with no SET clause has no
  // proconfig entries, so it is reported.
  auto unpinned = su(
      "select p.proname from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
      "where n.nspname = 'public' and p.prosecdef "
      "and not exists (select 1 from unnest(coalesce(p.proconfig, '{}')) c where c like 'search_path=%')");
  ASSERT_TRUE(unpinned.ok()) << unpinned;
  EXPECT_TRUE(unpinned.rows.empty()) << "SECURITY DEFINER without search_path: " << unpinned.text();

  // PostgreSQL identifies a function by its argument types, and has_function_privilege raises an
  // error for an unknown signature, so a changed parameter list must be changed here too.
  for (const char* fn :
       {"public.create_gym(text,text,text,text,text,text,text,text,text,boolean,text)",
        "public.accept_staff_invite(uuid,text)", "public.transfer_gym_ownership(uuid,uuid)",
        "public.merge_notification_prefs(jsonb)", "public.touch_last_seen()", "public.delete_account()"}) {
    SCOPED_TRACE(fn);
    // New functions are executable by PUBLIC by default, which would include anon, so "f" depends
    // on that grant having been withdrawn while authenticated still holds its own.
    EXPECT_EQ(must("select has_function_privilege('anon', $1, 'execute')", {fn}), "f");
    EXPECT_EQ(must("select has_function_privilege('authenticated', $1, 'execute')", {fn}), "t");
  }
}

}  // namespace
}  // namespace gym::test
