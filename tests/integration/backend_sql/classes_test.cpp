// Row rules of the class tables: owners and admins write a gym's series and
// instances and mark attendance; members book and cancel their own seat and
// nothing more; nothing crosses from one gym to another.

#include <gmock/gmock.h>

#include "pg_fixture.hpp"

namespace gym::test {
namespace {

// Runs SQL against PostgreSQL as different users and tells two kinds of refusal apart. A row the
// caller may not update or delete is filtered out, so the statement succeeds with zero rows
// affected; a new row or new values that break a rule raise SQLSTATE 42501. The tests act through
// as, setBooking and book, then read stored state back through must, which names no user. In the
// first two tests order counts, since later expectations build on the seat and class states left
// by earlier steps.
class ClassRulesTest : public TwoGymsTest {
 protected:
  // Returns the result without asserting on it, so a caller can expect success, zero rows or an
  // error code.
  PgResult setBooking(const std::string& user, const std::string& booking, const std::string& status) {
    return as(user, "update public.gym_class_bookings set status = $2 where id = $1", {booking, status});
  }
  std::string bookingStatus(const std::string& booking) {
    return must("select status from public.gym_class_bookings where id = $1", {booking});
  }
  // RETURNING hands the new booking's id to the caller through text(). PostgreSQL also holds a
  // returned row to the read rules, so the user must be able to see the seat just booked.
  PgResult book(const std::string& user, const std::string& instance, const std::string& profile,
                const std::string& status = "booked") {
    return as(user,
              "insert into public.gym_class_bookings (instance_id, profile_id, status) values ($1, $2, $3) "
              "returning id",
              {instance, profile, status});
  }
  // A member of gym A without a booking yet.
  std::string newMember(const Gym& g) {
    const auto id = newUser("Second member", "client");
    must(
        "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'active') "
        "returning id",
        {g.id, id});
    // This is the profile id, which the tests pass on as the acting user; the membership id from
    // the insert is dropped.
    return id;
  }
};

TEST_F(ClassRulesTest, MembersNeitherEditTheScheduleNorMarkAttendance) {
  const auto series = a_["gym_class_templates"], instance = a_["gym_class_instances"];
  const auto booking = a_["gym_class_bookings"];
  for (const auto& user : {a_.client, a_.pract}) {
    auto edit = as(user, "update public.gym_class_templates set start_time = '06:00' where id = $1", {series});
    ASSERT_TRUE(edit.ok()) << edit;
    EXPECT_EQ(edit.affected, 0);
    auto cancel = as(user, "update public.gym_class_instances set status = 'cancelled' where id = $1", {instance});
    EXPECT_EQ(cancel.affected, 0) << cancel;
    // An insert has no existing row to filter out, so this refusal is an error and not zero rows.
    auto add = as(user,
                  "insert into public.gym_class_templates (gym_id, name, day_of_week, start_time, duration_min) "
                  "values ($1, 'Boxing', 2, '19:00', 60)",
                  {a_.id});
    EXPECT_EQ(add.sqlstate, "42501") << add;
  }
  // The member's own booking: attendance stays with the gym's staff.
  for (const char* status : {"attended", "no_show"}) {
    auto mark = setBooking(a_.client, booking, status);
    EXPECT_EQ(mark.sqlstate, "42501") << mark;
  }
  EXPECT_EQ(bookingStatus(booking), "booked");
  // Another member's booking is not even visible to the member.
  EXPECT_EQ(setBooking(newMember(a_), booking, "attended").affected, 0);

  for (const auto& staff : {a_.owner, a_.admin}) {
    // On the admin's turn the row is already attended. PostgreSQL counts matched rows, not changed
    // values, so one row is still expected.
    auto mark = setBooking(staff, booking, "attended");
    ASSERT_TRUE(mark.ok()) << mark;
    EXPECT_EQ(mark.affected, 1);
  }
  EXPECT_EQ(bookingStatus(booking), "attended");
  // Depends on the mark made above: while a seat is still booked its member may cancel it.
  EXPECT_EQ(setBooking(a_.client, booking, "cancelled").sqlstate, "42501") << "a member does not undo a mark";
  // The owner may write this row, so 22023 (invalid parameter value) concerns the status itself,
  // not permission.
  EXPECT_EQ(setBooking(a_.owner, booking, "maybe").sqlstate, "22023");
}

TEST_F(ClassRulesTest, MembersBookAndCancelTheirOwnSeat) {
  const auto instance = a_["gym_class_instances"];
  const auto member = newMember(a_);
  auto booked = book(member, instance, member);
  ASSERT_TRUE(booked.ok()) << booked;
  const auto id = booked.text();
  auto cancel = setBooking(member, id, "cancelled");
  ASSERT_TRUE(cancel.ok()) << cancel;
  EXPECT_EQ(cancel.affected, 1);
  // The cancelled row is set back to booked by an update, so the same id serves the move attempted
  // below.
  EXPECT_EQ(setBooking(member, id, "booked").affected, 1) << "booking again";

  EXPECT_EQ(book(member, instance, a_.client).sqlstate, "42501") << "for someone else";
  EXPECT_EQ(book(member, instance, member, "attended").sqlstate, "42501") << "already marked";
  EXPECT_EQ(book(b_.client, instance, b_.client).sqlstate, "42501") << "in another gym";
  // The row is the member's own, so the update finds it and the new instance_id is what gets
  // refused. Otherwise a seat booked in gym A could be carried into gym B.
  EXPECT_EQ(as(member, "update public.gym_class_bookings set instance_id = $2 where id = $1",
               {id, b_["gym_class_instances"]})
                .sqlstate,
            "42501")
      << "moved to another gym's class";
  // Cancelled only at this point, because the booking at the top needs the class open.
  must("update public.gym_class_instances set status = 'cancelled' where id = $1", {instance});
  // A fresh member holds no seat in this class, so an earlier booking cannot be the cause of the
  // refusal.
  const auto late = newMember(a_);
  EXPECT_EQ(book(late, instance, late).sqlstate, "42501") << "a cancelled class takes no booking";
}

TEST_F(ClassRulesTest, AnotherGymsOwnerNeitherReadsNorWrites) {
  const auto series = a_["gym_class_templates"], instance = a_["gym_class_instances"];
  const auto booking = a_["gym_class_bookings"];
  for (const auto& user : {b_.owner, b_.admin}) {
    EXPECT_EQ(countAs(user, "select * from public.gym_class_templates where gym_id = $1", {a_.id}), 0);
    EXPECT_EQ(countAs(user, "select * from public.gym_class_instances where gym_id = $1", {a_.id}), 0);
    EXPECT_EQ(countAs(user, "select * from public.gym_class_bookings where instance_id = $1", {instance}), 0);
    EXPECT_EQ(as(user, "update public.gym_class_templates set name = 'x' where id = $1", {series}).affected, 0);
    EXPECT_EQ(as(user, "update public.gym_class_instances set status = 'cancelled' where id = $1", {instance}).affected,
              0);
    EXPECT_EQ(setBooking(user, booking, "attended").affected, 0);
    EXPECT_EQ(as(user, "delete from public.gym_class_templates where id = $1", {series}).affected, 0);
    auto plant = as(user,
                    "insert into public.gym_class_instances (gym_id, name, date, start_time, duration_min) "
                    "values ($1, 'Intruder', current_date, '10:00', 30)",
                    {a_.id});
    EXPECT_EQ(plant.sqlstate, "42501") << plant;
    // An own instance hung on the other gym's series is refused too.
    auto hang = as(user,
                   "insert into public.gym_class_instances (template_id, gym_id, name, date, start_time, duration_min) "
                   "values ($1, $2, 'Hook', current_date, '10:00', 30)",
                   {series, b_.id});
    EXPECT_FALSE(hang.ok()) << hang;
  }
  EXPECT_EQ(bookingStatus(booking), "booked");
  // One read covers both rename and delete: a renamed series would read "x 08:00", and a deleted
  // one would return no row.
  EXPECT_EQ(must("select name || ' ' || start_time from public.gym_class_templates where id = $1", {series}),
            "Yoga 08:00");
}

TEST_F(ClassRulesTest, AMaterialisedInstanceArrivingTwiceKeepsTheFirst) {
  // Two devices push the same derived id; the second as insert-if-absent.
  const auto series = a_["gym_class_templates"];
  const std::string id = "fbec4f05-429d-5a34-a290-2a0638b3d5e1";
  // With DO NOTHING a clash on id succeeds without writing, so the second push must return ok and
  // only a read shows which row was kept.
  const std::string insert =
      "insert into public.gym_class_instances (id, template_id, gym_id, name, date, start_time, duration_min, status) "
      "values ($1, $2, $3, 'Yoga', '2030-01-07', '08:00', 60, $4) on conflict (id) do nothing";
  // The pushes differ in status to reveal the survivor: cancelled is stored first, and the later
  // scheduled must not reopen the class.
  ASSERT_TRUE(as(a_.owner, insert, {id, series, a_.id, "cancelled"}).ok());
  auto second = as(a_.admin, insert, {id, series, a_.id, "scheduled"});
  ASSERT_TRUE(second.ok()) << second;
  // The window count puts the number of matching rows beside the status, hence "cancelled 1".
  EXPECT_EQ(must("select status || ' ' || count(*) over () from public.gym_class_instances where id = $1", {id}),
            "cancelled 1");
}

}  // namespace
}  // namespace gym::test
