/*
 * Keeps one profile's active gym and membership in memory and publishes the whole state as JSON
 * when it changes. A load tries the local database first, then the backend, and looks for a
 * pending staff invitation when neither gives a gym. Logo address, time zone and currency are
 * written locally, marked for the push and synced in the background, while gym creation, ownership
 * transfer, the payments switch and the logo file go straight to the backend. The coroutines hold
 * the store alive, and after a wait they compare `loadingFor_`, `epoch_` or the active gym with
 * what they started from, so a late answer does not overwrite newer state. The page reaches this
 * through the commands registered at the end.
 */
#include "stores/gym_store.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "backend/mappers.hpp"
#include "bridge/async.hpp"
#include "bridge/commands.hpp"
#include "db/database.hpp"
#include "db/query.hpp"
#include "i18n/error_mapper.hpp"
#include "rules/dates.hpp"
#include "rules/images.hpp"
#include "rules/input.hpp"
#include "rules/money.hpp"
#include "rules/text.hpp"
#include "stores/finance_store.hpp"
#include "stores/role_rules.hpp"

namespace asio = boost::asio;

namespace gym::stores {

namespace {

using namespace db::where;

// The tick count is passed on unconverted, so it has to be in milliseconds, as isoFromMs expects.
Json isoOrNull(const std::optional<db::Instant>& t) {
  return t ? Json(isoFromMs(t->time_since_epoch().count())) : Json(nullptr);
}

Json textOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Wall clock in milliseconds since the epoch, used when the options bring no clock of their own.
std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> staffRoleList() { return kStaffRoles; }

}  // namespace

// Unset texts and instants become null, an unset id becomes the empty text and unset flags become
// false, so those keys are present whatever the row holds.
Json gymJson(const db::Gym& gym) {
  Json g{{"id", gym.id.value_or("")},
         {"name", textOrNull(gym.name)},
         {"slug", textOrNull(gym.slug)},
         {"description", textOrNull(gym.description)},
         {"logoUrl", textOrNull(gym.logoUrl)},
         {"address", textOrNull(gym.address)},
         {"city", textOrNull(gym.city)},
         {"country", textOrNull(gym.country)},
         {"phone", textOrNull(gym.phone)},
         {"email", textOrNull(gym.email)},
         {"currency", textOrNull(gym.currency)},
         {"isPublic", gym.isPublic.value_or(false)},
         {"practitionersCanCollectPayments", gym.practitionersCanCollectPayments.value_or(false)},
         {"createdAt", isoOrNull(gym.createdAt)},
         {"updatedAt", isoOrNull(gym.updatedAt)}};
  // The one key that is left out when unset instead of being null; readers have to test for its
  // presence.
  if (gym.timezone) g["timezone"] = *gym.timezone;
  return g;
}

Json membershipJson(const db::GymMembership& membership) {
  return Json{{"id", membership.id.value_or("")},
              {"gymId", textOrNull(membership.gymId)},
              {"profileId", textOrNull(membership.profileId)},
              {"role", textOrNull(membership.role)},
              {"status", textOrNull(membership.status)},
              {"joinedAt", isoOrNull(membership.joinedAt)},
              {"expiresAt", isoOrNull(membership.expiresAt)},
              {"createdAt", isoOrNull(membership.createdAt)},
              {"updatedAt", isoOrNull(membership.updatedAt)}};
}

// Until the user has edited the slug it is derived from the name, and the typed one is ignored. An
// empty slug is not an error, so a valid name with no slug still gives valid = true. The errors
// are keys, not finished texts.
Json checkGymForm(const std::string& name, const std::string& typedSlug, bool slugEdited) {
  std::string slug = slugEdited ? typedSlug : rules::slugFromName(name);
  Json nameError = rules::isValidGymName(name) ? Json(nullptr) : Json("gym.invalidName");
  Json slugError = nullptr;
  if (!slug.empty()) {
    // The reserved check comes first, so a slug that is both reserved and malformed is reported as
    // reserved.
    if (rules::isReservedGymSlug(slug))
      slugError = "gym.reservedSlug";
    else if (!rules::isValidGymSlug(slug))
      slugError = "gym.invalidSlug";
  }
  return Json{{"slug", slug},
              {"nameError", nameError},
              {"slugError", slugError},
              {"valid", nameError.is_null() && slugError.is_null()}};
}

// The preselected currency comes from the locales, while the names in the list follow the
// language; an empty language counts as "en".
Json gymFormCurrencies(const std::vector<std::string>& locales, const std::string& language) {
  Json list = Json::array();
  rules::CurrencyOptionsQuery query;
  query.locale = language.empty() ? "en" : language;
  for (const auto& option : rules::currencyOptions(query))
    list.push_back(Json{{"code", option.code}, {"name", option.name}});
  return Json{{"currency", rules::currencyFromLocales(locales)}, {"currencies", list}};
}

// Checks the options once, so later code can use them without testing each again. The object must
// be owned by a shared_ptr: the coroutines call shared_from_this(), which throws std::bad_weak_ptr
// otherwise.
std::shared_ptr<GymStore> GymStore::create(GymStoreOptions options) {
  if (!options.sync || !options.i18n || !options.client || !options.database)
    throw std::invalid_argument("GymStore needs a sync port, translations, a backend client and a database");
  if (!options.nowMs) options.nowMs = systemNowMs;
  return std::shared_ptr<GymStore>(new GymStore(std::move(options)));
}

// `db_` is built from `options_`, so `options_` must be declared before it in the class: members
// are initialised in declaration order, not in the order written here.
GymStore::GymStore(GymStoreOptions options) : options_(std::move(options)), db_(options_.database, options_.nowMs) {}

// The provider is asked on each call rather than its answer being kept, and a null answer becomes
// an Unavailable error instead of a null dereference.
backend::BackendClient& GymStore::client() const {
  auto c = options_.client ? options_.client() : nullptr;
  if (!c) throw AppError(ErrorKind::Unavailable, "backend client not available");
  return *c;
}

Role GymStore::role() const { return roleOf(membership_); }

bool GymStore::isOwnerOrAdmin() const {
  const Role role = this->role();
  return role == std::string("owner") || role == std::string("admin");
}

// Guards the writes: it throws when there is no gym or the gym has no id. Callers copy the id
// before waiting, so they can tell later whether the same gym is still active.
std::string GymStore::requireGymId() const {
  if (!gym_ || !gym_->id) throw AppError(ErrorKind::Unavailable, "no active gym");
  return *gym_->id;
}

// `isOwnerOrAdmin` and `roleRules` are worked out from the membership at each call, so there is no
// stored copy that could fall out of step with it.
Json GymStore::snapshot() const {
  const Role role = this->role();
  return Json{{"gym", gym_ ? gymJson(*gym_) : Json(nullptr)},
              {"membership", membership_ ? membershipJson(*membership_) : Json(nullptr)},
              {"activeGymId", activeGymId_ ? Json(*activeGymId_) : Json(nullptr)},
              {"loading", loading_},
              {"loaded", loaded_},
              {"loadingFor", loadingFor_ ? Json(*loadingFor_) : Json(nullptr)},
              {"pendingInvite", pendingInvite_},
              {"inviteAccepted", inviteAccepted_},
              {"error", error_ ? Json(*error_) : Json(nullptr)},
              {"isOwnerOrAdmin", isOwnerOrAdmin()},
              {"roleRules", roleView(role)}};
}

void GymStore::publish() {
  if (options_.publish) options_.publish(snapshot());
}

// Also cuts off work in flight: the new epoch makes a running createGym() fail its comparison, and
// the emptied `loadingFor_` makes commit() drop the result of a running load. Clearing
// `profileId_` lets the same user trigger a load again at the next sign-in.
void GymStore::reset() {
  ++epoch_;
  gym_.reset();
  membership_.reset();
  activeGymId_.reset();
  loading_ = false;
  loaded_ = false;
  loadingFor_.reset();
  pendingInvite_ = nullptr;
  inviteAccepted_ = false;
  error_.reset();
  createdGymId_.reset();
  profileId_.clear();
  publish();
}

void GymStore::followProfile(const std::optional<db::Profile>& profile) {
  if (!profile || !profile->id) return;
  std::string id = *profile->id;
  if (id == profileId_) return;
  // Set before the load starts, so a second notice of the same profile during the load returns
  // above instead of starting another one.
  profileId_ = id;
  // loadMyGym() has by then handled the user message itself, so the completion handler only has to
  // log.
  asio::co_spawn(options_.executor, loadMyGym(id), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::warn("[gym] loading the gym failed: {}", e.what());
    }
  });
}

// Ends a load, but only if it is still the awaited one. If a load for A is overtaken by one for B,
// `loadingFor_` holds B and A's result is dropped with false. Of two loads for the same profile
// the first to finish wins, because it empties `loadingFor_`. The invitation is cleared before
// `apply` runs, so `apply` may set a new one.
bool GymStore::commit(const std::string& profileId, const std::function<void()>& apply) {
  if (loadingFor_ != profileId) return false;
  pendingInvite_ = nullptr;
  apply();
  loading_ = false;
  loaded_ = true;
  loadingFor_.reset();
  publish();
  return true;
}

// Collects the gym and membership in local variables and moves them into the state through
// commit() only at the end, so the page sees a change of gym in one step. The profile id is taken
// by value because the coroutine needs its own copy across the waits.
asio::awaitable<void> GymStore::loadMyGym(std::string profileId) {
  // Keeps the store alive until the coroutine ends, even if the other owners let go of it during a
  // wait.
  auto self = shared_from_this();
  loading_ = true;
  loaded_ = false;
  loadingFor_ = profileId;
  error_.reset();
  publish();

  std::exception_ptr failure;
  try {
    std::optional<db::Gym> gym;
    std::optional<db::GymMembership> membership;
    // Local choice.
    try {
      // Only active, undeleted staff memberships count; pickPrimaryMembership() receives them in
      // `joinedAt` order.
      db::FindOptions find;
      find.where = all({eq("profileId", profileId), in("role", {"owner", "admin", "practitioner"}),
                        eq("status", "active"), isNull("deletedAt")});
      find.orderBy = {{"joinedAt"}};
      if (auto primary = pickPrimaryMembership(db_.findMany<db::GymMembership>(find))) {
        db::FindOptions gymFind;
        gymFind.where = eq("id", primary->gymId.value_or(""));
        // Gym and membership are set together. A membership whose gym row is not in the local
        // database leaves `gym` empty, which sends the load on to the backend.
        if (auto local = db_.findFirst<db::Gym>(gymFind)) {
          gym = std::move(local);
          membership = std::move(primary);
        }
      }
    } catch (const std::exception& e) {
      // A failed local read is treated like an empty one, so a broken or unfinished mirror does
      // not by itself stop the load.
      spdlog::warn("[gym] local membership read failed, falling back to the backend: {}", e.what());
    }
    // Backend choice.
    if (!gym) {
      // Sorted by join date like the local read, so both paths hand their candidates to
      // pickPrimaryMembership() in the same kind of order.
      auto query = client()
                       .from("gym_memberships")
                       .select("*")
                       .eq("profile_id", profileId)
                       .in("role", staffRoleList())
                       .eq("status", "active")
                       .order("joined_at");
      Json rows = co_await query.execute();
      std::vector<db::GymMembership> candidates;
      if (rows.is_array())
        for (const auto& r : rows) candidates.push_back(backend::membershipFromRow(r));
      if (auto primary = pickPrimaryMembership(candidates)) {
        auto gymQuery = client().from("gyms").select("*").eq("id", primary->gymId.value_or(""));
        Json row = co_await gymQuery.single();
        gym = backend::gymFromRow(row);
        membership = std::move(primary);
      }
    }
    if (!gym || !gym->id) {
      Json invite = co_await loadPendingInvite(profileId);
      // The sync port is told only when the commit went through; a superseded load would otherwise
      // empty the list of active gyms that a newer load has set.
      if (commit(profileId, [&] {
            gym_.reset();
            membership_.reset();
            activeGymId_.reset();
            pendingInvite_ = invite;
          }))
        co_await sync()->setActiveGyms(std::vector<std::string>());
    } else {
      std::string id = *gym->id;
      if (commit(profileId, [&] {
            gym_ = gym;
            membership_ = membership;
            activeGymId_ = id;
          }))
        co_await sync()->setActiveGyms(std::vector<std::string>(1, id));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string message = i18n::toUserMessage(*options_.i18n, failure);
    // Ends the loading state with `loaded_` true and leaves `gym_` and `membership_` as they were.
    // If the failure came from setActiveGyms(), the result was already committed and `loadingFor_`
    // emptied, so this normally does nothing and the error reaches the caller alone.
    commit(profileId, [&] { error_ = message; });
    std::rethrow_exception(failure);
  }
}

// Answers {gymId, role} of the first pending invitation in `joined_at` order, or null. A failed
// lookup is logged and also answers null, so it does not turn a load without a gym into a failed
// one.
asio::awaitable<Json> GymStore::loadPendingInvite(std::string profileId) {
  auto self = shared_from_this();
  try {
    auto query = client()
                     .from("gym_memberships")
                     .select("gym_id, role, joined_at")
                     .eq("profile_id", profileId)
                     .eq("status", "pending")
                     .in("role", kPendingInviteRoles)
                     .order("joined_at");
    Json rows = co_await query.execute();
    if (rows.is_array() && !rows.empty())
      co_return Json{{"gymId", rows[0].value("gym_id", Json(nullptr))}, {"role", rows[0].value("role", Json(nullptr))}};
  } catch (const std::exception& e) {
    spdlog::warn("[gym] pending invite lookup failed: {}", e.what());
  }
  co_return nullptr;
}

// Works in two steps, accepting on the backend and then loading the gym. `inviteAccepted_` records
// that the first is done, so a retry after a failed load skips the call and only loads again.
asio::awaitable<void> GymStore::acceptPendingInvite(std::string profileId) {
  auto self = shared_from_this();
  if (pendingInvite_.is_null()) co_return;
  // A copy is needed because the commit inside loadMyGym() clears `pendingInvite_`, and the
  // invitation must be restorable if no gym arrives.
  Json invite = pendingInvite_;
  if (!inviteAccepted_) {
    std::string fn = "accept_staff_invite";
    Json args{{"p_gym_id", invite["gymId"]}, {"p_role", invite["role"]}};
    co_await client().rpc(fn, args);
    // A reset or another load may have replaced the invitation during the call; the acceptance
    // flag must not be attached to a different one.
    if (pendingInvite_ != invite) co_return;
    inviteAccepted_ = true;
    publish();
  }
  try {
    co_await loadMyGym(profileId);
  } catch (const std::exception& e) {
    // Not rethrown, since the test of `gym_` below decides the outcome and gives the caller one
    // refusal code for a failed load and for a load that found nothing.
    spdlog::warn("[gym] loading the gym after accepting the invitation failed: {}", e.what());
  }
  if (!gym_) {
    // Puts the invitation back while `inviteAccepted_` stays true, which is the state the retry
    // starts from.
    pendingInvite_ = invite;
    publish();
    throw RefusalError(kGymNotLoadedCode, "Invite accepted but the gym did not load");
  }
  inviteAccepted_ = false;
  publish();
  auto s = sync();
  // Started without waiting, so accepting is finished as soon as the gym is loaded; a failure of
  // this sync is only logged.
  asio::co_spawn(options_.executor, s->sync(), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::warn("[gymStore] background sync failed: {}", e.what());
    }
  });
}

// Creates the gym with one backend call, then reads back the gym and its owner membership, and
// sets both in the state together. `createdGymId_` bridges the steps: if a read fails after the
// gym was created, the next call picks up that id instead of creating a second gym.
asio::awaitable<Json> GymStore::createGym(Json input) {
  auto self = shared_from_this();
  if (!input.is_object()) input = Json::object();
  // Remembered so that a reset() during one of the waits can be noticed afterwards.
  const auto epoch = epoch_;
  loading_ = true;
  error_.reset();
  publish();
  std::exception_ptr failure;
  Json gym = nullptr;
  try {
    if (!sync()->isOnline()) throw GymCreationOfflineError();
    if (!input.contains("name") || !input["name"].is_string())
      throw AppError(ErrorKind::InvalidValue, "gym name is required", {}, "name");
    std::string gymId;
    // Resumes after an earlier attempt; the input is not sent again and only the two reads are
    // repeated.
    if (createdGymId_) {
      gymId = *createdGymId_;
    } else {
      Json args{{"p_name", input["name"]}};
      static const std::vector<std::pair<const char*, const char*>> optional{
          {"slug", "p_slug"},        {"description", "p_description"},
          {"logoUrl", "p_logo_url"}, {"address", "p_address"},
          {"city", "p_city"},        {"country", "p_country"},
          {"phone", "p_phone"},      {"email", "p_email"},
          {"currency", "p_currency"}};
      // Absent and null fields are left out of the arguments altogether rather than sent as null.
      for (const auto& [key, arg] : optional)
        if (input.contains(key) && !input[key].is_null()) args[arg] = input[key];
      // Sent in each case; anything but a boolean counts as not public.
      args["p_is_public"] = input.contains("isPublic") && input["isPublic"].is_boolean() ? input["isPublic"]
                                                                                         : Json(false);
      Json answer;
      try {
        std::string fn = "create_gym";
        answer = co_await client().rpc(fn, args);
      } catch (const backend::BackendError& e) {
        // 23505 is PostgreSQL's unique violation. The message must also mention the slug, because
        // another unique rule can raise the same code; such errors go on unchanged.
        if (e.code() == "23505" && std::string(e.what()).find("slug") != std::string::npos) {
          // With no slug in the input the error carries the gym's name in its place.
          std::string slug = input.contains("slug") && input["slug"].is_string() ? input["slug"].get<std::string>()
                                                                                 : input["name"].get<std::string>();
          throw SlugTakenError(slug);
        }
        throw;
      }
      // The id is accepted as a bare text or as the `id` of a returned row; any other answer is
      // bad data.
      if (answer.is_string())
        gymId = answer.get<std::string>();
      else if (answer.is_object() && answer.contains("id") && answer["id"].is_string())
        gymId = answer["id"].get<std::string>();
      else
        throw AppError(ErrorKind::BadData, "create_gym returned no gym id");
      // Not kept after a reset, or the next user's createGym() would resume with this user's gym.
      if (epoch == epoch_) createdGymId_ = gymId;
    }
    auto gymQuery = client().from("gyms").select("*").eq("id", gymId);
    Json row = co_await gymQuery.single();
    auto ownerQuery = client().from("gym_memberships").select("*").eq("gym_id", gymId).eq("role", "owner");
    Json mrow = co_await ownerQuery.single();
    // Placed after the reads and before the first write to the state, so a gym created for a
    // signed-out user does not appear in the emptied store.
    if (epoch != epoch_) throw AppError(ErrorKind::NotAuthenticated, "signed out while the gym was being created");
    gym_ = backend::gymFromRow(row);
    if (!gym_->id) gym_->id = gymId;
    gym = gymJson(*gym_);
    membership_ = backend::membershipFromRow(mrow);
    activeGymId_ = gymId;
    loading_ = false;
    loaded_ = true;
    // A load still running for the profile now fails its commit() and cannot replace the new gym
    // with an older answer.
    loadingFor_.reset();
    pendingInvite_ = nullptr;
    // The creation is complete, so a later call starts a new gym.
    createdGymId_.reset();
    publish();
    co_await sync()->setActiveGyms(std::vector<std::string>(1, gymId));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    loading_ = false;
    bool offline = false;
    try {
      std::rethrow_exception(failure);
    } catch (const GymCreationOfflineError&) {
      offline = true;
    } catch (...) {
    }
    // Being offline is reported only through the exception; other failures also leave their
    // message in the state.
    if (!offline) error_ = i18n::toUserMessage(*options_.i18n, failure);
    publish();
    std::rethrow_exception(failure);
  }
  co_return gym;
}

asio::awaitable<void> GymStore::transferOwnership(std::string newOwnerProfileId) {
  auto self = shared_from_this();
  // Taken before `loading_` is set, so a call without an active gym throws without leaving the
  // page in the loading state.
  const std::string gymId = requireGymId();
  loading_ = true;
  error_.reset();
  publish();
  if (!sync()->isOnline()) {
    loading_ = false;
    publish();
    throw OwnershipTransferOfflineError();
  }
  std::exception_ptr failure;
  try {
    std::string fn = "transfer_gym_ownership";
    Json args{{"p_gym_id", gymId}, {"p_new_owner_id", newOwnerProfileId}};
    co_await client().rpc(fn, args);
  } catch (const std::exception& e) {
    // Lower-cased so that the match ignores case: "Must be an active owner" is recognised too.
    // Either fragment turns the error into TransferTargetNotEligibleError; the rest keep their own
    // type.
    const std::string message = rules::toLower(e.what());
    if (message.find("must be an active owner") != std::string::npos ||
        message.find("before ownership") != std::string::npos)
      failure = std::make_exception_ptr(TransferTargetNotEligibleError());
    else
      failure = std::current_exception();
  }
  loading_ = false;
  if (failure) {
    bool known = false;
    try {
      std::rethrow_exception(failure);
    } catch (const TransferTargetNotEligibleError&) {
      known = true;
    } catch (...) {
    }
    // An ineligible target goes to the caller as a typed exception only and leaves `error_` empty.
    if (!known) error_ = i18n::toUserMessage(*options_.i18n, failure);
    publish();
    std::rethrow_exception(failure);
  }
  // After a successful transfer the store lets go of the gym, since the membership it holds
  // describes the role before the transfer.
  clearGymContext();
}

// Drops only the gym, the membership and the active id; `loaded_`, `profileId_` and a pending
// invitation stay. The sync port is told in a spawned task whose errors are ignored, so this can
// be called from plain functions.
void GymStore::clearGymContext() {
  gym_.reset();
  membership_.reset();
  activeGymId_.reset();
  publish();
  asio::co_spawn(options_.executor, sync()->setActiveGyms(std::vector<std::string>()), [](std::exception_ptr) {});
}

// The local half of a setting change: it writes one field, stamps the row, flags it as pending and
// reports it to the sync port. Callers change `gym_` only afterwards, so a failing write throws
// before memory and database can differ.
void GymStore::writeLocalGym(const std::string& field, const Json& value) {
  const std::string id = requireGymId();
  db_.update<db::Gym>(db::Row{{field, value}, {"updatedAt", options_.nowMs()}, {"pendingSync", true}}, eq("id", id));
  auto s = sync();
  s->markPendingSync("gyms", id);
}

// No address clears the logo. Without a gym this does nothing.
void GymStore::setGymLogo(std::optional<std::string> url) {
  if (!gym_) return;
  const std::string id = requireGymId();
  // The address is copied into the JSON here; it is moved into `gym_` only further down, so the
  // two steps cannot be swapped.
  writeLocalGym("logoUrl", url ? Json(*url) : Json(nullptr));
  if (isActiveGym(id)) {
    gym_->logoUrl = std::move(url);
    publish();
  }
  sync()->requestBackgroundSync("[gymStore]");
}

// Checks the picked file by the type and size the page reports, and the drawn PNG by its actual
// bytes and dimensions, before anything is uploaded. The address is stored only after the upload
// succeeded.
asio::awaitable<void> GymStore::uploadGymLogo(std::string inputType, std::int64_t inputBytes, std::string png) {
  auto self = shared_from_this();
  const std::string id = requireGymId();
  if (!rules::pictureExtension(inputType))
    throw AppError(ErrorKind::InvalidValue, "not a PNG, JPEG or WebP picture", "gymSettings.logo.badFormat");
  auto tooLarge = [] { return AppError(ErrorKind::InvalidValue, "logo too large", "gymSettings.logo.tooLarge"); };
  // A negative count, such as the -1 the command passes when the page sends none, is refused as
  // too large; the cast below therefore only sees values from 0 up.
  if (inputBytes < 0 || static_cast<std::uint64_t>(inputBytes) > rules::LOGO_INPUT_MAX_BYTES) throw tooLarge();
  auto size = rules::pngSize(png);
  if (!size) throw AppError(ErrorKind::InvalidValue, "the drawn logo is not a PNG", "gymSettings.logo.badFormat");
  if (png.size() > rules::LOGO_MAX_BYTES || size->width > rules::LOGO_MAX_SIDE || size->height > rules::LOGO_MAX_SIDE)
    throw tooLarge();
  const std::string path = id + "/logo.png";
  std::string bucket = rules::kLogoBucket;
  std::string type = "image/png";
  co_await client().upload(bucket, path, std::move(png), type, true);
  std::string url = client().publicUrl(bucket, path);
  // The path is the same for each upload of a gym, so a time stamp makes the address differ and a
  // cached older picture is not shown. An address without a query gets "?v=...", one that already
  // has a query gets "&v=...".
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "v=" + std::to_string(options_.nowMs());
  // The gym may have changed while the file travelled: the new one keeps its logo.
  if (isActiveGym(id)) setGymLogo(url);
}

asio::awaitable<void> GymStore::removeGymLogo() {
  auto self = shared_from_this();
  const std::string id = requireGymId();
  std::string bucket = rules::kLogoBucket;
  std::vector<std::string> paths{id + "/logo.png"};
  // The file goes first: if its removal throws, the stored address stays and the call can be
  // repeated.
  co_await client().removeObjects(bucket, paths);
  if (isActiveGym(id)) setGymLogo(std::nullopt);
}

void GymStore::setGymTimezone(const std::string& zone) {
  if (!gym_) return;
  if (!rules::isValidTimeZone(zone))
    throw AppError(ErrorKind::InvalidValue, "Invalid time zone: " + zone, {}, "timezone");
  // An unset zone differs from any text, so the first choice is written; choosing the held zone
  // again causes neither a write nor a sync.
  if (gym_->timezone == zone) return;
  const std::string id = requireGymId();
  writeLocalGym("timezone", zone);
  if (isActiveGym(id)) {
    gym_->timezone = zone;
    publish();
  }
  sync()->requestBackgroundSync("[gymStore]");
}

// Takes the same path as the time zone. The code is checked before it is compared, so an invalid
// one throws even if it equals the held value.
void GymStore::setGymCurrency(const std::string& code) {
  if (!gym_) return;
  if (!rules::isCurrencyCode(code))
    throw AppError(ErrorKind::InvalidValue, "Invalid currency code: " + code, {}, "currency");
  if (gym_->currency == code) return;
  const std::string id = requireGymId();
  writeLocalGym("currency", code);
  if (isActiveGym(id)) {
    gym_->currency = code;
    publish();
  }
  sync()->requestBackgroundSync("[gymStore]");
}

// Asks the backend first and mirrors the answer locally, the reverse of the time zone and currency
// setters; nothing changes here unless the backend returns the row.
asio::awaitable<void> GymStore::setPractitionersCanCollectPayments(bool flag) {
  auto self = shared_from_this();
  if (!gym_) co_return;
  const bool current = gym_->practitionersCanCollectPayments.value_or(false);
  if (current == flag) co_return;
  const std::string id = requireGymId();
  auto query =
      client().from("gyms").update(Json{{"practitioners_can_collect_payments", flag}}).eq("id", id).select("*");
  Json rows = co_await query.execute();
  // No row back: the row rules kept the gym as it was.
  if (!rows.is_array() || rows.empty()) throw AppError(ErrorKind::Refusal, "the setting could not be changed");
  // What the backend stored is what the switch shows.
  const Json stored = rows[0].value("practitioners_can_collect_payments", Json(nullptr));
  if (!stored.is_boolean()) throw AppError(ErrorKind::BadData, "the gym row came back without the setting");
  flag = stored.get<bool>();
  if (isActiveGym(id)) {
    gym_->practitionersCanCollectPayments = flag;
    publish();
  }
  try {
    // Stamped as synced and not flagged as pending, because the value came from the backend and
    // needs no push.
    db_.update<db::Gym>(db::Row{{"practitionersCanCollectPayments", flag}, {"syncedAt", options_.nowMs()}},
                        eq("id", id));
  } catch (const std::exception& e) {
    // Only logged: the backend has already stored the setting, and throwing would report a saved
    // change as failed.
    spdlog::error("[gymStore] setting saved, but the local mirror write failed: {}", e.what());
  }
}

// Takes over currency and time zone from the local database when they were changed outside this
// store. Errors are logged, and the held values then stay.
void GymStore::refreshGymCurrency() {
  if (!gym_ || !gym_->id) return;
  const std::string id = *gym_->id;
  try {
    db::FindOptions find;
    find.where = eq("id", id);
    // Only these two columns are read, so no other field of `stored` may be relied on.
    find.columns = {"currency", "timezone"};
    const auto stored = db_.findFirst<db::Gym>(find);
    if (!stored || !isActiveGym(id)) return;
    bool changed = false;
    // The currency and the time zone another screen or the pull wrote to the mirror.
    auto follow = [&](std::optional<std::string>& held, const std::optional<std::string>& value) {
      // A missing value does not erase a held one: "EUR" held and "USD" stored gives "USD", while
      // "EUR" held and nothing stored keeps "EUR".
      if (value && held != value) {
        held = value;
        changed = true;
      }
    };
    follow(gym_->currency, stored->currency);
    follow(gym_->timezone, stored->timezone);
    if (changed) publish();
  } catch (const std::exception& e) {
    spdlog::warn("[gymStore] could not refresh the gym currency from the mirror: {}", e.what());
  }
}

// ---- commands ----

void exposeGymStore(bridge::Router& router, asio::any_io_executor executor, std::shared_ptr<GymStore> store,
                    std::function<std::optional<std::string>()> signedInProfileId) {
  // The handlers that capture `store` share its ownership, so it lives at least as long as they
  // do.
  bridge::StoreCommands commands(router, std::move(executor), "gymStore");
  // The signed-in user's profile id, never one the page sends.
  auto profileId = [store, signedInProfileId] {
    // An empty id counts as signed out; the profile the store last followed is the fallback before
    // the call is refused.
    if (auto id = signedInProfileId ? signedInProfileId() : std::nullopt; id && !id->empty()) return *id;
    if (!store->profileId().empty()) return store->profileId();
    throw AppError(ErrorKind::NotAuthenticated, "not signed in");
  };
  // Answers the state as it stands after the load, which may be that of a newer load if this one
  // was overtaken.
  commands.onAsync("loadMyGym", [store, profileId](bridge::Args) -> asio::awaitable<Json> {
    co_await store->loadMyGym(profileId());
    co_return store->snapshot();
  });
  commands.onAsync("acceptPendingInvite", [store, profileId](bridge::Args) -> asio::awaitable<Json> {
    co_await store->acceptPendingInvite(profileId());
    co_return store->snapshot();
  });
  commands.onAsync("createGym", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_return co_await store->createGym(a.object("input"));
  });
  commands.onAsync("transferOwnership", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_await store->transferOwnership(a.textOr("newOwnerProfileId"));
    co_return nullptr;
  });
  commands.on("setGymLogo", [store](const bridge::Args& a) {
    store->setGymLogo(a.optionalText("url"));
    return Json(nullptr);
  });
  commands.onAsync("uploadGymLogo", [store](bridge::Args a) -> asio::awaitable<Json> {
    // The page draws the picked picture into a PNG and hands its bytes over as base64.
    auto png = rules::decodeBase64(a.textOr("png"));
    // The next statement dereferences `png`, so this call must not return.
    if (!png) bridge::Args::invalid("png", "not base64: ");
    co_await store->uploadGymLogo(a.textOr("contentType"), a.integerOr("inputBytes", -1), std::move(*png));
    co_return nullptr;
  });
  commands.onAsync("removeGymLogo", [store](bridge::Args) -> asio::awaitable<Json> {
    co_await store->removeGymLogo();
    co_return nullptr;
  });
  commands.on("logoSize", [](const bridge::Args& a) {
    auto size = rules::fitWithin(static_cast<int>(a.integerOr("width", 0)), static_cast<int>(a.integerOr("height", 0)));
    return Json{{"width", size.width}, {"height", size.height}};
  });
  commands.on("setGymTimezone", [store](const bridge::Args& a) {
    store->setGymTimezone(a.textOr("zone"));
    return Json(nullptr);
  });
  commands.on("setGymCurrency", [store](const bridge::Args& a) {
    store->setGymCurrency(a.textOr("code"));
    return Json(nullptr);
  });
  commands.onAsync("setPractitionersCanCollectPayments", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_await store->setPractitionersCanCollectPayments(a.flagOr("flag", false));
    co_return nullptr;
  });
  commands.on("refreshGymCurrency", [store](const bridge::Args&) {
    store->refreshGymCurrency();
    return Json(nullptr);
  });
  // Needs no store, like `logoSize` and `gymFormCurrencies`, so it works before there is a gym.
  commands.on("checkGymForm", [](const bridge::Args& a) {
    return checkGymForm(a.textOr("name"), a.textOr("slug"), a.flagOr("slugEdited", false));
  });
  commands.on("gymFormCurrencies", [](const bridge::Args& a) {
    std::vector<std::string> locales;
    // Anything but a list counts as no locales, and entries that are not text are skipped.
    if (const Json list = a.value("locales"); list.is_array())
      for (const auto& l : list)
        if (l.is_string()) locales.push_back(l.get<std::string>());
    return gymFormCurrencies(locales, a.textOr("language", "en"));
  });
  commands.on("clearGymContext", [store](const bridge::Args&) {
    store->clearGymContext();
    return Json(nullptr);
  });
}

}  // namespace gym::stores
