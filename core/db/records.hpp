/*
 * Builds the C++ record structs and their JSON conversions from one set of field lists, so that a
 * struct member, its JSON key and its conversion code cannot drift apart. A table list names the
 * struct, schema key and SQL table, and the schema key selects the matching field list by token
 * pasting. A typed insert turns a record into JSON through the generated to_json, and a typed read
 * goes back through from_json. Both skip or clear unset fields, so absence survives the trip. The
 * flags and defaults are carried in the lists but play no part in the structs themselves.
 */
#pragma once
// Typed records of the query layer, one per local table, with the camelCase
// field names the stores use. Every field is optional: an unset field is left
// out of an insert (which then binds its default) and comes back unset when a
// read did not select it or the column holds NULL.
//
// Instants are milliseconds since the epoch in the record and whole Unix
// seconds in the database (written rounded down, read back as seconds × 1000).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gym::db {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The field lists spell these enumerators without their scope, and the macros below prepend
// FieldKind::, so renaming one means changing the lists too. A new kind also needs a FieldType
// specialization, and JSON overloads if its C++ type does not convert directly.
enum class FieldKind { Text, Integer, Real, Boolean, Instant };

// Field flags of the table definitions.
inline constexpr unsigned kPrimary = 1;   // primary key (implies required)
// A required field with neither a static default nor kNow must be set by the caller: an insert
// names every column, so leaving it unset binds NULL into a NOT NULL column.
inline constexpr unsigned kRequired = 2;  // NOT NULL
// The flags are separate bits and combine with |, so kRequired | kNow is 2 + 4 = 6. The clock
// fills the field only when the inserted record leaves it unset; a given time is kept.
inline constexpr unsigned kNow = 4;       // defaults to the current time
// Marks a nullable field: left unset with no static default, it is inserted as NULL.
inline constexpr unsigned kNone = 0;

namespace detail {
// Declared but not defined, so a field kind without a specialization stops the build instead of
// getting a wrong member type.
template <FieldKind K>
struct FieldType;
// An empty string is a set value and differs from an unset field, which would be written as NULL
// or the default.
template <>
struct FieldType<FieldKind::Text> {
  using type = std::optional<std::string>;
};
// 64 bits are needed because some Integer fields hold milliseconds since the epoch:
// 1,700,000,000,000 is far above the 32-bit limit of 2,147,483,647.
template <>
struct FieldType<FieldKind::Integer> {
  using type = std::optional<std::int64_t>;
};
// Used for money as well, so values are binary fractions: 0.1 + 0.2 gives 0.30000000000000004, and
// totals should not be compared for exact equality.
template <>
struct FieldType<FieldKind::Real> {
  using type = std::optional<double>;
};
// Has three states: unset, false and true. Testing the member itself asks whether it is set, so a
// field holding false still passes `if (r.isActive)`; dereference it or use value_or to get the
// flag.
template <>
struct FieldType<FieldKind::Boolean> {
  using type = std::optional<bool>;
};
// Instant here is the time point alias above, not the enumerator, which is reachable only as
// FieldKind::Instant.
template <>
struct FieldType<FieldKind::Instant> {
  using type = std::optional<Instant>;
};
}  // namespace detail

// Field lists: F(kind, name, flags, static default or nullptr). The column is
// the snake_case form of the name (exerciseSets.weight is target_weight).
#define GYM_DB_FIELDS_profiles(F)                  \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, email, kRequired, nullptr)               \
  F(Text, fullName, kNone, nullptr)                \
  F(Text, role, kNone, nullptr)                    \
  F(Text, avatarUrl, kNone, nullptr)               \
  F(Text, phone, kNone, nullptr)                   \
  F(Text, language, kRequired, "en")               \
  F(Text, notificationPrefs, kNone, nullptr)       \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kNone, nullptr)            \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)

// Only id and name have to be supplied. The other required fields have defaults, so an insert that
// forgets the currency or the time zone succeeds with "USD" and the Buenos Aires zone rather than
// failing.
#define GYM_DB_FIELDS_gyms(F)                                    \
  F(Text, id, kPrimary, nullptr)                                 \
  F(Text, name, kRequired, nullptr)                              \
  F(Text, slug, kNone, nullptr)                                  \
  F(Text, description, kNone, nullptr)                           \
  F(Text, logoUrl, kNone, nullptr)                               \
  F(Text, address, kNone, nullptr)                               \
  F(Text, city, kNone, nullptr)                                  \
  F(Text, country, kNone, nullptr)                               \
  F(Text, phone, kNone, nullptr)                                 \
  F(Text, email, kNone, nullptr)                                 \
  F(Text, currency, kRequired, "USD")                            \
  F(Text, timezone, kRequired, "America/Argentina/Buenos_Aires") \
  F(Boolean, practitionersCanCollectPayments, kRequired, false)  \
  F(Boolean, isPublic, kRequired, false)                         \
  F(Instant, createdAt, kRequired | kNow, nullptr)               \
  F(Instant, updatedAt, kRequired | kNow, nullptr)               \
  F(Instant, syncedAt, kNone, nullptr)                           \
  F(Boolean, pendingSync, kRequired, false)

// role has no default and must be given, while status falls back to "pending". joinedAt is filled
// with the insert time whatever the status is, so its presence does not show that a membership is
// active.
#define GYM_DB_FIELDS_gymMemberships(F)            \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, profileId, kRequired, nullptr)           \
  F(Text, role, kRequired, nullptr)                \
  F(Text, status, kRequired, "pending")            \
  F(Instant, joinedAt, kRequired | kNow, nullptr)  \
  F(Instant, expiresAt, kNone, nullptr)            \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// expiresAt is required but lacks kNow, so the caller has to choose it. maxUses may be NULL while
// currentUses starts at 0, so code comparing the two has to handle the missing limit first.
#define GYM_DB_FIELDS_gymInviteCodes(F)            \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, code, kRequired, nullptr)                \
  F(Text, createdBy, kRequired, nullptr)           \
  F(Instant, expiresAt, kRequired, nullptr)        \
  F(Integer, maxUses, kNone, nullptr)              \
  F(Integer, currentUses, kRequired, 0)            \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// shareCrossData starts true, unlike most flags in these lists, so a caller that wants it off must
// set false explicitly; leaving it unset turns it on. gymId may be NULL, so a filter on one gym
// passes over such rows.
#define GYM_DB_FIELDS_professionalClients(F)       \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, professionalId, kRequired, nullptr)      \
  F(Text, clientId, kRequired, nullptr)            \
  F(Text, gymId, kNone, nullptr)                   \
  F(Text, status, kRequired, "pending")            \
  F(Text, serviceType, kRequired, "training")      \
  F(Boolean, shareCrossData, kRequired, true)      \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)

// The end of a class is not stored; it follows from startTime plus durationMin. startTime is text,
// so it sorts in time order only when zero-padded: "9:30" comes after "10:00", but "09:30" comes
// before it.
#define GYM_DB_FIELDS_gymClassTemplates(F)         \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, name, kRequired, nullptr)                \
  F(Text, description, kNone, nullptr)             \
  F(Integer, dayOfWeek, kRequired, nullptr)        \
  F(Text, startTime, kRequired, nullptr)           \
  F(Integer, durationMin, kRequired, nullptr)      \
  F(Text, instructorId, kNone, nullptr)            \
  F(Text, instructorName, kNone, nullptr)          \
  F(Text, location, kNone, nullptr)                \
  F(Integer, maxCapacity, kNone, nullptr)          \
  F(Boolean, isActive, kRequired, true)            \
  F(Text, classType, kRequired, nullptr)           \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// templateId is optional, and name, startTime and durationMin are required on the instance itself.
// They must be given even when a template is named, because the defaults here are static and
// cannot be drawn from another row. date is text, so the millisecond conversion of instants does
// not apply to it.
#define GYM_DB_FIELDS_gymClassInstances(F)         \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, templateId, kNone, nullptr)              \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, name, kRequired, nullptr)                \
  F(Text, date, kRequired, nullptr)                \
  F(Text, startTime, kRequired, nullptr)           \
  F(Integer, durationMin, kRequired, nullptr)      \
  F(Text, instructorId, kNone, nullptr)            \
  F(Text, instructorName, kNone, nullptr)          \
  F(Text, location, kNone, nullptr)                \
  F(Integer, maxCapacity, kNone, nullptr)          \
  F(Text, status, kRequired, "scheduled")          \
  F(Text, notes, kNone, nullptr)                   \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)            \
  F(Boolean, materialized, kRequired, false)

// status has no default, so each new booking must state one. The gym is not held here; finding the
// bookings of a gym goes through instanceId.
#define GYM_DB_FIELDS_gymClassBookings(F)          \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, instanceId, kRequired, nullptr)          \
  F(Text, profileId, kRequired, nullptr)           \
  F(Text, status, kRequired, nullptr)              \
  F(Instant, bookedAt, kRequired | kNow, nullptr)  \
  F(Instant, cancelledAt, kNone, nullptr)          \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)

// isActive starts false here, whereas gymClassTemplates starts it true, so a routine meant to be
// active from the start has to say so. clientId and gymId may both be NULL.
#define GYM_DB_FIELDS_routines(F)                  \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, trainerId, kRequired, nullptr)           \
  F(Text, clientId, kNone, nullptr)                \
  F(Text, gymId, kNone, nullptr)                   \
  F(Text, name, kRequired, nullptr)                \
  F(Boolean, isActive, kRequired, false)           \
  F(Boolean, isTemplate, kRequired, false)         \
  F(Boolean, createdAsGymAdmin, kRequired, false)  \
  F(Text, progressionType, kNone, nullptr)         \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// order keeps its name as a column, and ORDER is a reserved word in SQL, so handwritten statements
// must quote it. weekday may be NULL, so order is the field to sort days by.
#define GYM_DB_FIELDS_routineDays(F)               \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, routineId, kRequired, nullptr)           \
  F(Text, dayName, kRequired, nullptr)             \
  F(Integer, weekday, kNone, nullptr)              \
  F(Integer, order, kRequired, nullptr)            \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// sets is an integer, but reps and weight are text, so sorting or comparing them in a query goes
// by character: "10" comes before "9". Convert them before doing arithmetic.
#define GYM_DB_FIELDS_exercises(F)                 \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, routineDayId, kRequired, nullptr)        \
  F(Text, name, kRequired, nullptr)                \
  F(Text, youtubeUrl, kNone, nullptr)              \
  F(Integer, sets, kRequired, nullptr)             \
  F(Text, reps, kRequired, nullptr)                \
  F(Text, weight, kNone, nullptr)                  \
  F(Integer, restSeconds, kNone, nullptr)          \
  F(Integer, targetRpe, kNone, nullptr)            \
  F(Text, notes, kNone, nullptr)                   \
  F(Integer, order, kRequired, nullptr)            \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// Carries neither createdAt nor updatedAt, so setNumber is what gives sets their order. The
// different column name for weight concerns only SQL; the struct member and the JSON key both stay
// weight.
#define GYM_DB_FIELDS_exerciseSets(F)       \
  F(Text, id, kPrimary, nullptr)            \
  F(Text, exerciseId, kRequired, nullptr)   \
  F(Integer, setNumber, kRequired, nullptr) \
  F(Text, reps, kRequired, nullptr)         \
  F(Text, weight, kNone, nullptr)           \
  F(Integer, targetRpe, kNone, nullptr)     \
  F(Integer, restSeconds, kNone, nullptr)   \
  F(Text, setType, kRequired, "working")    \
  F(Text, notes, kNone, nullptr)            \
  F(Instant, syncedAt, kNone, nullptr)      \
  F(Boolean, pendingSync, kRequired, false) \
  F(Instant, deletedAt, kNone, nullptr)

// sortOrder defaults to 0, so categories inserted without one tie with each other; add a second
// sort field, such as name, where a stable order matters.
#define GYM_DB_FIELDS_financeCategories(F)         \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, name, kRequired, nullptr)                \
  F(Text, type, kRequired, nullptr)                \
  F(Boolean, isDefault, kRequired, false)          \
  F(Integer, sortOrder, kRequired, 0)              \
  F(Boolean, archived, kRequired, false)           \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)

// amount has no default, so a missing one is an error and not a charge of 0. cycleStart and
// paidThrough are text and are stored as given, with no conversion to seconds.
#define GYM_DB_FIELDS_gymMemberBilling(F)          \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, profileId, kRequired, nullptr)           \
  F(Real, amount, kRequired, nullptr)              \
  F(Text, currency, kRequired, "USD")              \
  F(Text, period, kRequired, "monthly")            \
  F(Text, cycleStart, kRequired, nullptr)          \
  F(Text, paidThrough, kNone, nullptr)             \
  F(Text, status, kRequired, "active")             \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// transactionDate is supplied by the caller as text and is independent of createdAt, which takes
// the insert time. An entry recorded late therefore has two different days, and reports must pick
// the one they mean.
#define GYM_DB_FIELDS_gymFinances(F)               \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, categoryId, kRequired, nullptr)          \
  F(Real, amount, kRequired, nullptr)              \
  F(Text, currency, kRequired, "USD")              \
  F(Text, description, kNone, nullptr)             \
  F(Text, clientId, kNone, nullptr)                \
  F(Text, recordedBy, kRequired, nullptr)          \
  F(Text, transactionDate, kRequired, nullptr)     \
  F(Text, source, kRequired, "manual")             \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// An insert needs id, gymId, name and durationMin. A forgotten price or capacity raises no error:
// the service is stored with a price of 0 and a capacity of 1.
#define GYM_DB_FIELDS_gymServices(F)               \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, name, kRequired, nullptr)                \
  F(Text, description, kNone, nullptr)             \
  F(Text, kind, kRequired, "individual")           \
  F(Integer, durationMin, kRequired, nullptr)      \
  F(Real, price, kRequired, 0)                     \
  F(Text, currency, kRequired, "USD")              \
  F(Integer, capacity, kRequired, 1)               \
  F(Text, color, kNone, nullptr)                   \
  F(Boolean, active, kRequired, true)              \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)

// The key is id, not the pair of serviceId and practitionerId. Upserts act on the primary key, so
// inserting the same pair under a new id is not treated as a conflict by them.
#define GYM_DB_FIELDS_gymServicePractitioners(F)   \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, serviceId, kRequired, nullptr)           \
  F(Text, practitionerId, kRequired, nullptr)      \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// Hours are text tied to a weekday, while time off and appointments use instants. Comparing them
// means first turning the instant into a local weekday and time.
#define GYM_DB_FIELDS_gymPractitionerAvailability(F) \
  F(Text, id, kPrimary, nullptr)                     \
  F(Text, gymId, kRequired, nullptr)                 \
  F(Text, practitionerId, kRequired, nullptr)        \
  F(Integer, weekday, kRequired, nullptr)            \
  F(Text, startTime, kRequired, nullptr)             \
  F(Text, endTime, kRequired, nullptr)               \
  F(Instant, createdAt, kRequired | kNow, nullptr)   \
  F(Instant, updatedAt, kRequired | kNow, nullptr)   \
  F(Instant, syncedAt, kNone, nullptr)               \
  F(Boolean, pendingSync, kRequired, false)          \
  F(Instant, deletedAt, kNone, nullptr)

// Both bounds lose their fraction of a second when stored: a startsAt of 1,500 ms is saved as 1
// second and reads back as 1,000 ms. Compare saved values with fresh ones at whole seconds.
#define GYM_DB_FIELDS_gymPractitionerTimeOff(F)    \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, practitionerId, kRequired, nullptr)      \
  F(Instant, startsAt, kRequired, nullptr)         \
  F(Instant, endsAt, kRequired, nullptr)           \
  F(Text, reason, kNone, nullptr)                  \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// Only id and gymId must be given. profileId, fullName, phone and email may all be NULL together,
// so display code needs a fallback for a patient without a name or a linked profile.
#define GYM_DB_FIELDS_gymServicePatients(F)        \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, profileId, kNone, nullptr)               \
  F(Text, fullName, kNone, nullptr)                \
  F(Text, phone, kNone, nullptr)                   \
  F(Text, email, kNone, nullptr)                   \
  F(Text, notes, kNone, nullptr)                   \
  F(Text, createdBy, kNone, nullptr)               \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)

// authorId and body have no defaults, so a note without either is refused by the NOT NULL columns;
// an empty body string still counts as given.
#define GYM_DB_FIELDS_gymServicePatientNotes(F)    \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, patientId, kRequired, nullptr)           \
  F(Text, authorId, kRequired, nullptr)            \
  F(Text, body, kRequired, nullptr)                \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)             \
  F(Boolean, pendingSync, kRequired, false)        \
  F(Instant, deletedAt, kNone, nullptr)

// There is no status field; a withdrawal is expressed through revokedAt and revokedBy, which start
// NULL. recordedAt takes the insert time if unset, so a consent given earlier needs its own time
// set explicitly.
#define GYM_DB_FIELDS_gymServicePatientConsents(F)  \
  F(Text, id, kPrimary, nullptr)                    \
  F(Text, gymId, kRequired, nullptr)                \
  F(Text, patientId, kRequired, nullptr)            \
  F(Text, recordedBy, kNone, nullptr)               \
  F(Instant, recordedAt, kRequired | kNow, nullptr) \
  F(Text, formReference, kNone, nullptr)            \
  F(Instant, revokedAt, kNone, nullptr)             \
  F(Text, revokedBy, kNone, nullptr)                \
  F(Instant, createdAt, kRequired | kNow, nullptr)  \
  F(Instant, updatedAt, kRequired | kNow, nullptr)  \
  F(Instant, syncedAt, kNone, nullptr)              \
  F(Boolean, pendingSync, kRequired, false)

// price, currency and capacity default to 0, "USD" and 1, not to the values of the service named
// by serviceId, so copy those over when booking. There is no pendingSync or deletedAt here, and
// generic code must not set them: unknown keys are an error when a record is converted to columns.
#define GYM_DB_FIELDS_gymServiceAppointments(F)    \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, serviceId, kRequired, nullptr)           \
  F(Text, practitionerId, kRequired, nullptr)      \
  F(Instant, startsAt, kRequired, nullptr)         \
  F(Instant, endsAt, kRequired, nullptr)           \
  F(Integer, capacity, kRequired, 1)               \
  F(Real, price, kRequired, 0)                     \
  F(Text, currency, kRequired, "USD")              \
  F(Text, status, kRequired, "scheduled")          \
  F(Text, location, kNone, nullptr)                \
  F(Text, createdBy, kNone, nullptr)               \
  F(Instant, cancelledAt, kNone, nullptr)          \
  F(Text, cancelledBy, kNone, nullptr)             \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)

// packId, financeId and paidAt are independent nullable fields, and nothing in this list ties them
// together; code that records a payment has to keep them consistent. Like appointments, this table
// has no pendingSync.
#define GYM_DB_FIELDS_gymServiceAttendees(F)       \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, appointmentId, kRequired, nullptr)       \
  F(Text, patientId, kRequired, nullptr)           \
  F(Text, status, kRequired, "booked")             \
  F(Text, bookedBy, kNone, nullptr)                \
  F(Instant, bookedAt, kRequired | kNow, nullptr)  \
  F(Instant, cancelledAt, kNone, nullptr)          \
  F(Text, cancelledBy, kNone, nullptr)             \
  F(Text, packId, kNone, nullptr)                  \
  F(Text, financeId, kNone, nullptr)               \
  F(Instant, paidAt, kNone, nullptr)               \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)

// The remaining sessions are not stored but follow from the two counters: with sessionsTotal 10
// and sessionsUsed 3, 7 are left. The list sets no upper bound on sessionsUsed, so the code that
// increments it must check. expiresOn is text, whereas paidAt is an instant.
#define GYM_DB_FIELDS_gymServicePacks(F)           \
  F(Text, id, kPrimary, nullptr)                   \
  F(Text, gymId, kRequired, nullptr)               \
  F(Text, patientId, kRequired, nullptr)           \
  F(Text, serviceId, kNone, nullptr)               \
  F(Integer, sessionsTotal, kRequired, nullptr)    \
  F(Integer, sessionsUsed, kRequired, 0)           \
  F(Real, price, kRequired, 0)                     \
  F(Text, currency, kRequired, "USD")              \
  F(Text, expiresOn, kNone, nullptr)               \
  F(Text, financeId, kNone, nullptr)               \
  F(Instant, paidAt, kNone, nullptr)               \
  F(Text, soldBy, kNone, nullptr)                  \
  F(Instant, createdAt, kRequired | kNow, nullptr) \
  F(Instant, updatedAt, kRequired | kNow, nullptr) \
  F(Instant, syncedAt, kNone, nullptr)

// enqueuedAt is kept in whole seconds, so calls queued 200 ms and 900 ms into the same second read
// back with equal times, and sorting by it alone does not preserve their order. args is text, so
// the caller serializes the arguments before the insert.
#define GYM_DB_FIELDS_syncRpcQueue(F)               \
  F(Text, id, kPrimary, nullptr)                    \
  F(Text, fn, kRequired, nullptr)                   \
  F(Text, args, kRequired, nullptr)                 \
  F(Instant, enqueuedAt, kRequired | kNow, nullptr) \
  F(Integer, retryCount, kRequired, 0)              \
  F(Text, status, kRequired, "pending")             \
  F(Text, lastError, kNone, nullptr)

// The local notification history and the backfill cursor: never synchronised;
// their times are milliseconds since the epoch as stored (plain integers).
#define GYM_DB_FIELDS_notificationInbox(F)   \
  F(Text, id, kPrimary, nullptr)             \
  F(Text, userId, kRequired, nullptr)        \
  F(Text, type, kRequired, nullptr)          \
  F(Text, data, kRequired, "{}")             \
  F(Integer, receivedAt, kRequired, nullptr) \
  F(Integer, readAt, kNone, nullptr)

// The one table keyed by userId, with no id field, so there is at most one cursor per user. A
// plain upsert moves it: the existing row takes the new cursorAt.
#define GYM_DB_FIELDS_notificationBackfillCursor(F) \
  F(Text, userId, kPrimary, nullptr)                \
  F(Integer, cursorAt, kRequired, nullptr)

// The tables: T(record type, schema key, SQL table).
#define GYM_DB_TABLES(T)                                                                       \
  T(Profile, profiles, "profiles")                                                             \
  T(Gym, gyms, "gyms")                                                                         \
  T(GymMembership, gymMemberships, "gym_memberships")                                          \
  T(GymInviteCode, gymInviteCodes, "gym_invite_codes")                                         \
  T(ProfessionalClient, professionalClients, "professional_clients")                           \
  T(GymClassTemplate, gymClassTemplates, "gym_class_templates")                                \
  T(GymClassInstance, gymClassInstances, "gym_class_instances")                                \
  T(GymClassBooking, gymClassBookings, "gym_class_bookings")                                   \
  T(Routine, routines, "routines")                                                             \
  T(RoutineDay, routineDays, "routine_days")                                                   \
  T(Exercise, exercises, "exercises")                                                          \
  T(ExerciseSet, exerciseSets, "exercise_sets")                                                \
  T(FinanceCategory, financeCategories, "finance_categories")                                  \
  T(GymMemberBilling, gymMemberBilling, "gym_member_billing")                                  \
  T(GymFinance, gymFinances, "gym_finances")                                                   \
  T(GymService, gymServices, "gym_services")                                                   \
  T(GymServicePractitioner, gymServicePractitioners, "gym_service_practitioners")              \
  T(GymPractitionerAvailability, gymPractitionerAvailability, "gym_practitioner_availability") \
  T(GymPractitionerTimeOff, gymPractitionerTimeOff, "gym_practitioner_time_off")               \
  T(GymServicePatient, gymServicePatients, "gym_service_patients")                             \
  T(GymServicePatientNote, gymServicePatientNotes, "gym_service_patient_notes")                \
  T(GymServicePatientConsent, gymServicePatientConsents, "gym_service_patient_consents")       \
  T(GymServiceAppointment, gymServiceAppointments, "gym_service_appointments")                 \
  T(GymServiceAttendee, gymServiceAttendees, "gym_service_attendees")                          \
  T(GymServicePack, gymServicePacks, "gym_service_packs")                                      \
  T(SyncRpcQueueEntry, syncRpcQueue, "sync_rpc_queue")                                         \
  T(NotificationInboxRow, notificationInbox, "notification_inbox")                             \
  T(NotificationBackfillCursorRow, notificationBackfillCursor, "notification_backfill_cursor")

// Record conversion to and from the JSON record form of the generic API
// (field name → value; instants as milliseconds, booleans as true/false).
// Unset fields are left out; null and missing fields read back unset.
namespace detail {
// Handles the types the JSON library converts by itself: text, integers, reals and booleans.
template <class T>
void putField(nlohmann::ordered_json& j, const char* name, const std::optional<T>& v) {
  // Tests whether the optional is set, not what it holds, so false, 0 and an empty string are
  // written. An unset field adds no key at all, which lets the insert choose the default; a null
  // would look like a given value.
  if (v) j[name] = *v;
}
// Being an exact match and not a template, this overload is preferred over the generic one for
// instants, which the JSON library has no conversion for.
inline void putField(nlohmann::ordered_json& j, const char* name, const std::optional<Instant>& v) {
  // Writes plain milliseconds; the reduction to seconds happens later, when the query layer stores
  // the value.
  if (v) j[name] = v->time_since_epoch().count();
}
// Sets or clears v in every case, so a record that is reused for several rows keeps nothing from
// the previous one.
template <class T>
void getField(const nlohmann::ordered_json& j, const char* name, std::optional<T>& v) {
  // Uses find because indexing a const JSON object with a missing key is undefined. On a value
  // that is not an object, find returns end, so all fields come back unset without an error.
  auto it = j.find(name);
  // Null has to be handled before get, which would throw on it. Booleans are accepted as
  // true/false or as a number, so 0 gives false and 1 or 5 gives true. For the other types a
  // mismatch such as text in an Integer field throws, while a real read as an integer is cut: 1.9
  // becomes 1.
  if (it == j.end() || it->is_null())
    v.reset();
  else if constexpr (std::is_same_v<T, bool>)
    v = it->is_boolean() ? it->template get<bool>() : it->template get<std::int64_t>() != 0;
  else
    v = it->template get<T>();
}
// The counterpart of the Instant overload of putField, chosen over the template in the same way.
inline void getField(const nlohmann::ordered_json& j, const char* name, std::optional<Instant>& v) {
  auto it = j.find(name);
  // The number is taken as milliseconds with no scaling. Passing a raw stored value such as
  // 1,700,000,000 seconds would yield a moment less than 20 days after the epoch, so rows must go
  // through the query layer's conversion first.
  if (it == j.end() || it->is_null())
    v.reset();
  else
    v = Instant(std::chrono::milliseconds(it->get<std::int64_t>()));
}
}  // namespace detail

// Arguments are substituted in a single pass, so fields that are themselves called name, kind or
// type expand correctly. flags and def are accepted only to fit the shape of the lists.
#define GYM_DB_DECLARE_FIELD(kind, name, flags, def) detail::FieldType<FieldKind::kind>::type name;
// The key is the member's own spelling, so renaming a field in a list also changes its JSON key.
// Keys are added in list order, which ordered_json preserves.
#define GYM_DB_PUT_FIELD(kind, name, flags, def) detail::putField(j, #name, r.name);
// Must use the same key as the put macro, or a value written by one would read back unset through
// the other.
#define GYM_DB_GET_FIELD(kind, name, flags, def) detail::getField(j, #name, r.name);
// schemaKey is pasted onto GYM_DB_FIELDS_, so it has to match the suffix of a field list exactly.
// The conversions are free functions in the namespace of the struct, where the JSON library finds
// them by argument-dependent lookup. to_json starts from an empty object, so a record with nothing
// set becomes {} and not null. from_json ignores keys that the list does not name.
#define GYM_DB_DECLARE_RECORD(Type, schemaKey, sqlTable)          \
  struct Type {                                                   \
    static constexpr const char* kSchemaKey = #schemaKey;         \
    GYM_DB_FIELDS_##schemaKey(GYM_DB_DECLARE_FIELD)               \
  };                                                              \
  inline void to_json(nlohmann::ordered_json& j, const Type& r) { \
    j = nlohmann::ordered_json::object();                         \
    GYM_DB_FIELDS_##schemaKey(GYM_DB_PUT_FIELD)                   \
  }                                                               \
  inline void from_json(const nlohmann::ordered_json& j, Type& r) { GYM_DB_FIELDS_##schemaKey(GYM_DB_GET_FIELD) }

// Generates the struct and both conversions for each listed table; a field list without an entry
// in GYM_DB_TABLES produces nothing. The helper macros are dropped afterwards, while the field and
// table lists stay defined for other code to expand with its own macros.
GYM_DB_TABLES(GYM_DB_DECLARE_RECORD)

#undef GYM_DB_DECLARE_RECORD
#undef GYM_DB_GET_FIELD
#undef GYM_DB_PUT_FIELD
#undef GYM_DB_DECLARE_FIELD

}  // namespace gym::db
