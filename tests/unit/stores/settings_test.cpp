// The settings page's account and gym operations: the profile form (the
// e-mail goes to the account, never into the profile row), avatar and logo
// checks before any upload, the password change proved on a separate client,
// account deletion's refusals, and the practitioners switch that shows what
// the backend stored.
#include <gmock/gmock.h>

#include "i18n/error_mapper.hpp"
#include "rules/images.hpp"
#include "stores/settings_rules.hpp"
#include "unit/stores/accounts_support.hpp"

namespace gym::stores::test {
namespace {

const std::string kGym = "22222222-0000-4000-8000-000000000002";

// A PNG header declaring width x height, padded to `size` bytes.
std::string pngOf(int width, int height, std::size_t size = 64) {
  // The length is passed explicitly because the literal contains zero bytes, at which the plain
  // constructor would stop. The 16 bytes are the 8 of the PNG signature, 4 of the chunk length and
  // 4 of the chunk name IHDR; the width must follow directly.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores its integers with the highest byte first, so a width of 513 becomes 00 00 02 01.
  for (int v : {width, height})
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<char>((v >> shift) & 0xff));
  // Only ever pads: signature, chunk start and both sides take 24 bytes, and a smaller size leaves
  // those 24 in place rather than cutting the header short.
  b.resize(std::max(size, b.size()), '\0');
  return b;
}

// Compares names without regard to case, as HTTP does, so a test does not depend on how the client
// spells them. A missing header and an empty one both give an empty string.
std::string header(const HttpRequest& r, const std::string& name) {
  auto lower = [](std::string t) {
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const auto& [k, v] : r.headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

// Signs a user in against a scripted backend and hands each test a gym store and an account store
// with an empty request log. Tests call the stores, then read the recorded requests to see what
// was sent, or that nothing was.
class SettingsTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // The order of the branches decides what a test can script. The profile read and the account
    // routes are answered before extra is asked, so a test cannot replace them there; the PATCH
    // and storage answers come after it, so an extra that is set must answer those itself.
    http->handler = [this](const HttpRequest& r) -> HttpResponse {
      if (r.url.find("/rest/v1/profiles") != std::string::npos && r.method == "GET")
        return reply(200, Json::array({{{"id", kUserA},
                                        {"email", "a@example.test"},
                                        {"full_name", "Ana"},
                                        {"phone", nullptr},
                                        {"avatar_url", nullptr}}}));
      // Serves both the sign-in in SetUp and the proof of the current password in changePassword;
      // any password but "right-password" gets the 400.
      if (r.url.find("grant_type=password") != std::string::npos) {
        auto body = Json::parse(r.body);
        if (body.value("password", "") != "right-password")
          return reply(400, {{"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}});
        return reply(200, sessionFor(kUserA, "a@example.test"));
      }
      if (r.url.find("/auth/v1/user") != std::string::npos)
        return reply(200, {{"id", kUserA}, {"email", "a@example.test"}});
      if (r.url.find("/auth/v1/logout") != std::string::npos) return reply(204, nullptr);
      if (extra) return extra(r);
      if (r.method == "PATCH") return reply(204, nullptr);
      if (r.url.find("/storage/v1/") != std::string::npos) return reply(200, {{"Key", "ok"}});
      return reply(404, {{"message", "not scripted"}});
    };
    // The stores are made after the handler is in place, since initialize and signIn already talk
    // to the backend. The log is cleared last, after settle, so that the counts in the tests start
    // at zero without the sign-in traffic.
    gym = makeGym();
    auth = makeAuth();
    runAwait(io, auth->initialize());
    runAwait(io, auth->signIn("a@example.test", "right-password"));
    settle();
    http->requests.clear();
  }

  // Runs `op` and answers the user's text of its failure (empty when it succeeded).
  template <class Awaitable>
  std::string failureOf(Awaitable op, std::string* field = nullptr) {
    // Only AppError is turned into text; another exception type leaves the helper and fails the
    // test. The field is written only on a failure, so after a success the caller's string still
    // holds what it held before.
    try {
      runAwait(io, std::move(op));
    } catch (const AppError& e) {
      if (field) *field = e.field();
      return i18n::toUserMessage(i18n, e);
    }
    return {};
  }
  std::string text(const char* key) { return i18n.t(key); }

  // Answers the requests that the account routes leave over. While it is empty, PATCH and storage
  // requests succeed by default.
  std::function<HttpResponse(const HttpRequest&)> extra;
  std::shared_ptr<GymStore> gym;
  std::shared_ptr<AuthStore> auth;
};

// The account request and the row write are separate: a changed address goes out as a PUT to the
// account, the name and phone as a PATCH to the profile row. The address is given with blanks
// around it to show that it is trimmed before sending.
TEST_F(SettingsTest, ProfileFormSendsANewEmailToTheAccountOnlyAndSavesABlankPhoneAsNull) {
  auto answer = runAwait(io,
                         auth->saveProfile({{"fullName", "Ana B"}, {"email", " new@example.test "}, {"phone", "  "}}));
  EXPECT_TRUE(answer["emailChanged"].get<bool>());
  ASSERT_EQ(http->count("PUT", "/auth/v1/user"), 1u);
  ASSERT_EQ(http->count("PATCH", "/rest/v1/profiles"), 1u);
  for (const auto& r : http->requests) {
    if (r.method == "PUT") {
      EXPECT_EQ(Json::parse(r.body)["email"], "new@example.test");
      EXPECT_FALSE(Json::parse(r.body).contains("password"));
    }
    // Compares the whole body, so an e-mail slipping into the profile row would fail here, as
    // would a blank phone sent as an empty string instead of null.
    if (r.method == "PATCH") EXPECT_EQ(Json::parse(r.body), (Json{{"full_name", "Ana B"}, {"phone", nullptr}}));
  }

  // The same address again: the account is not asked, the phone is trimmed.
  http->requests.clear();
  answer = runAwait(io, auth->saveProfile({{"fullName", "Ana"}, {"email", "a@example.test"}, {"phone", " +39 06 1 "}}));
  EXPECT_FALSE(answer["emailChanged"].get<bool>());
  EXPECT_EQ(http->count("PUT", "/auth/v1/user"), 0u);
  // No account request was made this time, so the first recorded request is already the row write.
  EXPECT_EQ(Json::parse(http->requests.front().body), (Json{{"full_name", "Ana"}, {"phone", "+39 06 1"}}));
}

// The size limit is inclusive: exactly AVATAR_MAX_BYTES is uploaded and one byte more is refused.
// The object's extension follows the declared type, with image/jpeg becoming .jpg.
TEST_F(SettingsTest, AvatarIsCheckedBeforeAnyUploadThenStoredUnderTheUsersOwnFolder) {
  struct Case {
    const char* type;
    std::size_t bytes;
    const char* message;  // empty: uploaded
    const char* object;
  } cases[] = {
      {"image/gif", 10, "settings.avatarBadFormat", ""},
      {"image/svg+xml", 10, "settings.avatarBadFormat", ""},
      {"image/png", rules::AVATAR_MAX_BYTES + 1, "settings.avatarTooLarge", ""},
      {"image/png", rules::AVATAR_MAX_BYTES, "", "/avatar.png"},
      {"image/jpeg", 10, "", "/avatar.jpg"},
      {"image/webp", 10, "", "/avatar.webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.bytes));
    http->requests.clear();
    // The body is nothing but the letter x, and the accepted cases still upload, so the declared
    // type and the length decide here, not the content.
    const std::string shown = failureOf(auth->uploadAvatar(c.type, std::string(c.bytes, 'x')));
    if (*c.message) {
      EXPECT_EQ(shown, text(c.message));
      EXPECT_TRUE(http->requests.empty()) << "nothing is sent";
      continue;
    }
    ASSERT_EQ(shown, "");
    ASSERT_EQ(http->count("POST", "/storage/v1/object/avatars/" + kUserA + c.object), 1u);
    EXPECT_EQ(header(http->requests.front(), "x-upsert"), "true");
    EXPECT_EQ(header(http->requests.front(), "Content-Type"), c.type);
    // The upload must come first and the profile row second, so the row never points to a picture
    // that was not stored. The v parameter changes the address when a picture is replaced under
    // the same object name, which keeps a cached copy from being shown.
    const Json patch = Json::parse(http->requests.at(1).body);
    EXPECT_EQ(patch["avatar_url"], "http://backend.test/storage/v1/object/public/avatars/" + kUserA + c.object +
                                       "?v=" + std::to_string(1700000000000));
  }

  http->requests.clear();
  runAwait(io, auth->removeAvatar());
  // One request names all three possible objects. Uploads of different types land under different
  // names, as the loop above has just done, so deleting only the latest would leave the others
  // behind.
  ASSERT_EQ(http->count("DELETE", "/storage/v1/object/avatars"), 1u);
  EXPECT_EQ(Json::parse(http->requests.front().body)["prefixes"],
            (Json{kUserA + "/avatar.png", kUserA + "/avatar.jpg", kUserA + "/avatar.webp"}));
  EXPECT_EQ(Json::parse(http->requests.at(1).body), (Json{{"avatar_url", nullptr}}));
}

// The form is checked first and costs no request; then the current password is proved by a
// password sign-in, and only after that is the new one sent. The stored session is compared before
// and after, because that sign-in also yields a session, which must not replace the user's own.
TEST_F(SettingsTest, PasswordChangeChecksTheFormThenProvesTheCurrentPasswordWithoutTouchingTheSession) {
  struct Case {
    const char* current;
    const char* next;
    const char* confirm;
    const char* message;
    const char* field;
  } refusals[] = {
      {"right-password", "7-chars", "7-chars", "settings.passwordTooShort", "newPassword"},
      {"right-password", "long-enough", "long-enougH", "settings.passwordMismatch", "confirmPassword"},
  };
  // Both rows give the right current password, so the refusal can only come from the new one:
  // "7-chars" has seven characters, and the second pair differs only in the case of its last
  // letter.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.message);
    std::string field;
    EXPECT_EQ(failureOf(auth->changePassword(c.current, c.next, c.confirm), &field), text(c.message));
    EXPECT_EQ(field, c.field);
    EXPECT_TRUE(http->requests.empty()) << "no backend call";
  }

  // Taken before the first attempt that reaches the backend, so the comparison at the end covers
  // the failed proof as well as the successful change.
  const auto stored = storage->load(backend::defaultStorageKey("http://backend.test"));
  EXPECT_EQ(failureOf(auth->changePassword("wrong-password", "long-enough", "long-enough")), text("errors.generic"));
  EXPECT_EQ(http->count("PUT", "/auth/v1/user"), 0u) << "a wrong current password changes nothing";

  EXPECT_EQ(failureOf(auth->changePassword("right-password", "long-enough", "long-enough")), "");
  ASSERT_EQ(http->count("PUT", "/auth/v1/user"), 1u);
  for (const auto& r : http->requests)
    if (r.method == "PUT") EXPECT_EQ(Json::parse(r.body)["password"], "long-enough");
  EXPECT_EQ(storage->load(backend::defaultStorageKey("http://backend.test")), stored) << "the session is untouched";
  EXPECT_TRUE(auth->isAuthenticated());
}

// A refusal must leave the user signed in, whichever side it came from; the sign-out follows only
// after the backend has confirmed the deletion.
TEST_F(SettingsTest, AccountDeletionIsRefusedOfflineAndForASoleOwnerAndSignsOutOnlyWhenDone) {
  Json answer;
  // Captures the answer by reference, so giving it a new value before a call changes what the next
  // request receives without installing the handler again.
  extra = [&answer](const HttpRequest& r) -> HttpResponse {
    if (r.url.find("/rpc/delete_account") != std::string::npos) return reply(answer["status"], answer["body"]);
    return reply(404, {{"message", "not scripted"}});
  };
  // The offline row is scripted with a 200, so a request sent by mistake would succeed and show
  // up. The typed " delete " gets as far as the backend, which shows that the confirm word is
  // trimmed and compared without regard to case. Two different backend errors, the raised
  // sole_gym_owner and the foreign key violation 23503, end in the same text.
  struct Case {
    const char* what;
    bool online;
    const char* typed;
    Json status, body;
    const char* message;
  } cases[] = {
      {"offline", false, "DELETE", 200, nullptr, "settings.deleteAccountNeedsConnection"},
      {"sole owner",
       true,
       " delete ",
       400,
       {{"code", "P0001"}, {"message", "sole_gym_owner: transfer or close the gym before deleting the account"}},
       "settings.deleteAccountOwnsGym"},
      {"owner rows still referenced",
       true,
       "DELETE",
       409,
       {{"code", "23503"}, {"message", "fk"}},
       "settings.deleteAccountOwnsGym"},
      {"anything else", true, "DELETE", 500, {{"code", "XX000"}, {"message", "boom"}}, "errors.generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sync->online = c.online;
    answer = {{"status", c.status}, {"body", c.body}};
    http->requests.clear();
    EXPECT_EQ(failureOf(auth->deleteAccount(c.typed)), text(c.message));
    EXPECT_EQ(http->count("POST", "/rpc/delete_account"), c.online ? 1u : 0u);
    EXPECT_TRUE(auth->isAuthenticated());
  }
  sync->online = true;
  EXPECT_THROW(runAwait(io, auth->deleteAccount("DELET")), AppError);
  // The log was last cleared before the final case of the loop, which sent one request, so a count
  // still at one means the wrong word added none.
  EXPECT_EQ(http->count("POST", "/rpc/delete_account"), 1u) << "the wrong word sends nothing";

  // A 204 is the success; the sign-out that follows is visible both in the store and as one logout
  // request.
  answer = {{"status", 204}, {"body", nullptr}};
  runAwait(io, auth->deleteAccount("delete"));
  EXPECT_FALSE(auth->isAuthenticated());
  EXPECT_EQ(http->count("POST", "/auth/v1/logout"), 1u);
}

// What each settings form shows for a failure: the operation's own refusal
// text (under its field where it names one), anything else the generic text,
// even a short plain message from the backend.
TEST_F(SettingsTest, FailuresShowTheOperationsOwnTextOrTheGenericOne) {
  // Storage and row writes fail with a short readable message. The table below expects the generic
  // text for them, so the backend's words must not reach the user.
  extra = [](const HttpRequest& r) -> HttpResponse {
    if (r.url.find("/storage/v1/") != std::string::npos || r.method == "PATCH")
      return reply(503, {{"message", "bucket offline"}});
    return reply(404, {{"message", "not scripted"}});
  };
  // Takes a callable that makes the operation, not the operation itself, so nothing is started
  // while the table is built; each one begins inside the loop, after the log has been cleared.
  const auto run = [this](auto op) { return [this, op] { runAwait(io, op()); }; };
  const auto profile = [this](std::string email) {
    return [this, email] { runAwait(io, auth->saveProfile({{"fullName", "Ana"}, {"email", email}, {"phone", ""}})); };
  };
  // The last member tells the two kinds of refusal apart: false means the form stopped the
  // operation before any request, true means that at least one request went out before it failed.
  // A blank e-mail is no form error, so that row fails at the backend, while "ana@example" is
  // refused under its field.
  struct Case {
    const char* what;
    std::function<void()> op;
    const char* key;
    const char* field;
    bool sends;
  } cases[] = {
      {"a new address that is none", profile("ana@example"), "auth.emailInvalid", "email", false},
      {"the profile row refused", profile(""), "errors.generic", "", true},
      {"the avatar upload refused", run([this] { return auth->uploadAvatar("image/png", "x"); }), "errors.generic", "",
       true},
      {"the avatar removal refused", run([this] { return auth->removeAvatar(); }), "errors.generic", "", true},
      {"a picture too large",
       run([this] { return auth->uploadAvatar("image/png", std::string(rules::AVATAR_MAX_BYTES + 1, 'x')); }),
       "settings.avatarTooLarge", "", false},
      {"a new password too short", run([this] { return auth->changePassword("right-password", "short", "short"); }),
       "settings.passwordTooShort", "newPassword", false},
      {"a wrong current password", run([this] { return auth->changePassword("wrong", "long-enough", "long-enough"); }),
       "errors.generic", "currentPassword", true},
      {"a wrong confirm word", run([this] { return auth->deleteAccount("DELET"); }), "errors.generic", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    http->requests.clear();
    // Fresh for each case, so an operation that unexpectedly succeeds leaves both empty and fails
    // the comparison with the expected text instead of repeating the previous one.
    std::string shown, field;
    try {
      c.op();
    } catch (const AppError& e) {
      field = e.field();
      shown = i18n::toUserMessage(i18n, e);
    }
    EXPECT_EQ(shown, text(c.key));
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(!http->requests.empty(), c.sends);
  }
}

// Adds a gym owned by the signed-in user to the local database and loads it into the store. The
// rows must exist before loadMyGym runs, and the tests dereference the loaded gym freely.
class GymSettingsTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    db().execute("INSERT INTO gyms (id, name, currency, created_at, updated_at) VALUES (?, 'Mine', 'EUR', 0, 0)",
                 {kGym});
    db().execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at)"
        " VALUES ('m1', ?, ?, 'owner', 'active', 1, 0, 0)",
        {kGym, kUserA});
    runAwait(io, gym->loadMyGym(kUserA));
    // A fatal failure in SetUp keeps the test body from running, which protects the unchecked
    // dereferences there.
    ASSERT_TRUE(gym->gym().has_value());
    http->requests.clear();
  }
};

// Two things are checked apart: the file the user picked, by type and size, and the PNG drawn from
// it, by its header, sides and size. The picked file may have 10485760 bytes but not one more, the
// PNG is refused at 1048577 bytes, and a side may be 512 but not 513.
TEST_F(GymSettingsTest, LogoIsCheckedBeforeAnyUploadAndAlwaysStoredAsTheGymsPng) {
  struct Case {
    const char* what;
    const char* type;
    std::int64_t inputBytes;
    std::string png;
    const char* message;  // empty: uploaded
  } cases[] = {
      {"a GIF picked", "image/gif", 100, pngOf(10, 10), "gymSettings.logo.badFormat"},
      {"a picked file over 10 MiB", "image/jpeg", 10485761, pngOf(10, 10), "gymSettings.logo.tooLarge"},
      {"drawn bytes that are no PNG", "image/png", 100, "GIF89a", "gymSettings.logo.badFormat"},
      {"a side over 512", "image/png", 100, pngOf(513, 10), "gymSettings.logo.tooLarge"},
      {"a PNG over 1 MiB", "image/webp", 100, pngOf(512, 512, 1048577), "gymSettings.logo.tooLarge"},
      {"a 512 x 171 PNG", "image/jpeg", 10485760, pngOf(512, 171), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http->requests.clear();
    // An accepted logo gives an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(failureOf(gym->uploadGymLogo(c.type, c.inputBytes, c.png)), *c.message ? text(c.message) : "");
    if (*c.message) {
      EXPECT_TRUE(http->requests.empty()) << "nothing is sent";
      continue;
    }
    // The accepted case was picked as a JPEG, yet the object is named logo.png and sent as
    // image/png: the type of the picked file is only a check and does not reach the storage.
    ASSERT_EQ(http->count("POST", "/storage/v1/object/gym-logos/" + kGym + "/logo.png"), 1u);
    EXPECT_EQ(header(http->requests.front(), "Content-Type"), "image/png");
    EXPECT_EQ(gym->gym()->logoUrl,
              "http://backend.test/storage/v1/object/public/gym-logos/" + kGym + "/logo.png?v=1700000000000");
  }
  // The new address is also written to the local row, which is marked as waiting to be synced.
  EXPECT_EQ(db().select("SELECT pending_sync FROM gyms WHERE id = ?", {kGym})[0]["pending_sync"], 1);

  runAwait(io, gym->removeGymLogo());
  EXPECT_EQ(http->count("DELETE", "/storage/v1/object/gym-logos"), 1u);
  EXPECT_FALSE(gym->gym()->logoUrl.has_value());
}

// The other tests expect a fixed version number in the address. Here no clock is set in the
// options, so exact values are impossible and the test compares with a time taken just before the
// upload.
TEST_F(GymSettingsTest, AStoreGivenNoClockStampsTheLogoWithTheSystemClock) {
  // Built as the application builds it: no clock of its own.
  GymStoreOptions o;
  o.executor = io.get_executor();
  // The client and the database are passed as functions that look them up on demand, while sync
  // and i18n are plain pointers into the fixture, which outlives this local store.
  o.client = [this] { return client; };
  o.database = [this]() -> db::Database& { return db(); };
  o.sync = sync.get();
  o.i18n = &i18n;
  auto store = GymStore::create(std::move(o));
  runAwait(io, store->loadMyGym(kUserA));
  // Must be read before the upload: the stamps can then be equal or later but not earlier, so the
  // comparisons do not depend on how fast the test runs.
  const std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();

  runAwait(io, store->uploadGymLogo("image/png", 100, pngOf(10, 10)));

  const std::string url = store->gym()->logoUrl.value_or("");
  const auto version = url.find("?v=");
  ASSERT_NE(version, std::string::npos) << url;
  // Skips the three characters of "?v=" so that only the number is parsed.
  EXPECT_GE(std::stoll(url.substr(version + 3)), before) << url;
  const auto row = db().select("SELECT updated_at, pending_sync FROM gyms WHERE id = ?", {kGym});
  // The address carries milliseconds while the row is compared in seconds, hence the division:
  // 1700000000123 becomes 1700000000.
  EXPECT_GE(row[0]["updated_at"].get<std::int64_t>(), before / 1000);
  EXPECT_EQ(row[0]["pending_sync"], 1);
}

// The failure comes first, while the value is still unset, so an update made before the backend
// answered would show as true. After the success the value must be found in the store and in the
// local row alike.
TEST_F(GymSettingsTest, PractitionersSwitchShowsWhatTheBackendStoredAndKeepsTheSavedValueOnFailure) {
  Json answer;
  extra = [&answer](const HttpRequest& r) -> HttpResponse {
    if (r.method == "PATCH" && r.url.find("/rest/v1/gyms") != std::string::npos)
      return reply(answer["status"], answer["body"]);
    return reply(404, {{"message", "not scripted"}});
  };
  answer = {{"status", 500}, {"body", {{"code", "XX000"}, {"message", "down"}}}};
  EXPECT_THROW(runAwait(io, gym->setPractitionersCanCollectPayments(true)), std::exception);
  EXPECT_EQ(gym->gym()->practitionersCanCollectPayments.value_or(false), false);

  answer = {{"status", 200},
            {"body", Json::array({{{"id", kGym}, {"name", "Mine"}, {"practitioners_can_collect_payments", true}}})}};
  runAwait(io, gym->setPractitionersCanCollectPayments(true));
  EXPECT_EQ(gym->gym()->practitionersCanCollectPayments.value_or(false), true);
  // %2A is the encoded asterisk: the update asks for the whole row back, and that returned row is
  // what the store can then show.
  for (const auto& r : http->requests)
    if (r.method == "PATCH") EXPECT_NE(r.url.find("select=%2A"), std::string::npos) << r.url;
  EXPECT_EQ(db().select("SELECT practitioners_can_collect_payments AS f FROM gyms")[0]["f"], 1);
}

// The backend's refusal is translated into a text of its own and tied to the field of the new
// owner. Being offline is not the fault of that choice, so it has its own text and no field.
TEST_F(GymSettingsTest, TransferFailuresShowTheSettingsTexts) {
  extra = [](const HttpRequest& r) -> HttpResponse {
    if (r.url.find("/rpc/transfer_gym_ownership") != std::string::npos)
      return reply(400,
                   {{"code", "P0001"},
                    {"message", "new owner must be an active admin or trainer of the gym before ownership transfer"}});
    return reply(404, {{"message", "not scripted"}});
  };
  std::string field;
  EXPECT_EQ(failureOf(gym->transferOwnership(kUserB), &field), text("settings.transferOwnershipIneligible"));
  EXPECT_EQ(field, "newOwnerProfileId") << "shown under the choice of the new owner";

  sync->online = false;
  // Cleared because failureOf writes the field only on a failure; otherwise the name from the
  // first call could be mistaken for the result of the second.
  field.clear();
  EXPECT_EQ(failureOf(gym->transferOwnership(kUserB), &field), text("settings.transferOwnershipOffline"));
  EXPECT_EQ(field, "");
  sync->online = true;
}

TEST(SettingsRules, TransferOptionsAndConfirmTexts) {
  // "me" is left out as the profile passed in, Pia by her role and Wes because his membership is
  // pending. The profile "a" has only blanks for a name, so its label falls back to the e-mail
  // address.
  const Json staff = Json::array({
      {{"profile", {{"id", "me"}, {"fullName", "Me"}}}, {"memberships", {{{"role", "owner"}, {"status", "active"}}}}},
      {{"profile", {{"id", "a"}, {"fullName", "  "}, {"email", "a@x.test"}}},
       {"memberships", {{{"role", "admin"}, {"status", "active"}}}}},
      {{"profile", {{"id", "t"}, {"fullName", "Tom"}}}, {"memberships", {{{"role", "trainer"}, {"status", "active"}}}}},
      {{"profile", {{"id", "p"}, {"fullName", "Pia"}}},
       {"memberships", {{{"role", "practitioner"}, {"status", "active"}}}}},
      {{"profile", {{"id", "w"}, {"fullName", "Wes"}}}, {"memberships", {{{"role", "admin"}, {"status", "pending"}}}}},
  });
  EXPECT_EQ(transferOptions(staff, "me"),
            (Json{{{"id", "a"}, {"label", "a@x.test"}}, {{"id", "t"}, {"label", "Tom"}}}));
  // The gym name is trimmed but must match in upper and lower case. Two empty strings do not
  // match, so an empty box cannot confirm anything for a gym without a name.
  EXPECT_TRUE(matchesGymName("  North Gym ", "North Gym"));
  EXPECT_FALSE(matchesGymName("north gym", "North Gym"));
  EXPECT_FALSE(matchesGymName("", ""));
  // The confirm word is more lenient about case than the gym name, but the whole word must match:
  // "ELIMINAR" begins with it and is still refused.
  EXPECT_TRUE(matchesConfirmWord(" elimina ", "ELIMINA"));
  EXPECT_FALSE(matchesConfirmWord("ELIMINAR", "ELIMINA"));

  // The empty time zone is replaced by a default, and the list offered must contain that default
  // so the form can show it as selected.
  const Json view = gymSettingsView("EUR", "", "en");
  EXPECT_EQ(view["currencyLabel"], "EUR · Euro");
  EXPECT_EQ(view["timezone"], "America/Argentina/Buenos_Aires");
  EXPECT_THAT(view["timeZones"].get<std::vector<std::string>>(), ::testing::Contains("America/Argentina/Buenos_Aires"));
}

}  // namespace
}  // namespace gym::stores::test
