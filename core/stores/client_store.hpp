#pragma once
// The member store `clientStore`: the active gym's roster (memberships of role
// "client" with the member's profile, dues plan and payment status), answers to
// membership requests, shared invite codes, dues plans and dues payments.
//
// Dues payments are decided by the backend but taken offline: the payment is
// queued as a named procedure call keyed by a new id, and its expected effect is
// mirrored locally at once (an income transaction under that id, the plan's
// paid-through one period on). If the call is given up, rollbackDuesRpc removes
// the transaction and the next pull restores the plan.
//
// Page commands ("plugin:clientStore|<op>"): setFilter {search?, status?},
// loadClients {gymId}, approveClient / rejectClient {gymId, membershipId},
// generateInviteCode {gymId, daysValid, maxUses}, saveDuesPlan {gymId,
// profileId, values: {amount, currency, period, cycleStart}, firstPayment?:
// {categoryId}}, setDuesPaused {gymId, profileId, paused}, removeDuesPlan
// {gymId, profileId}, registerDuesPayment {gymId, profileId, payment:
// {categoryId, amount, transactionDate}} -> {amountLabel, transactionDate},
// memberDetail {gymId, profileId}, reset. Amounts may come as typed text (read with parseAmount). The signed-in
// user records payments.
// State: "store://clientStore" {rowsVersion, loading, loaded, error, filter,
// visibleIndex, statusCounts, statusOptions, viewState, today, deviceToday,
// defaultCurrency}; the rows go in a state of their own, "store://clientRows"
// {version, clients}, published only when they change (a filter change sends
// the small state alone). The store keeps the rows as records (RosterRow) and
// writes that state's JSON text itself. `visibleIndex` lists the positions in
// `clients` of the rows the roster shows, in the order shown, for the rows
// whose `version` is the state's `rowsVersion`. Each row carries the texts the
// roster shows in the interface language (displayName, joinedLabel, owedLabel,
// duesForm);
// `deviceToday` is the device's day (the dues dialogs' first date) and
// `defaultCurrency` the gym's currency, "USD" when it has none (a new plan's).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "db/query.hpp"
#include "db/records.hpp"
#include "rules/clock.hpp"
#include "rules/dues.hpp"
#include "rules/money.hpp"
#include "stores/finance_store.hpp"

namespace boost::asio {
class io_context;
}
namespace gym::sync {
struct QueuedRpc;
struct RollbackOps;
}  // namespace gym::sync

namespace gym::stores {

inline constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kInviteCodeLength = 6;

// Six characters of the invite alphabet from the cryptographic random source.
std::string newInviteCode();

// ---- roster rules ----
struct RosterFilter {
  std::string search;
  std::string status = "all";
};
// A row's name and e-mail as a search compares them (case-folded).
struct RosterSearchKey {
  std::string name;
  std::string email;
};
// The payment dialog's texts of a member with a plan (see duesForm()).
struct DuesFormTexts {
  std::string amountInput;
  std::string amountFieldLabel;
  std::string periodStart;
  std::string periodStartLabel;
};
// One roster row: the member's local records and the texts the roster shows in
// the interface language of the load.
struct RosterRow {
  db::GymMembership membership;
  db::Profile profile;
  std::optional<db::GymMemberBilling> billing;  // the newest plan, if any
  std::string paymentStatus;
  std::string displayName;
  std::string joinedLabel;                // empty without a join time
  std::optional<std::string> owedLabel;   // overdue rows that owe something
  std::optional<DuesFormTexts> duesForm;  // members with a plan
  std::string action;                     // rowAction()
  RosterSearchKey searchKey;
};
// 0 pending, 1 overdue, 2 dueToday, 3 anything else.
int rosterRank(std::string_view status);
bool matchesSearch(const RosterRow& row, std::string_view search);
// The shown rows: search and status filter, then a stable sort by rank.
std::vector<const RosterRow*> visibleClients(const std::vector<RosterRow>& clients, const RosterFilter& filter);
// {all, <status>: n} over the rows that match the search alone.
Json statusCounts(const std::vector<RosterRow>& clients, std::string_view search);
// "registerPayment", "answerRequest" or "" for a row's status.
std::string rowAction(std::string_view paymentStatus, bool hasPlan);
// The status filter's options in order, "all" first: [{value, labelKey, count}].
Json statusOptions(const Json& counts);
// The member's full name, else the e-mail (`profile` is a profile record).
std::string displayName(const Json& profile);
std::string displayName(const db::Profile& profile);

// The page's records of a roster row's parts, as the member detail sends them.
Json membershipRecord(const db::GymMembership& membership);
Json profileRecord(const db::Profile& profile);
// The rows state {version, clients} as JSON text: each row {membership,
// profile, billing, paymentStatus, owedLabel, action, displayName, joinedAtMs,
// joinedLabel, duesForm}, strings escaped as the JSON serialiser escapes them
// (invalid UTF-8 replaced by U+FFFD).
std::string rosterRowsText(std::uint64_t version, const std::vector<RosterRow>& rows);
// One row as the page receives it (for the few readers that want JSON).
Json rosterRowJson(const RosterRow& row);

// The invite dialog's fields, typed text or numbers: days valid (above 0) and
// max uses (blank for unlimited, else above 0). The expiry is that many days
// after `nowMs`.
struct InviteLimits {
  std::int64_t expiresAtMs = 0;
  std::optional<std::int64_t> maxUses;
};
InviteLimits inviteCodeLimits(const Json& daysValid, const Json& maxUses, std::int64_t nowMs);

// ---- dues plan and payment inputs ----
struct DuesPlanValues {
  double amount = 0;
  std::string currency;
  std::string period;
  std::string cycleStart;
};
struct FirstPayment {
  std::string categoryId;
  std::string recordedBy;
};
struct PaymentInput {
  std::string categoryId;
  double amount = 0;
  std::string transactionDate;
};
// Read and checked input from the page; an InputError names the field.
DuesPlanValues duesPlanValuesFromJson(const Json& values);
PaymentInput paymentInputFromJson(const Json& payment);

// What the payment dialog of a member with a plan shows: {amountInput (the
// fee as plain text), amountFieldLabel ("Amount (EUR)"), periodStart (the day
// the payment settles: the next due date, else the cycle start) and
// periodStartLabel (that day in the locale)}. `language` is the interface's.
Json duesForm(const rules::DuesPlan& plan, const rules::DuesState& state, const std::string& language);
// A registered amount for the page: the money text in the language's locale,
// else the amount, one blank and the currency code.
std::string paidAmountLabel(double amount, const std::string& currency, const std::string& language);

// The dues card of the member detail: {feeLine, stateLine, tone ("danger",
// "warning" or ""), paused, canRegister, daysToNextDue (null unless up to date)}.
// `today` is the gym's day; money is in the plan's currency.
Json duesCard(const rules::DuesPlan& plan, const rules::DuesState& state, const std::string& today,
              const std::string& language);

// The plan record (times as ISO-8601 text) of a local dues plan.
Json duesPlanRecord(const db::GymMemberBilling& plan);
rules::DuesPlan duesPlanFromRecord(const Json& record);

// What the store needs from the backend for the operations that go to it directly.
struct ClientBackend {
  std::function<boost::asio::awaitable<Json>(const std::string& fn, const Json& args)> rpc;
  // The signed-in user as the backend confirms it; none when signed out.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> getUserId;
};

// The dead-call rollback of the dues procedures (a no-op for other calls).
void rollbackDuesRpc(const sync::QueuedRpc& call, std::exception_ptr error, const sync::RollbackOps& ops);

class ClientStore {
 public:
  // Given a state to keep (moved in).
  using Publish = std::function<void(Json snapshot)>;
  // Given a state already written as JSON text (moved in).
  using PublishText = std::function<void(std::string text)>;
  using DatabaseFn = std::function<db::Database&()>;

  // `publish` takes the small state, `publishRows` the rows state.
  ClientStore(StoreContext context, ClientBackend backend, Publish publish = {}, PublishText publishRows = {});
  ~ClientStore();
  ClientStore(const ClientStore&) = delete;
  ClientStore& operator=(const ClientStore&) = delete;

  Json snapshot() const;
  std::string rowsText() const;  // the rows state {version, clients} as JSON text
  void relabel();                // the roster read again, its texts in the current language
  const std::vector<RosterRow>& clients() const { return clients_; }
  const RosterFilter& filter() const { return filter_; }
  // The rows the roster shows, in order (pointers into clients()).
  std::vector<const RosterRow*> visibleRows() const;

  void setFilter(const Json& partial);
  void loadClients(const std::string& gymId);
  // After a sync cycle: reloads the roster last loaded when the cycle changed
  // one of the tables it shows (a failed reload is only logged).
  void refreshAfterSync(const std::set<std::string>& tables);
  boost::asio::awaitable<void> approveClient(std::string gymId, std::string membershipId);
  boost::asio::awaitable<void> rejectClient(std::string gymId, std::string membershipId);
  boost::asio::awaitable<Json> generateInviteCode(std::string gymId, std::int64_t expiresAtMs,
                                                  std::optional<std::int64_t> maxUses);

  // Answers "none", "queued" or "failed" (the first payment).
  std::string saveDuesPlan(const std::string& gymId, const std::string& profileId, const DuesPlanValues& values,
                           const std::optional<FirstPayment>& firstPayment);
  void setDuesPaused(const std::string& gymId, const std::string& profileId, bool paused);
  void removeDuesPlan(const std::string& gymId, const std::string& profileId);
  // Answers what the page tells of the payment: {amountLabel, transactionDate}.
  Json registerDuesPayment(const std::string& gymId, const std::string& recordedBy, const std::string& profileId,
                           const PaymentInput& payment);
  // One member of the gym for the detail screen, read from the local database:
  // {found, client: {profile, membership, billing, paymentStatus, displayName},
  // memberSince, dues (duesCard, null without a plan), activeRoutine (name or
  // null), today}. Not found when the member holds no client membership here.
  Json memberDetail(const std::string& gymId, const std::string& profileId);
  std::string queueFirstDuesPayment(const std::string& gymId, const std::string& profileId, const std::string& planId,
                                    const DuesPlanValues& values, const FirstPayment& firstPayment,
                                    const std::optional<std::string>& previousPaidThrough);

  void reset();

 private:
  std::int64_t now() const { return context_.clock.nowMs(); }
  std::optional<db::GymMemberBilling> activePlan(const std::string& gymId, const std::string& profileId);
  void refuseWhileFirstPaymentSending(const std::string& planId);
  void insertDuesTransaction(const std::string& id, const std::string& gymId, const std::string& categoryId,
                             double amount, const std::string& currency, const std::string& profileId,
                             const std::string& recordedBy, const std::string& transactionDate);
  void setPaidThrough(const std::string& planId, const std::string& paidThrough);
  std::string gymToday(const std::string& gymId);
  std::string language() const;
  boost::asio::awaitable<void> answer(const char* fn, std::string gymId, std::string membershipId);
  void backgroundSync();
  void publish() const;
  // The rows were read again: both states go out, the rows' only when they
  // differ from the rows sent last (a reload after a cycle or from another
  // screen mostly finds the same rows, a few megabytes for a large gym).
  void rowsChanged();

  StoreContext context_;
  db::LocalDb db_;
  SyncPort& sync_;
  ClientBackend backend_;
  Publish publish_;
  PublishText publishRows_;
  std::vector<RosterRow> clients_;
  std::uint64_t rowsVersion_ = 0;
  std::string rowsSent_;  // the rows state last sent
  bool loading_ = false;
  bool loaded_ = false;
  std::optional<std::string> error_;
  RosterFilter filter_;
  std::string today_;
  std::string defaultCurrency_{rules::kDefaultCurrency};
  // The gym whose roster is on screen (the last one loaded); empty after reset.
  std::string loadedGym_;
  std::function<void()> unfollowTables_;
};

// Exposes the page commands. `currentUserId` answers the signed-in user (none
// when signed out); `clock` dates invite codes.
void exposeClientStore(bridge::Router& router, boost::asio::any_io_executor executor,
                       std::shared_ptr<ClientStore> store, std::function<std::optional<std::string>()> currentUserId,
                       const rules::Clock& clock);

}  // namespace gym::stores
