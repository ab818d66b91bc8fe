#include "sync/pull.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "rules/dates.hpp"
#include "rules/routines.hpp"
#include "sync/backend.hpp"
#include "sync/local_store.hpp"
#include "sync/service.hpp"
#include "sync/signal.hpp"
#include "sync/tables.hpp"

namespace gym::sync {

namespace asio = boost::asio;
using backend::Query;
using nlohmann::json;

namespace {

const std::vector<std::string> kStaffRoles = {"owner", "admin", "practitioner"};
const char* const kRoutineTreeSelect = "*, routine_days(*, exercises(*, exercise_sets(*)))";

// The common form "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" or the same with a
// space, read without the C library; none for anything else.
std::optional<std::int64_t> secondsFromPlainIso(const std::string& text, std::size_t& after) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (text.size() < at + n) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (!digits(0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' || !digits(8, 2, d))
    return std::nullopt;
  after = 10;
  if (text.size() > 10) {
    if ((text[10] != 'T' && text[10] != ' ') || !digits(11, 2, h) || text.size() < 19 || text[13] != ':' ||
        !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, s))
      return std::nullopt;
    after = 19;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 28 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return rules::daysFromCivil(rules::CivilDate{y, mo, d}) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

std::optional<std::int64_t> secondsFromIso(const std::string& text) {
  std::size_t after = 0;
  if (auto plain = secondsFromPlainIso(text, after)) {
    // Fractions of a second and an offset may follow.
    std::size_t at = after;
    if (at < text.size() && text[at] == '.')
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9';) ++at;
    if (at == text.size() || (text[at] == 'Z' && at + 1 == text.size())) return plain;
    // "+HH", "+HH:MM" or "+HHMM" to the end.
    const std::size_t rest = text.size() - at - 1;
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (after == 19 && (text[at] == '+' || text[at] == '-') && (rest == 2 || rest == 4 || rest == 5) && digit(at + 1) &&
        digit(at + 2)) {
      const int oh = (text[at + 1] - '0') * 10 + (text[at + 2] - '0');
      int om = 0;
      bool ok = true;
      if (rest == 5) {
        ok = text[at + 3] == ':' && digit(at + 4) && digit(at + 5);
        if (ok) om = (text[at + 4] - '0') * 10 + (text[at + 5] - '0');
      } else if (rest == 4) {
        ok = digit(at + 3) && digit(at + 4);
        if (ok) om = (text[at + 3] - '0') * 10 + (text[at + 4] - '0');
      }
      const int sign = text[at] == '-' ? -1 : 1;
      if (ok) return *plain - sign * (oh * 3600 + om * 60);
    }
  }
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) < 3) {
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) < 6) return std::nullopt;
  }
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm));
  // Offset: "Z", "+HH:MM", "+HHMM" or "+HH" after the time.
  auto t = text.find_first_of("T ", 10);
  if (t != std::string::npos) {
    auto off = text.find_first_of("+-Z", t);
    if (off != std::string::npos && text[off] != 'Z') {
      int oh = 0, om = 0;
      std::string rest = text.substr(off + 1);
      if (rest.size() >= 2) oh = std::stoi(rest.substr(0, 2));
      auto colon = rest.find(':');
      if (colon != std::string::npos && rest.size() >= colon + 3)
        om = std::stoi(rest.substr(colon + 1, 2));
      else if (rest.size() >= 4)
        om = std::stoi(rest.substr(2, 2));
      const int sign = text[off] == '-' ? -1 : 1;
      secs -= sign * (oh * 3600 + om * 60);
    }
  }
  return secs;
}

namespace {

struct ColumnInfo {
  std::string type;  // upper-case declared type
  bool notNull = false;
  bool integer = false;  // an INTEGER affinity: ISO times are stored as Unix seconds
  bool real = false;     // declared REAL
};
using Columns = std::map<std::string, ColumnInfo>;

// What writeRow needs of a table for every row, looked up once.
struct TableColumns {
  Columns byName;
  // The NOT NULL timestamps a row must carry, and the pending flag; null
  // when the table has no such column.
  std::vector<const std::string*> requiredTimes;
  const std::string* pendingSync = nullptr;
};

// The id of a row as it stands in the row; empty when it has none.
std::string_view idViewOf(const json& row) {
  if (!row.is_object()) return {};
  const auto id = row.find("id");
  return id != row.end() && id->is_string() ? std::string_view(id->get_ref<const std::string&>()) : std::string_view();
}

std::string rowIdOf(const json& row) { return std::string(idViewOf(row)); }

enum class Guard { None, Pending, PendingOrDeleted };

// The columns a pulled row updates where the mirror has the row already.
const std::vector<std::string> kMembershipUpdate = {"role", "status", "expires_at", "updated_at"};
const std::vector<std::string> kTemplateUpdate = {"name",         "description",   "day_of_week",     "start_time",
                                                  "duration_min", "instructor_id", "instructor_name", "location",
                                                  "max_capacity", "is_active",     "class_type",      "updated_at"};
const std::vector<std::string> kInstanceUpdate = {"name",         "date",          "start_time",
                                                  "duration_min", "instructor_id", "instructor_name",
                                                  "location",     "max_capacity",  "status",
                                                  "notes",        "updated_at"};
const std::vector<std::string> kBookingUpdate = {"status", "cancelled_at", "updated_at"};
const std::vector<std::string> kBillingUpdate = {"amount",       "currency", "period",    "cycle_start",
                                                 "paid_through", "status",   "updated_at"};
const std::vector<std::string> kRoutineUpdate = {"name",      "is_active",        "is_template", "created_as_gym_admin",
                                                 "client_id", "progression_type", "updated_at"};
const std::vector<std::string> kDayUpdate = {"day_name", "weekday", "order", "updated_at"};
const std::vector<std::string> kExerciseUpdate = {"name",         "youtube_url", "sets",  "reps",  "weight",
                                                  "rest_seconds", "target_rpe",  "notes", "order", "updated_at"};
const std::vector<std::string> kCategoryUpdate = {"name", "type", "is_default", "sort_order", "archived"};
const std::vector<std::string> kInviteCodeUpdate = {"current_uses"};

// One paged read, described as data (built into a query for each page).
struct PageRequest {
  std::string table;
  std::string select = "*";
  std::vector<std::pair<std::string, json>> eq;
  std::string inColumn;
  std::vector<std::string> inValues;
  std::string gteColumn;
  json gteValue;
  std::vector<std::string> order = {"id"};
  // A slice of a read by key: ids from `idFrom` (inclusive) to `idBefore`
  // (exclusive); either end open when empty.
  std::string idFrom;
  std::string idBefore;
  // Rows held back to be written with the next pages (see kPullWriteRows);
  // a read whose rows carry whole trees is written page by page.
  std::size_t holdRows = kPullWriteRows;
};

Query buildQuery(const std::shared_ptr<backend::BackendClient>& client, const PageRequest& r) {
  Query q = client->from(r.table);
  q.select(r.select);
  for (const auto& [column, value] : r.eq) q.eq(column, value);
  if (!r.inColumn.empty()) q.in(r.inColumn, r.inValues);
  if (!r.gteColumn.empty()) q.gte(r.gteColumn, r.gteValue);
  if (!r.idBefore.empty()) q.lt("id", r.idBefore);
  for (const auto& column : r.order) q.order(column);
  return q;
}

// The 128 bits of a UUID in its usual lower-case text form, in two halves;
// none for any other id.
using UuidBits = std::pair<std::uint64_t, std::uint64_t>;
std::optional<UuidBits> uuidBits(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  std::uint64_t half[2] = {0, 0};
  int digits = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    const bool digit = c >= '0' && c <= '9', hex = c >= 'a' && c <= 'f';
    if (!digit && !hex) return std::nullopt;
    auto& h = half[digits++ / 16];
    h = h << 4 | static_cast<std::uint64_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return UuidBits{half[0], half[1]};
}

// The leading 48 bits of such a UUID.
std::optional<std::uint64_t> uuidPrefix(const std::string& id) {
  if (auto bits = uuidBits(id)) return bits->first >> 16;
  return std::nullopt;
}

std::string uuidAt(std::uint64_t prefix) {
  const std::string hex = fmt::format("{:012x}", prefix);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-0000-0000-000000000000";
}

// Rows a slice is cut for: a page's worth with room for the spread of
// random ids, so that most slices are read in one request.
inline constexpr double kSliceRows = 0.75 * static_cast<double>(kPullPageSize);
inline constexpr std::uint64_t kMaxSlices = 256;

// The rest of a read by key whose first full page ended at `lastId`, cut
// into slices of about one page each that can be read side by side, in the
// order of their ids. Only for random UUIDs, whose spread lets the first
// page tell how many rows follow; none when there is nothing to gain.
std::vector<PageRequest> slicesAfter(const PageRequest& request, const std::string& lastId) {
  constexpr std::uint64_t kSpace = std::uint64_t{1} << 48;
  const auto at = uuidPrefix(lastId);
  if (!at || *at == 0 || *at >= kSpace - 1) return {};
  const double rest = static_cast<double>(kPullPageSize) * static_cast<double>(kSpace - *at) / static_cast<double>(*at);
  const auto count = std::min<std::uint64_t>(kMaxSlices, static_cast<std::uint64_t>(rest / kSliceRows) + 1);
  if (count < 2) return {};
  std::vector<PageRequest> slices;
  const std::uint64_t step = (kSpace - *at) / count;
  for (std::uint64_t i = 1; i < count; ++i) {
    PageRequest slice = request;
    slice.idFrom = uuidAt(*at + i * step);
    slices.push_back(std::move(slice));
  }
  for (std::size_t i = 0; i + 1 < slices.size(); ++i) slices[i].idBefore = slices[i + 1].idFrom;
  slices.back().idBefore = request.idBefore;
  return slices;
}

// A read by key cut up front into `count` slices of the id space (of random
// UUIDs: about as many rows each), read side by side. Any other ids are
// still read once each: the slices cover every text.
std::vector<PageRequest> slicesOf(const PageRequest& request, std::uint64_t count) {
  constexpr std::uint64_t kSpace = std::uint64_t{1} << 48;
  std::vector<PageRequest> slices;
  for (std::uint64_t i = 0; i < count; ++i) {
    PageRequest slice = request;
    if (i > 0) slice.idFrom = uuidAt(i * (kSpace / count));
    if (i + 1 < count) slice.idBefore = uuidAt((i + 1) * (kSpace / count));
    slices.push_back(std::move(slice));
  }
  return slices;
}

PageRequest byGym(const std::string& gymId, const std::string& table, const std::string& select = "*") {
  PageRequest r;
  r.table = table;
  r.select = select;
  r.eq = {{"gym_id", gymId}};
  return r;
}

// The ids of the rows read, with the answers of a set of their texts. Ids in
// the usual lower-case UUID form (nearly all of them) are kept as numbers in
// a list sorted when first searched, without an allocation or a hash per
// row; any other text as it is.
class IdSet {
 public:
  void insert(std::string_view id) {
    if (auto bits = uuidBits(id)) {
      uuids_.push_back(*bits);
      sorted_ = false;
    } else {
      others_.emplace(id);
    }
  }
  bool count(std::string_view id) const {
    if (auto bits = uuidBits(id)) {
      if (!sorted_) {
        std::sort(uuids_.begin(), uuids_.end());
        uuids_.erase(std::unique(uuids_.begin(), uuids_.end()), uuids_.end());
        sorted_ = true;
      }
      return std::binary_search(uuids_.begin(), uuids_.end(), *bits);
    }
    return others_.find(id) != others_.end();
  }
  bool empty() const { return uuids_.empty() && others_.empty(); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  mutable std::vector<UuidBits> uuids_;
  mutable bool sorted_ = true;
  std::unordered_set<std::string, TextHash, std::equal_to<>> others_;
};

IdSet idsOf(const json& rows) {
  IdSet out;
  for (const auto& r : rows)
    if (auto id = idViewOf(r); !id.empty()) out.insert(id);
  return out;
}

// One page read started ahead, while the page before it is written.
struct PageFetch {
  explicit PageFetch(asio::any_io_executor ex) : done(std::move(ex)) {}
  Signal done;
  json page;
  std::exception_ptr error;
};

// The thread that turns the pull's answers into JSON while the loop writes
// the pages before them. Held by every read under way, so that it outlives
// reads left running by a pull that ended early; let go on the loop.
using Parser = std::shared_ptr<asio::thread_pool>;

asio::awaitable<json> readPage(Query query, Parser parser) { co_return co_await query.execute(parser->get_executor()); }

std::shared_ptr<PageFetch> startFetch(const asio::any_io_executor& ex, const Query& query, const Parser& parser) {
  auto fetch = std::make_shared<PageFetch>(ex);
  // The coroutine holds its own copy of the query; the answer lands in the
  // shared record even when nobody waits for it any more.
  asio::co_spawn(ex, readPage(query, parser), [fetch](std::exception_ptr error, json page) {
    fetch->error = error;
    fetch->page = std::move(page);
    fetch->done.set();
  });
  return fetch;
}

asio::awaitable<json> finishFetch(std::shared_ptr<PageFetch> fetch) {
  co_await fetch->done.wait();
  if (fetch->error) std::rethrow_exception(fetch->error);
  co_return std::move(fetch->page);
}

// How many rows read may wait to be written, shared by feeds that are read
// one after the other and written in the same order.
struct FeedBudget {
  explicit FeedBudget(asio::any_io_executor executor) : ex(std::move(executor)), room(std::make_shared<Signal>(ex)) {}
  asio::any_io_executor ex;
  std::size_t rows = 0;
  std::shared_ptr<Signal> room;  // set, and replaced, when a page is taken
  void madeRoom() { std::exchange(room, std::make_shared<Signal>(ex))->set(); }
};

// The pages of one list of requests, read in order ahead of their writes
// (see Puller::readFeed) and taken in the same order (Puller::writeFeed).
struct Feed {
  Feed(asio::any_io_executor executor, std::shared_ptr<FeedBudget> shared)
      : ex(std::move(executor)), budget(std::move(shared)), arrived(std::make_shared<Signal>(ex)) {}
  asio::any_io_executor ex;
  std::shared_ptr<FeedBudget> budget;
  struct Page {
    json rows;
    std::size_t holdRows;  // of its request
  };
  std::deque<Page> pages;    // read and not taken yet
  bool finished = false;     // no page follows
  bool complete = false;     // because every page was read
  bool dropped = false;      // nobody takes its pages any more: read no more
  std::exception_ptr error;  // why the read ended early
  // Sees each page's rows as they are read, in order, before they are written.
  std::function<void(const json& rows)> observe;
  std::shared_ptr<Signal> arrived;  // set, and replaced, at each change
  void changed() { std::exchange(arrived, std::make_shared<Signal>(ex))->set(); }
  asio::awaitable<void> waitChange() {
    auto signal = arrived;
    co_await signal->wait();
  }
};
using FeedPtr = std::shared_ptr<Feed>;

class Puller : public std::enable_shared_from_this<Puller> {
 public:
  Puller(std::shared_ptr<SyncService> service, std::shared_ptr<backend::BackendClient> client)
      : service_(std::move(service)),
        client_(std::move(client)),
        local_(service_->local()),
        generation_(service_->pullGeneration()),
        parser_(std::make_shared<asio::thread_pool>(1)) {}

  asio::awaitable<void> pullAll(std::string userId);

 private:
  struct GymFeeds;

  bool current() const { return service_->pullCurrent(generation_); }
  std::int64_t nowMs() const { return local_.nowMs(); }
  db::Database& db() { return local_.database(); }

  const Columns& columns(const std::string& table) { return tableColumns(table).byName; }
  const TableColumns& tableColumns(const std::string& table);
  TableColumns readColumns(const std::string& table);
  // Starts the first page of each request, to be taken up by the read that
  // asks for the same page later.
  void prefetchFirstPages(const asio::any_io_executor& ex, const std::vector<PageRequest>& requests);
  // The first page of `query`: the one prefetched when there is one.
  std::shared_ptr<PageFetch> startFirstPage(const asio::any_io_executor& ex, const Query& query);
  Query firstPageQuery(const PageRequest& request) const;
  // Reads every page of each request in turn (ordered, 1,000 rows a page)
  // to the end, handing each page's rows to `onRows` as it arrives while the
  // next page is read already. Throws when a read fails: pages handed over
  // before stay handed over. False when the pull was stopped part-way.
  asio::awaitable<bool> forEachPage(std::vector<PageRequest> requests, std::function<void(json& rows)> onRows);
  // The reading half of forEachPage: reads every page of the requests in
  // turn into `feed`, while fewer than kPullBufferRows rows of its budget
  // wait to be written. Never throws: a failed read ends the feed with its
  // error.
  asio::awaitable<void> readFeed(std::vector<PageRequest> requests, FeedPtr feed);
  // A feed whose pages are read from now on, by a reader of its own, within
  // a budget of its own.
  FeedPtr startFeed(const asio::any_io_executor& ex, std::vector<PageRequest> requests);
  // The writing half: hands each page of `feed` to `onRows` (in the batches
  // of PageRequest::holdRows) as forEachPage does. The feed is dropped
  // (see dropFeed) when this returns or throws.
  asio::awaitable<bool> writeFeed(FeedPtr feed, std::function<void(json& rows)> onRows);
  // Nobody will take the rest of `feed`: its pages are let go and its reader stops.
  static void dropFeed(Feed& feed);
  // Reads the tables of one gym, in the order writeGym writes them: `run` 0
  // the members, 1 the classes, 2 the routines, 3 the ledger (see GymFeeds).
  static asio::awaitable<void> readGym(std::shared_ptr<Puller> self, std::string gymId, std::shared_ptr<GymFeeds> feeds,
                                       int run);
  // Every row of a query, read as above.
  asio::awaitable<json> fetchAllPages(PageRequest request);
  // Reads a gym's table page by page, writing each page in one batch (each
  // row through `writeOne`) as it arrives. The ids of the rows read, or none
  // when a read failed (logged) or the pull was stopped: then nothing may be
  // pruned.
  // `beforePage`, when given, runs just before each page is written (with
  // nothing awaited in between) and may hold that page back (false).
  asio::awaitable<std::optional<IdSet>> pullPages(PageRequest request, std::string failLog,
                                                  std::function<void(const json& row)> writeOne,
                                                  std::function<bool(const json& rows)> beforePage = {});
  // As pullPages, with the pages of a feed started before.
  asio::awaitable<std::optional<IdSet>> pullFeed(FeedPtr feed, std::string failLog,
                                                 std::function<void(const json& row)> writeOne,
                                                 std::function<bool(const json& rows)> beforePage = {});
  asio::awaitable<std::optional<json>> fetchLogged(PageRequest request, std::string failLog);
  asio::awaitable<std::optional<json>> fetchGymTable(std::string table, std::string gymId);
  asio::awaitable<void> pullCatalogue(std::string table, std::string gymId, bool softDelete, bool pruneAllowed);
  asio::awaitable<void> pullPatients(std::string gymId);
  asio::awaitable<std::vector<std::string>> pullAppointments(std::string gymId);
  asio::awaitable<void> pullAttendees(std::string gymId, std::vector<std::string> appointmentIds);
  asio::awaitable<void> pullPacks(std::string gymId);
  asio::awaitable<void> pullNotes(std::string gymId, bool pruneAllowed,
                                  std::shared_ptr<std::vector<std::string>> authors);
  asio::awaitable<void> pullConsents(std::string gymId, bool pruneAllowed,
                                     std::shared_ptr<std::vector<std::string>> authors);
  bool callsClear() { return current() && local_.isServicesRpcQueueConfirmedEmpty(); }
  // The value as the mirror stores it in `column` (none when the table has
  // no such column): the row's own value, or a converted one in rowScratch_.
  const json* stored(const ColumnInfo* column, const json& value);
  // One guarded upsert: inserts a missing row, updates `updateCols` only
  // where the guard lets it; the test and the write are one statement.
  void writeRow(const std::string& table, const json& remote, const std::vector<std::string>& updateCols, Guard guard,
                const json& insertExtra = json::object(), bool hasPendingColumn = true);
  std::string upsertSql(const std::string& table, const std::vector<std::string>& names,
                        const std::vector<std::string>& updateCols, Guard guard);
  bool localBlocked(const std::string& table, const std::string& id, bool softDelete);
  template <class Write>
  void guardedWrite(const char* label, const Write& write) {
    try {
      write();
    } catch (const std::exception& e) {
      spdlog::error("[gym-sync] upsert {} failed: {}", label, e.what());
    }
  }
  void batch(const std::function<void()>& fn) { local_.inBatch(fn); }
  std::vector<std::string> allColumnsExcept(const std::string& table, const std::set<std::string>& excluded);
  void pruneVanished(const std::string& label, const std::string& table, const std::string& gymId,
                     const IdSet& serverIds, bool pruneAllowed, bool softDelete);

  // The ledger and the dues plans, pruned only while no call is queued.
  void pruneLedger(const std::string& table, const std::string& gymId, const IdSet& serverIds, bool pruneAllowed);

  void writeProfile(const json& row);
  void writeGym(const json& row);
  asio::awaitable<void> pullGym(std::string userId, std::string gymId, bool pruneAllowed);
  // Writes one run of a gym's core tables (see readGym) as its pages arrive:
  // 0 the members, 1 the classes, 2 the routines, 3 the ledger.
  static asio::awaitable<void> writeGym(std::shared_ptr<Puller> self, std::string gymId,
                                        std::shared_ptr<GymFeeds> feeds, int run, bool pruneAllowed);
  asio::awaitable<void> writeMembers(std::string gymId, std::shared_ptr<GymFeeds> feeds, bool pruneAllowed);
  asio::awaitable<void> writeClasses(std::string gymId, std::shared_ptr<GymFeeds> feeds, bool pruneAllowed);
  asio::awaitable<void> writeRoutines(std::string gymId, std::shared_ptr<GymFeeds> feeds, bool pruneAllowed);
  asio::awaitable<void> writeLedger(std::string gymId, std::shared_ptr<GymFeeds> feeds, bool pruneAllowed);
  void writeRoutineTree(const json& routine, bool pruneAllowed);
  void deleteDayTree(const std::string& dayId);
  // Reads what the routine trees of one page need from the mirror in a few
  // statements instead of several per routine, day and exercise.
  void readRoutinePage(const json& routines);
  bool routineNodeBlocked(const std::string& table, const std::string& id);
  std::vector<std::string> localChildren(const char* table, const char* parentColumn, const std::string& parentId);
  std::vector<rules::StoredExerciseSet> localSets(const std::string& exerciseId);
  asio::awaitable<void> pullServices(const std::string& gymId, bool pruneAllowed, const std::string& userId);
  asio::awaitable<void> fetchMissingProfiles(std::vector<std::string> ids, std::string failLog);

  std::shared_ptr<SyncService> service_;
  std::shared_ptr<backend::BackendClient> client_;
  SyncLocalStore& local_;
  std::uint64_t generation_;
  std::map<std::string, TableColumns> columns_;
  // The table of the last row written, whose columns the next row most
  // likely shares.
  std::string lastTable_;
  const TableColumns* lastColumns_ = nullptr;
  std::unordered_map<std::string, std::string> upserts_;  // statement text by row shape
  std::vector<const std::string*> rowNames_;              // the row being written (see writeRow)
  db::ValueRefs rowValues_;
  std::vector<json> rowScratch_;
  std::string rowShape_;
  struct Shape {
    Guard guard = Guard::None;
    std::vector<const std::string*> names;
    std::vector<std::string> updateCols;
    const std::string* sql = nullptr;  // in upserts_
  };
  std::unordered_map<const TableColumns*, Shape> lastShape_;      // by table
  std::map<std::string, std::shared_ptr<PageFetch>> prefetched_;  // first pages by URL
  Parser parser_;

  // The mirror's side of the routine trees of the page being written, read
  // before the page. Dropped (and read row by row again) once the page
  // deletes anything, since a delete may change what was read.
  struct RoutinePage {
    bool valid = false;
    std::set<std::string> blocked;                                       // "table|id" pending or deleted locally
    std::unordered_map<std::string, std::vector<std::string>> children;  // "table|parent id" -> live child ids
    std::unordered_map<std::string, std::vector<rules::StoredExerciseSet>> sets;  // by exercise id
  };
  RoutinePage routinePage_;
};

Query Puller::firstPageQuery(const PageRequest& request) const {
  // As readFeed asks for it.
  Query query = buildQuery(client_, request);
  if (!request.idFrom.empty() && request.order == std::vector<std::string>{"id"} && request.gteColumn.empty())
    query.gte("id", request.idFrom);
  query.range(0, kPullPageSize - 1);
  return query;
}

void Puller::prefetchFirstPages(const asio::any_io_executor& ex, const std::vector<PageRequest>& requests) {
  for (const auto& request : requests) {
    Query query = firstPageQuery(request);
    auto url = query.url();
    if (!prefetched_.count(url)) prefetched_.emplace(std::move(url), startFetch(ex, query, parser_));
  }
}

std::shared_ptr<PageFetch> Puller::startFirstPage(const asio::any_io_executor& ex, const Query& query) {
  auto it = prefetched_.find(query.url());
  if (it == prefetched_.end()) return startFetch(ex, query, parser_);
  auto fetch = std::move(it->second);
  prefetched_.erase(it);
  return fetch;
}

const TableColumns& Puller::tableColumns(const std::string& table) {
  if (lastColumns_ && table == lastTable_) return *lastColumns_;
  auto it = columns_.find(table);
  if (it == columns_.end()) it = columns_.emplace(table, readColumns(table)).first;
  lastTable_ = table;
  lastColumns_ = &it->second;
  return it->second;
}

TableColumns Puller::readColumns(const std::string& table) {
  TableColumns out;
  auto& cols = out.byName;
  for (const auto& r : db().select("SELECT name, type, \"notnull\" AS nn FROM pragma_table_info(?)", {table})) {
    ColumnInfo info;
    info.type = r.at("type").is_string() ? r.at("type").get<std::string>() : "";
    for (auto& c : info.type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    info.notNull = r.at("nn").is_number() && r.at("nn").get<int>() != 0;
    info.integer = info.type.find("INT") != std::string::npos;
    info.real = info.type == "REAL";
    cols[r.at("name").get<std::string>()] = info;
  }
  for (const char* ts : {"created_at", "updated_at"})
    if (auto c = cols.find(ts); c != cols.end() && c->second.notNull) out.requiredTimes.push_back(&c->first);
  if (auto c = cols.find("pending_sync"); c != cols.end()) out.pendingSync = &c->first;
  return out;
}

asio::awaitable<void> Puller::readFeed(std::vector<PageRequest> requests, FeedPtr feed) {
  const auto ex = co_await asio::this_coro::executor;
  // Reads ordered by id alone go by key (each page starts at the last id
  // read, which the page repeats), so that a page costs the same however
  // deep into the table it is; other orders go by offset.
  struct Cursor {
    std::size_t request = 0;
    long long from = 0;
    std::string lastId;
  };
  auto byKey = [&](const PageRequest& r) { return r.order == std::vector<std::string>{"id"} && r.gteColumn.empty(); };
  auto queryAt = [&](const Cursor& c) {
    const auto& request = requests[c.request];
    Query query = buildQuery(client_, request);
    if (byKey(request) && (!c.lastId.empty() || !request.idFrom.empty())) {
      query.gte("id", c.lastId.empty() ? request.idFrom : c.lastId);
      query.range(0, kPullPageSize - 1);
    } else {
      query.range(c.from, c.from + kPullPageSize - 1);
    }
    return query;
  };
  // The first pages of the next few requests are read while the current one
  // is: they depend on nothing before them. Pages are still put in the feed
  // in the requests' order.
  std::map<std::size_t, std::shared_ptr<PageFetch>> firstPages;
  auto readAhead = [&](std::size_t current) {
    for (std::size_t r = current + 1; r < requests.size() && r <= current + kPullReadsAhead; ++r)
      if (!firstPages.count(r)) firstPages[r] = startFirstPage(ex, queryAt(Cursor{r, 0, {}}));
  };
  auto firstPageOf = [&](std::size_t r) {
    auto it = firstPages.find(r);
    if (it == firstPages.end()) return startFirstPage(ex, queryAt(Cursor{r, 0, {}}));
    auto fetch = std::move(it->second);
    firstPages.erase(it);
    return fetch;
  };
  auto wanted = [&] { return current() && !feed->dropped; };
  auto& budget = *feed->budget;
  try {
    if (!requests.empty() && wanted()) {
      Cursor cursor;
      auto pending = startFirstPage(ex, queryAt(cursor));
      for (;;) {
        readAhead(cursor.request);
        const auto started = std::chrono::steady_clock::now();
        json page = co_await finishFetch(pending);
        if (!page.is_array()) throw SyncError("page without data");
        const PageRequest request = requests[cursor.request];  // a copy: slices may be added below
        const std::size_t skip = byKey(request) && !cursor.lastId.empty() && !page.empty() &&
                                         rowIdOf(page[0]) == cursor.lastId
                                     ? 1
                                     : 0;
        // Where the next read starts.
        Cursor next = cursor;
        bool more = true;
        if (static_cast<long long>(page.size()) < kPullPageSize) {
          next = Cursor{cursor.request + 1, 0, {}};
          more = next.request < requests.size();
        } else if (byKey(request)) {
          const std::string last = rowIdOf(page.back());
          if (last.empty() || last <= cursor.lastId)
            throw SyncError("paged read of " + request.table + " did not advance");
          next.lastId = last;
          // A long read by key goes on in slices read side by side (see
          // slicesAfter): the same rows in the same order, without waiting for
          // each page before asking for the next.
          if (cursor.lastId.empty() && request.idFrom.empty() && request.idBefore.empty()) {
            auto slices = slicesAfter(request, last);
            if (!slices.empty()) {
              const std::size_t added = slices.size();
              requests[cursor.request].idBefore = slices.front().idFrom;
              requests.insert(requests.begin() + static_cast<std::ptrdiff_t>(cursor.request + 1),
                              std::make_move_iterator(slices.begin()), std::make_move_iterator(slices.end()));
              std::map<std::size_t, std::shared_ptr<PageFetch>> shifted;
              for (auto& [r, fetch] : firstPages) shifted[r > cursor.request ? r + added : r] = std::move(fetch);
              firstPages = std::move(shifted);
            }
          }
        } else {
          next.from += kPullPageSize;
        }
        spdlog::debug(
            "[gym-sync] read {} rows of {} in {} ms", page.size() - skip, request.table,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        if (!wanted()) break;
        pending.reset();
        if (more)
          pending = next.request != cursor.request ? firstPageOf(next.request) : startFetch(ex, queryAt(next), parser_);
        if (skip) page.erase(page.begin());
        if (feed->observe) feed->observe(page);
        if (request.holdRows == 0 && page.size() > kPullTreesAtOnce) {
          // Rows that carry whole trees are written a few at a time, so that
          // the loop gets to the reads between them.
          for (std::size_t at = 0; at < page.size(); at += kPullTreesAtOnce) {
            json part = json::array();
            for (std::size_t i = at; i < std::min(page.size(), at + kPullTreesAtOnce); ++i)
              part.push_back(std::move(page[i]));
            budget.rows += part.size();
            feed->pages.push_back(Feed::Page{std::move(part), 0});
          }
        } else {
          budget.rows += page.size();
          feed->pages.push_back(Feed::Page{std::move(page), request.holdRows});
        }
        feed->changed();
        if (!more) {
          feed->complete = true;
          break;
        }
        // Reading waits while enough pages wait to be written.
        while (budget.rows >= kPullBufferRows && wanted()) {
          auto room = budget.room;
          co_await room->wait();
        }
        if (!wanted()) break;
        cursor = std::move(next);
      }
    }
  } catch (...) {
    feed->error = std::current_exception();
  }
  if (requests.empty()) feed->complete = true;
  feed->finished = true;
  feed->changed();
}

FeedPtr Puller::startFeed(const asio::any_io_executor& ex, std::vector<PageRequest> requests) {
  auto feed = std::make_shared<Feed>(ex, std::make_shared<FeedBudget>(ex));
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Puller> self, std::vector<PageRequest> requests, FeedPtr feed) -> asio::awaitable<void> {
        co_await self->readFeed(std::move(requests), std::move(feed));
      }(shared_from_this(), std::move(requests), feed),
      asio::detached);
  return feed;
}

void Puller::dropFeed(Feed& feed) {
  if (feed.dropped) return;
  feed.dropped = true;
  for (const auto& page : feed.pages) feed.budget->rows -= page.rows.size();
  feed.pages.clear();
  feed.budget->madeRoom();
}

asio::awaitable<bool> Puller::writeFeed(FeedPtr feed, std::function<void(json& rows)> onRows) {
  // Pages taken and not yet handed over, handed over together in one
  // transaction (see kPullWriteRows); freed off the loop afterwards.
  std::vector<json> held;
  std::size_t heldRows = 0;
  auto handOver = [&] {
    if (held.empty()) return;
    batch([&] {
      for (auto& rows : held) onRows(rows);
    });
    asio::post(*parser_, [done = std::move(held)] {});
    held.clear();
    heldRows = 0;
  };
  struct DropOnExit {
    Feed& feed;
    ~DropOnExit() { dropFeed(feed); }
  } dropOnExit{*feed};
  for (;;) {
    if (feed->pages.empty() && !feed->finished) {
      // Nothing more to take for now: what is held is written while the
      // rest is read, rather than the loop waiting with it.
      if (current()) handOver();
      while (feed->pages.empty() && !feed->finished) co_await feed->waitChange();
    }
    if (!current()) co_return false;
    if (feed->pages.empty()) {
      // What was read before a failure is written all the same.
      handOver();
      if (feed->error) std::rethrow_exception(feed->error);
      co_return feed->complete;
    }
    Feed::Page page = std::move(feed->pages.front());
    feed->pages.pop_front();
    feed->budget->rows -= page.rows.size();
    feed->budget->madeRoom();
    heldRows += page.rows.size();
    held.push_back(std::move(page.rows));
    if (heldRows >= page.holdRows) {
      handOver();
      // The reads waiting for the loop go out before the next write.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

asio::awaitable<bool> Puller::forEachPage(std::vector<PageRequest> requests, std::function<void(json& rows)> onRows) {
  auto feed = startFeed(co_await asio::this_coro::executor, std::move(requests));
  co_return co_await writeFeed(std::move(feed), std::move(onRows));
}

asio::awaitable<json> Puller::fetchAllPages(PageRequest request) {
  json all = json::array();
  std::vector<PageRequest> requests{std::move(request)};
  co_await forEachPage(std::move(requests), [&all](json& rows) {
    for (auto& r : rows) all.push_back(std::move(r));
  });
  co_return all;
}

asio::awaitable<std::optional<IdSet>> Puller::pullPages(PageRequest request, std::string failLog,
                                                        std::function<void(const json& row)> writeOne,
                                                        std::function<bool(const json& rows)> beforePage) {
  if (!current()) co_return std::nullopt;
  std::vector<PageRequest> requests{std::move(request)};
  auto feed = startFeed(co_await asio::this_coro::executor, std::move(requests));
  co_return co_await pullFeed(std::move(feed), std::move(failLog), std::move(writeOne), std::move(beforePage));
}

asio::awaitable<std::optional<IdSet>> Puller::pullFeed(FeedPtr feed, std::string failLog,
                                                       std::function<void(const json& row)> writeOne,
                                                       std::function<bool(const json& rows)> beforePage) {
  if (!current()) {
    dropFeed(*feed);
    co_return std::nullopt;
  }
  IdSet ids;
  try {
    const bool complete = co_await writeFeed(std::move(feed), [&](json& rows) {
      for (const auto& r : rows)
        if (auto id = idViewOf(r); !id.empty()) ids.insert(id);
      if (beforePage && !beforePage(rows)) return;
      batch([&] {
        for (const auto& r : rows) writeOne(r);
      });
    });
    if (!complete || !current()) co_return std::nullopt;
  } catch (const std::exception& e) {
    spdlog::error("{} {}", failLog, e.what());
    co_return std::nullopt;
  }
  co_return ids;
}

asio::awaitable<std::optional<json>> Puller::fetchLogged(PageRequest request, std::string failLog) {
  // A pull that was stopped reads nothing more: it could not write it anyway.
  if (!current()) co_return std::nullopt;
  try {
    json rows = co_await fetchAllPages(std::move(request));
    co_return rows;
  } catch (const std::exception& e) {
    spdlog::error("{} {}", failLog, e.what());
  }
  co_return std::nullopt;
}

const json* Puller::stored(const ColumnInfo* column, const json& value) {
  if (value.is_object() || value.is_array()) return &rowScratch_.emplace_back(value.dump());
  // Booleans are bound as 0 and 1 as they are.
  if (!value.is_string() || !column) return &value;
  const auto& text = value.get_ref<const std::string&>();
  if (column->integer) {
    if (auto secs = secondsFromIso(text)) return &rowScratch_.emplace_back(*secs);
    try {
      return &rowScratch_.emplace_back(std::stoll(text));
    } catch (...) {
      return &value;
    }
  }
  if (column->real) {
    try {
      return &rowScratch_.emplace_back(std::stod(text));
    } catch (...) {
      return &value;
    }
  }
  return &value;
}

void Puller::writeRow(const std::string& table, const json& remote, const std::vector<std::string>& updateCols,
                      Guard guard, const json& insertExtra, bool hasPendingColumn) {
  static const std::string kSyncedAt = "synced_at", kPendingSync = "pending_sync", kDeletedAt = "deleted_at";
  if (!remote.is_object() || !insertExtra.is_object()) throw SyncError("a row of " + table + " is not an object");
  const auto& tableInfo = tableColumns(table);
  const auto& cols = tableInfo.byName;
  // Kept between rows, so that a page's rows reuse the same buffers. Names
  // point into the table's column list; values into the row or, where the
  // mirror stores them otherwise, into the scratch list (reserved up front,
  // so that what is added never moves what was).
  auto& names = rowNames_;
  auto& values = rowValues_;
  auto& scratch = rowScratch_;
  names.clear();
  values.clear();
  scratch.clear();
  scratch.reserve(remote.size() + insertExtra.size() + 4);
  auto skipped = [&](const std::string& name) {
    return name == kSyncedAt || name == kPendingSync || name == kDeletedAt;
  };
  for (const auto& [name, v] : insertExtra.items()) {
    auto c = cols.find(name);
    if (c == cols.end() || skipped(name)) continue;
    names.push_back(&c->first);
    values.push_back(stored(&c->second, v));
  }
  const std::size_t extras = names.size();
  // The row's fields and the table's columns are both in name order: one
  // pass over the two finds the fields the mirror has.
  const auto& fields = remote.get_ref<const json::object_t&>();
  auto c = cols.begin();
  for (auto f = fields.begin(); f != fields.end() && c != cols.end();) {
    const int order = f->first.compare(c->first);
    if (order < 0) {
      ++f;
      continue;
    }
    if (order > 0) {
      ++c;
      continue;
    }
    bool taken = skipped(c->first);
    for (std::size_t i = 0; i < extras && !taken; ++i) taken = names[i] == &c->first;
    if (!taken) {
      names.push_back(&c->first);
      values.push_back(stored(&c->second, f->second));
    }
    ++f;
    ++c;
  }
  // Timestamps the mirror requires but the backend row lacks.
  const json* now = &scratch.emplace_back(nowMs() / 1000);
  for (const auto* ts : tableInfo.requiredTimes) {
    bool found = false;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == ts) {
        found = true;
        if (values[i]->is_null()) values[i] = now;
      }
    if (!found) {
      names.push_back(ts);
      values.push_back(now);
    }
  }
  names.push_back(&kSyncedAt);
  values.push_back(now);
  if (hasPendingColumn && tableInfo.pendingSync) {
    static const json kZero = 0;
    names.push_back(&kPendingSync);
    values.push_back(&kZero);
  }
  // Rows of one table mostly send the same columns: the statement's text is
  // built once for each such shape (and compiled once by the connection),
  // and the shape of the table's last row is tried first.
  auto& last = lastShape_[&tableInfo];
  if (!last.sql || last.guard != guard || last.names != names || last.updateCols != updateCols) {
    auto& shape = rowShape_;
    shape = table;
    shape += '|';
    shape += static_cast<char>('0' + static_cast<int>(guard));
    for (const auto* n : names) (shape += ',') += *n;
    shape += '|';
    for (const auto& u : updateCols) (shape += ',') += u;
    auto known = upserts_.find(shape);
    if (known == upserts_.end()) {
      std::vector<std::string> columnNames;
      for (const auto* n : names) columnNames.push_back(*n);
      known = upserts_.emplace(shape, upsertSql(table, columnNames, updateCols, guard)).first;
    }
    last.guard = guard;
    last.names = names;
    last.updateCols = updateCols;
    last.sql = &known->second;
  }
  db().executeByRef(*last.sql, values);
}

std::string Puller::upsertSql(const std::string& table, const std::vector<std::string>& names,
                              const std::vector<std::string>& updateCols, Guard guard) {
  const auto& cols = columns(table);
  std::string sql = "INSERT INTO " + quoteIdent(table) + " (";
  std::string marks;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) {
      sql += ", ";
      marks += ", ";
    }
    sql += quoteIdent(names[i]);
    marks += "?";
  }
  sql += ") VALUES (" + marks + ") ON CONFLICT (id) DO UPDATE SET ";
  bool first = true;
  // A row whose values are already the backend's is left alone: the pull
  // reads everything at every cycle, and only real changes may make the
  // screens reload (see SyncService::subscribeChangedTables).
  std::string differs;
  for (const auto& c : updateCols) {
    if (!cols.count(c) || c == "id") continue;
    bool sent = false;
    for (const auto& n : names)
      if (n == c) sent = true;
    if (!sent) continue;
    if (!first) {
      sql += ", ";
      differs += " OR ";
    }
    first = false;
    sql += quoteIdent(c) + " = excluded." + quoteIdent(c);
    differs += quoteIdent(table) + "." + quoteIdent(c) + " IS NOT excluded." + quoteIdent(c);
  }
  if (!first) sql += ", ";
  sql += "synced_at = excluded.synced_at";
  std::vector<std::string> conditions;
  if (guard == Guard::Pending || guard == Guard::PendingOrDeleted)
    conditions.push_back(quoteIdent(table) + ".pending_sync = 0");
  if (guard == Guard::PendingOrDeleted) conditions.push_back(quoteIdent(table) + ".deleted_at IS NULL");
  if (!differs.empty()) conditions.push_back("(" + differs + ")");
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  return sql;
}

bool Puller::localBlocked(const std::string& table, const std::string& id, bool softDelete) {
  auto rows = db().select("SELECT pending_sync" + std::string(softDelete ? ", deleted_at" : "") + " FROM " +
                              quoteIdent(table) + " WHERE id = ?",
                          {id});
  if (rows.empty()) return false;
  const auto& r = rows.front();
  if (r.at("pending_sync").is_number() && r.at("pending_sync").get<double>() != 0) return true;
  return softDelete && !r.at("deleted_at").is_null();
}

std::vector<std::string> Puller::allColumnsExcept(const std::string& table, const std::set<std::string>& excluded) {
  std::vector<std::string> out;
  for (const auto& [name, info] : columns(table))
    if (!excluded.count(name)) out.push_back(name);
  return out;
}

void Puller::pruneVanished(const std::string& label, const std::string& table, const std::string& gymId,
                           const IdSet& serverIds, bool pruneAllowed, bool softDelete) {
  if (!pruneAllowed || !current()) return;
  const auto started = std::chrono::steady_clock::now();
  try {
    // The rows that may go are read first and compared here with the ids
    // read: handing the whole set to the database to search costs far more
    // than the few rows that ever vanish. The delete checks the same
    // conditions again.
    const std::string where = " WHERE gym_id = ? AND pending_sync = 0" +
                              std::string(softDelete ? " AND deleted_at IS NULL" : "");
    std::size_t localCount = 0;
    json vanished = json::array();
    db().each("SELECT id FROM " + quoteIdent(table) + where, {gymId}, [&](const db::Cursor& row) {
      ++localCount;
      if (row.isNull(0)) return;
      const auto id = row.text(0);
      if (!serverIds.count(id)) vanished.push_back(std::string(id));
    });
    if (!vanished.empty())
      db().execute("DELETE FROM " + quoteIdent(table) + where + " AND id IN (SELECT value FROM json_each(?))",
                   {gymId, vanished.dump()});
    spdlog::debug(
        "[gym-sync] pruned {} of {} rows of {} in {} ms", vanished.size(), localCount, label,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] prune {} failed {}", label, e.what());
  }
}

void Puller::pruneLedger(const std::string& table, const std::string& gymId, const IdSet& serverIds,
                         bool pruneAllowed) {
  // A dues payment queued while the pull ran is mirrored here by an income
  // row and a plan that are not pending and that the backend has not seen
  // yet, so the queue must still be empty at the moment of the delete.
  if (!pruneAllowed || !local_.isRpcQueueConfirmedEmpty()) return;
  pruneVanished(table + "(" + gymId + ")", table, gymId, serverIds, true, true);
}

// ---- rows of the core tables ----------------------------------------------

void Puller::writeProfile(const json& row) {
  guardedWrite("profile", [&] {
    json r = row;
    r["notification_prefs"] = row.contains("notification_prefs") && row["notification_prefs"].is_object()
                                  ? row["notification_prefs"].dump()
                                  : std::string("{}");
    if (!r.contains("updated_at")) r["updated_at"] = nullptr;
    writeRow("profiles", r,
             {"email", "full_name", "role", "avatar_url", "phone", "language", "notification_prefs", "updated_at"},
             Guard::Pending);
  });
}

void Puller::writeGym(const json& row) {
  guardedWrite("gym", [&] {
    json r = row;
    if (!(r.contains("timezone") && r["timezone"].is_string() && !r["timezone"].get<std::string>().empty()))
      r.erase("timezone");
    if (!r.contains("practitioners_can_collect_payments") || r["practitioners_can_collect_payments"].is_null())
      r["practitioners_can_collect_payments"] = false;
    writeRow("gyms", r,
             {"name", "slug", "description", "logo_url", "address", "city", "country", "phone", "email", "currency",
              "timezone", "practitioners_can_collect_payments", "is_public", "updated_at"},
             Guard::Pending);
  });
}

asio::awaitable<void> Puller::pullAll(std::string userId) {
  const bool pruneAllowed = local_.isRpcQueueConfirmedEmpty();
  auto client = client_;

  try {
    Query query = client->from("profiles");
    query.select("*").eq("id", userId);
    json own = co_await query.execute();
    if (current() && own.is_array())
      for (const auto& r : own) writeProfile(r);
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] pull own profile failed: {}", e.what());
  }

  json memberships;
  try {
    PageRequest own;
    own.table = "gym_memberships";
    own.eq = {{"profile_id", userId}, {"status", "active"}};
    own.inColumn = "role";
    own.inValues = kStaffRoles;
    memberships = co_await fetchAllPages(std::move(own));
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] pull own memberships failed: {}", e.what());
    co_return;
  }
  std::vector<std::string> gymIds;
  for (const auto& m : memberships) {
    if (!m.contains("gym_id") || !m["gym_id"].is_string()) continue;
    auto id = m["gym_id"].get<std::string>();
    if (std::find(gymIds.begin(), gymIds.end(), id) != gymIds.end()) continue;
    const auto& scope = service_->activeGymScope();
    if (!scope.empty() && std::find(scope.begin(), scope.end(), id) == scope.end()) continue;
    gymIds.push_back(id);
  }
  if (gymIds.empty()) {
    spdlog::info("[gym-sync] no staff gyms in scope, skipping gym-scoped pulls");
    co_return;
  }
  try {
    Query base = client->from("gyms");
    base.select("*");
    json gyms = co_await selectIn(base, "id", gymIds);
    if (current())
      for (const auto& g : gyms) writeGym(g);
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] pull gyms failed: {}", e.what());
  }
  for (const auto& gymId : gymIds) {
    if (!current()) co_return;
    co_await pullGym(userId, gymId, pruneAllowed);
  }
}

// The routines of a gym with their trees, the slowest read of a pull, cut
// in slices read side by side.
std::vector<PageRequest> routineTreeSlices(const std::string& gymId) {
  PageRequest trees = byGym(gymId, "routines", kRoutineTreeSelect);
  trees.holdRows = 0;
  return slicesOf(trees, kPullTreeSlices);
}

// The list `table` read by `column` in chunks of `size` of `ids`.
std::vector<PageRequest> chunksOf(const char* table, const char* column, const std::vector<std::string>& ids,
                                  std::size_t size) {
  std::vector<PageRequest> chunks;
  for (std::size_t i = 0; i < ids.size(); i += size) {
    PageRequest chunk;
    chunk.table = table;
    chunk.inColumn = column;
    chunk.inValues.assign(ids.begin() + static_cast<std::ptrdiff_t>(i),
                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + size)));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// The core tables of one gym, read ahead of their writes by readGym in
// four runs side by side: the members, the classes, the routines and the
// ledger. Each run reads its tables one after the other in the order its
// writer takes them, as far ahead as the run's budget lets it; pullGym
// writes the runs side by side too, each in its own order, so that a run
// waiting for its reads (the routine trees are the slowest) never holds up
// the writing of the others.
inline constexpr int kGymRuns = 4;
struct Puller::GymFeeds {
  explicit GymFeeds(const asio::any_io_executor& ex) {
    for (const auto& run :
         {std::vector<FeedPtr*>{&memberships, &profiles},
          std::vector<FeedPtr*>{&inviteCodes, &clients, &templates, &instances, &bookings},
          std::vector<FeedPtr*>{&routines}, std::vector<FeedPtr*>{&categories, &finances, &billing}}) {
      auto budget = std::make_shared<FeedBudget>(ex);
      auto& feeds = runs.emplace_back();
      for (auto* feed : run) {
        *feed = std::make_shared<Feed>(ex, budget);
        feeds.push_back(*feed);
      }
    }
  }
  FeedPtr memberships, profiles, inviteCodes, clients, templates, instances, bookings, routines, categories, finances,
      billing;
  std::vector<std::vector<FeedPtr>> runs;
  // Gathered as the pages are read: the members' profiles (each once, in the
  // order read) and the ids of the class instances.
  std::vector<std::string> profileIds;
  std::vector<std::string> instanceIds;

  // `feed`, to be written now: the feeds before it in its run that were not
  // written are let go, so that their pages do not hold up the reading of
  // this one.
  FeedPtr take(const FeedPtr& feed) {
    for (const auto& run : runs) {
      if (std::find(run.begin(), run.end(), feed) == run.end()) continue;
      for (const auto& earlier : run) {
        if (earlier == feed) break;
        dropFeed(*earlier);
      }
    }
    return feed;
  }
  void dropAll() {
    for (const auto& run : runs)
      for (const auto& feed : run) dropFeed(*feed);
  }
};

asio::awaitable<void> Puller::readGym(std::shared_ptr<Puller> self, std::string gymId, std::shared_ptr<GymFeeds> feeds,
                                      int run) {
  auto& f = *feeds;
  auto one = [](PageRequest request) { return std::vector<PageRequest>{std::move(request)}; };
  if (run == 2) {
    co_await self->readFeed(routineTreeSlices(gymId), f.routines);
    co_return;
  }
  if (run == 3) {
    co_await self->readFeed(one(byGym(gymId, "finance_categories")), f.categories);
    co_await self->readFeed(one(byGym(gymId, "gym_finances")), f.finances);
    co_await self->readFeed(one(byGym(gymId, "gym_member_billing")), f.billing);
    co_return;
  }
  if (run == 1) {
    co_await self->readFeed(one(byGym(gymId, "gym_invite_codes")), f.inviteCodes);
    co_await self->readFeed(one(byGym(gymId, "professional_clients")), f.clients);
    co_await self->readFeed(one(byGym(gymId, "gym_class_templates")), f.templates);
    f.instances->observe = [&f](const json& rows) {
      for (const auto& r : rows) f.instanceIds.push_back(rowIdOf(r));
    };
    co_await self->readFeed(slicesOf(byGym(gymId, "gym_class_instances"), kPullFirstSlices), f.instances);
    // The bookings of the instances, once all of them were read.
    std::vector<PageRequest> bookings;
    if (f.instances->complete && !f.instanceIds.empty())
      bookings = chunksOf("gym_class_bookings", "instance_id", f.instanceIds, kPullIdChunk);
    co_await self->readFeed(std::move(bookings), f.bookings);
    co_return;
  }
  auto seenProfiles = std::make_shared<std::set<std::string>>();
  f.memberships->observe = [&f, seenProfiles](const json& rows) {
    for (const auto& r : rows)
      if (r.contains("profile_id") && r["profile_id"].is_string()) {
        auto id = r["profile_id"].get<std::string>();
        if (seenProfiles->insert(id).second) f.profileIds.push_back(id);
      }
  };
  co_await self->readFeed(slicesOf(byGym(gymId, "gym_memberships"), kPullFirstSlices), f.memberships);
  co_await self->readFeed(chunksOf("profiles", "id", f.profileIds, backend::kInFilterChunk), f.profiles);
}

asio::awaitable<void> Puller::pullGym(std::string userId, std::string gymId, bool pruneAllowed) {
  // Each table is read page by page and each page written as it arrives,
  // while the next one is read; a table is pruned only after a complete read.
  // The first pages of the gym's tables (the whole of most of them, and the
  // routine trees, the slowest read) are asked for at once; each is still
  // written when its writer comes to it.
  {
    std::vector<PageRequest> first;
    for (const char* table :
         {"gym_invite_codes", "professional_clients", "gym_class_templates", "finance_categories", "gym_finances",
          "gym_member_billing", "gym_services", "gym_service_practitioners", "gym_practitioner_availability",
          "gym_practitioner_time_off", "gym_service_patients", "gym_service_packs"})
      first.push_back(byGym(gymId, table));
    const auto instances = slicesOf(byGym(gymId, "gym_class_instances"), kPullFirstSlices);
    first.insert(first.begin() + 3, instances.begin(), instances.end());
    const auto trees = routineTreeSlices(gymId);
    first.insert(first.begin() + 3 + instances.size(), trees.begin(), trees.end());
    if (!userId.empty())
      for (const char* table : {"gym_service_patient_notes", "gym_service_patient_consents"})
        first.push_back(byGym(gymId, table));
    // The members first: their profiles wait for them.
    const auto members = slicesOf(byGym(gymId, "gym_memberships"), kPullFirstSlices);
    first.insert(first.begin(), members.begin(), members.end());
    prefetchFirstPages(co_await asio::this_coro::executor, first);
  }
  // The core tables are read ahead of their writes from now on, and written
  // in four runs side by side (see GymFeeds); whatever is not written when
  // this returns is let go.
  const auto ex = co_await asio::this_coro::executor;
  auto feeds = std::make_shared<GymFeeds>(ex);
  for (int run = 0; run < kGymRuns; ++run)
    asio::co_spawn(ex, readGym(shared_from_this(), gymId, feeds, run), asio::detached);
  struct DropOnExit {
    GymFeeds& feeds;
    ~DropOnExit() { feeds.dropAll(); }
  } dropOnExit{*feeds};
  {
    // Each writer writes a batch at a time and lets the others in between.
    auto done = std::make_shared<Signal>(ex);
    auto left = std::make_shared<int>(kGymRuns);
    auto failure = std::make_shared<std::exception_ptr>();
    for (int run = 0; run < kGymRuns; ++run)
      asio::co_spawn(ex, writeGym(shared_from_this(), gymId, feeds, run, pruneAllowed),
                     [done, left, failure](std::exception_ptr e) {
                       if (e && !*failure) *failure = e;
                       if (--*left == 0) done->set();
                     });
    co_await done->wait();
    if (*failure) std::rethrow_exception(*failure);
  }

  // 12. clinical services
  co_await pullServices(gymId, pruneAllowed, userId);
}

asio::awaitable<void> Puller::writeGym(std::shared_ptr<Puller> self, std::string gymId, std::shared_ptr<GymFeeds> feeds,
                                       int run, bool pruneAllowed) {
  if (run == 0) co_await self->writeMembers(std::move(gymId), std::move(feeds), pruneAllowed);
  if (run == 1) co_await self->writeClasses(std::move(gymId), std::move(feeds), pruneAllowed);
  if (run == 2) co_await self->writeRoutines(std::move(gymId), std::move(feeds), pruneAllowed);
  if (run == 3) co_await self->writeLedger(std::move(gymId), std::move(feeds), pruneAllowed);
}

asio::awaitable<void> Puller::writeMembers(std::string gymId, std::shared_ptr<GymFeeds> feeds, bool pruneAllowed) {
  // 1. memberships (and 2. their profiles)
  {
    // A pending staff membership cancelled on this device stays away while its
    // queued "cancel_staff_invite" has not reached the backend (read again
    // before each page: a call may be queued while the pages are read).
    std::set<std::string> cancelledInvites;
    auto readCancelledInvites = [&](const json&) {
      cancelledInvites.clear();
      for (const auto& q : db().select("SELECT args FROM sync_rpc_queue WHERE fn = 'cancel_staff_invite' AND "
                                       "status = 'pending'")) {
        const json args = json::parse(q.value("args", std::string("{}")), nullptr, false);
        if (args.is_object())
          cancelledInvites.insert(args.value("p_gym_id", "") + "|" + args.value("p_profile_id", "") + "|" +
                                  args.value("p_role", ""));
      }
      return true;
    };
    auto cancelledLocally = [&](const json& r) {
      if (cancelledInvites.empty()) return false;
      auto text = [&](const char* k) { return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : ""; };
      return text("status") == "pending" &&
             cancelledInvites.count(text("gym_id") + "|" + text("profile_id") + "|" + text("role")) > 0;
    };
    auto members = co_await pullFeed(
        feeds->take(feeds->memberships), "[gym-sync] pull gym_memberships(" + gymId + ") failed:",
        [&](const json& r) {
          if (cancelledLocally(r)) return;
          guardedWrite("gym_membership",
                       [&] { writeRow("gym_memberships", r, kMembershipUpdate, Guard::PendingOrDeleted); });
        },
        readCancelledInvites);
    // Never on an empty answer: an empty list more likely means the rows were
    // not readable than that the gym has no members at all.
    if (members && !members->empty())
      pruneVanished("gym_memberships(" + gymId + ")", "gym_memberships", gymId, *members, pruneAllowed, true);
    const auto& profileIds = feeds->profileIds;
    if (!profileIds.empty() && current()) {
      try {
        std::set<std::string> got;
        co_await writeFeed(feeds->take(feeds->profiles), [&](json& rows) {
          batch([&] {
            for (const auto& p : rows) {
              writeProfile(p);
              got.insert(rowIdOf(p));
            }
          });
        });
        std::vector<std::string> missing;
        for (const auto& id : profileIds)
          if (!got.count(id)) missing.push_back(id);
        if (!missing.empty() && current())
          spdlog::warn("[gym-sync] {} member profile(s) of gym {} are not readable: {}", missing.size(), gymId,
                       fmt::format("{}", fmt::join(missing, ", ")));
      } catch (const std::exception& e) {
        spdlog::error("[gym-sync] pull member profiles failed: {}", e.what());
      }
    }
  }
}

asio::awaitable<void> Puller::writeClasses(std::string gymId, std::shared_ptr<GymFeeds> feeds, bool pruneAllowed) {
  // 3. invite codes
  co_await pullFeed(feeds->take(feeds->inviteCodes),
                    "[gym-sync] pull invite_codes(" + gymId + ") failed:", [&](const json& r) {
                      guardedWrite("invite_code", [&] {
                        writeRow("gym_invite_codes", r, kInviteCodeUpdate, Guard::PendingOrDeleted);
                      });
                    });

  // 4. professional clients
  co_await pullFeed(feeds->take(feeds->clients),
                    "[gym-sync] pull professional_clients(" + gymId + ") failed:", [&](const json& r) {
                      guardedWrite("professional_client", [&] {
                        json extra = json::object();
                        json invited = r.contains("invited_at") ? r["invited_at"] : json(nullptr);
                        json accepted = r.contains("accepted_at") ? r["accepted_at"] : json(nullptr);
                        extra["created_at"] = invited;
                        extra["updated_at"] = accepted.is_null() ? invited : accepted;
                        json body = r;
                        body.erase("created_at");
                        body.erase("updated_at");
                        writeRow("professional_clients", body,
                                 {"gym_id", "status", "service_type", "share_cross_data", "updated_at"}, Guard::Pending,
                                 extra);
                      });
                    });

  // 5. class series
  if (auto read = co_await pullFeed(feeds->take(feeds->templates),
                                    "[gym-sync] pull class_templates(" + gymId + ") failed:", [&](const json& r) {
                                      guardedWrite("class_template", [&] {
                                        writeRow("gym_class_templates", r, kTemplateUpdate, Guard::PendingOrDeleted);
                                      });
                                    }))
    pruneVanished("gym_class_templates(" + gymId + ")", "gym_class_templates", gymId, *read, pruneAllowed, true);

  // 6. class instances, 7. their bookings
  {
    auto read = co_await pullFeed(feeds->take(feeds->instances),
                                  "[gym-sync] pull class_instances(" + gymId + ") failed:", [&](const json& r) {
                                    guardedWrite("class_instance", [&] {
                                      writeRow("gym_class_instances", r, kInstanceUpdate, Guard::PendingOrDeleted);
                                    });
                                  });
    // The bookings were read only after every instance was (see readGym).
    if (read && !feeds->instanceIds.empty()) {
      try {
        co_await writeFeed(feeds->take(feeds->bookings), [&](json& bookings) {
          batch([&] {
            for (const auto& b : bookings)
              guardedWrite("class_booking", [&] { writeRow("gym_class_bookings", b, kBookingUpdate, Guard::Pending); });
          });
        });
      } catch (const std::exception& e) {
        spdlog::error("[gym-sync] pull class_bookings({}) failed: {}", gymId, e.what());
      }
    }
  }
}

asio::awaitable<void> Puller::writeRoutines(std::string gymId, std::shared_ptr<GymFeeds> feeds, bool pruneAllowed) {
  // 8. routines with their trees
  auto routinesRead = co_await pullFeed(
      feeds->take(feeds->routines), "[gym-sync] pull routines(" + gymId + ") failed:",
      [&](const json& r) { guardedWrite("routine", [&] { writeRoutineTree(r, pruneAllowed); }); },
      [&](const json& rows) {
        try {
          readRoutinePage(rows);
        } catch (const std::exception& e) {
          // Read row by row instead.
          routinePage_.valid = false;
          spdlog::warn("[gym-sync] reading the routine trees of a page failed: {}", e.what());
        }
        return true;
      });
  routinePage_ = RoutinePage{};
  if (auto& read = routinesRead; read && pruneAllowed) {
    try {
      auto localRows =
          db().select("SELECT id FROM routines WHERE gym_id = ? AND pending_sync = 0 AND deleted_at IS NULL", {gymId});
      for (const auto& lr : localRows) {
        auto id = lr.at("id").get<std::string>();
        if (read->count(id)) continue;
        auto days = db().select(
            "SELECT id FROM routine_days WHERE routine_id = ? AND pending_sync = 0 AND deleted_at IS NULL", {id});
        for (const auto& d : days) deleteDayTree(d.at("id").get<std::string>());
        db().execute("DELETE FROM routines WHERE id = ? AND pending_sync = 0 AND deleted_at IS NULL", {id});
      }
    } catch (const std::exception& e) {
      spdlog::error("[gym-sync] prune routines({}) failed {}", gymId, e.what());
    }
  }
}

asio::awaitable<void> Puller::writeLedger(std::string gymId, std::shared_ptr<GymFeeds> feeds, bool pruneAllowed) {
  // 9. finance categories
  if (auto read = co_await pullFeed(feeds->take(feeds->categories),
                                    "[gym-sync] pull finance_categories(" + gymId + ") failed:", [&](const json& r) {
                                      guardedWrite("finance_category", [&] {
                                        writeRow("finance_categories", r, kCategoryUpdate, Guard::Pending);
                                      });
                                    }))
    pruneVanished("finance_categories(" + gymId + ")", "finance_categories", gymId, *read, pruneAllowed, false);

  // 10. finances
  if (auto read = co_await pullFeed(
          feeds->take(feeds->finances), "[gym-sync] pull gym_finances(" + gymId + ") failed:", [&](const json& r) {
            guardedWrite("gym_finance", [&] {
              static const std::vector<std::string> kUpdate = {"category_id", "amount",    "currency",
                                                               "description", "client_id", "transaction_date",
                                                               "source"};
              // Given first, so that it stands for the row's own value.
              static const json kManual = {{"source", "manual"}}, kDues = {{"source", "dues"}},
                                kServices = {{"source", "services"}};
              const json* extra = &kManual;
              if (const auto source = r.find("source"); source != r.end() && source->is_string()) {
                const auto& text = source->get_ref<const std::string&>();
                if (text == "dues") extra = &kDues;
                if (text == "services") extra = &kServices;
              }
              writeRow("gym_finances", r, kUpdate, Guard::PendingOrDeleted, *extra);
            });
          }))
    pruneLedger("gym_finances", gymId, *read, pruneAllowed);

  // 11. dues plans, only while no dues payment is queued
  if (auto read = co_await pullFeed(
          feeds->take(feeds->billing), "[gym-sync] pull gym_member_billing(" + gymId + ") failed:",
          [&](const json& r) {
            guardedWrite("gym_member_billing",
                         [&] { writeRow("gym_member_billing", r, kBillingUpdate, Guard::PendingOrDeleted); });
          },
          [&](const json&) { return local_.isDuesRpcQueueConfirmedEmpty(); }))
    pruneLedger("gym_member_billing", gymId, *read, pruneAllowed);
}

void Puller::deleteDayTree(const std::string& dayId) {
  routinePage_.valid = false;
  auto exercises = db().select(
      "SELECT id FROM exercises WHERE routine_day_id = ? AND pending_sync = 0 AND deleted_at IS NULL", {dayId});
  for (const auto& e : exercises) {
    auto id = e.at("id").get<std::string>();
    db().execute("DELETE FROM exercise_sets WHERE exercise_id = ? AND pending_sync = 0 AND deleted_at IS NULL", {id});
    db().execute("DELETE FROM exercises WHERE id = ?", {id});
  }
  db().execute("DELETE FROM routine_days WHERE id = ? AND pending_sync = 0 AND deleted_at IS NULL", {dayId});
}

rules::StoredExerciseSet storedSet(const db::Row& s) {
  rules::StoredExerciseSet set;
  set.id = s.at("id").get<std::string>();
  set.exerciseId = s.at("exercise_id").is_string() ? s.at("exercise_id").get<std::string>() : "";
  set.setNumber = s.at("set_number").is_number() ? s.at("set_number").get<int>() : 1;
  set.reps = s.at("reps").is_string() ? s.at("reps").get<std::string>() : "";
  if (s.at("target_weight").is_string()) set.weight = s.at("target_weight").get<std::string>();
  if (s.at("target_rpe").is_number()) set.targetRpe = s.at("target_rpe").get<int>();
  if (s.at("rest_seconds").is_number()) set.restSeconds = s.at("rest_seconds").get<int>();
  if (s.at("set_type").is_string()) set.setType = s.at("set_type").get<std::string>();
  if (s.at("notes").is_string()) set.notes = s.at("notes").get<std::string>();
  set.pendingSync = s.at("pending_sync").is_number() && s.at("pending_sync").get<int>() != 0;
  if (!s.at("deleted_at").is_null()) set.deletedAt = s.at("deleted_at").dump();
  return set;
}

// The nodes of a page of routine trees, by level.
struct TreeIds {
  json routines = json::array(), days = json::array(), exercises = json::array();
};

// The list `key` of a node of a routine tree; null when it has none.
const json* childrenOf(const json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  const auto children = node.find(key);
  return children != node.end() && children->is_array() ? &*children : nullptr;
}

TreeIds treeIdsOf(const json& routines) {
  TreeIds ids;
  for (const auto& r : routines) {
    if (auto id = rowIdOf(r); !id.empty()) ids.routines.push_back(id);
    if (const auto* days = childrenOf(r, "routine_days"))
      for (const auto& d : *days) {
        if (auto id = rowIdOf(d); !id.empty()) ids.days.push_back(id);
        if (const auto* exercises = childrenOf(d, "exercises"))
          for (const auto& e : *exercises)
            if (auto id = rowIdOf(e); !id.empty()) ids.exercises.push_back(id);
      }
  }
  return ids;
}

void Puller::readRoutinePage(const json& routines) {
  routinePage_ = RoutinePage{};
  const TreeIds ids = treeIdsOf(routines);
  const std::pair<const char*, const json*> levels[] = {{"routines", &ids.routines},
                                                        {"routine_days", &ids.days},
                                                        {"exercises", &ids.exercises}};
  for (const auto& [table, list] : levels) {
    if (list->empty()) continue;
    const std::string prefix = std::string(table) + "|";
    for (const auto& r : db().select("SELECT id FROM " + quoteIdent(table) +
                                         " WHERE id IN (SELECT value FROM json_each(?)) AND "
                                         "(pending_sync <> 0 OR deleted_at IS NOT NULL)",
                                     {list->dump()}))
      routinePage_.blocked.insert(prefix + r.at("id").get<std::string>());
  }
  // Live children of the page's routines and days, every parent listed (none is an answer too).
  const std::tuple<const char*, const char*, const json*> parents[] = {{"routine_days", "routine_id", &ids.routines},
                                                                       {"exercises", "routine_day_id", &ids.days}};
  for (const auto& [table, column, list] : parents) {
    const std::string prefix = std::string(table) + "|";
    for (const auto& id : *list) routinePage_.children[prefix + id.get<std::string>()];
    if (list->empty()) continue;
    for (const auto& r : db().select("SELECT " + quoteIdent(column) + " AS parent, id FROM " + quoteIdent(table) +
                                         " WHERE " + quoteIdent(column) +
                                         " IN (SELECT value FROM json_each(?)) AND pending_sync = 0 AND "
                                         "deleted_at IS NULL",
                                     {list->dump()}))
      routinePage_.children[prefix + r.at("parent").get<std::string>()].push_back(r.at("id").get<std::string>());
  }
  for (const auto& id : ids.exercises) routinePage_.sets[id.get<std::string>()];
  if (!ids.exercises.empty())
    for (const auto& s :
         db().select("SELECT * FROM exercise_sets WHERE exercise_id IN (SELECT value FROM json_each(?)) ORDER BY rowid",
                     {ids.exercises.dump()}))
      routinePage_.sets[s.at("exercise_id").get<std::string>()].push_back(storedSet(s));
  routinePage_.valid = true;
}

bool Puller::routineNodeBlocked(const std::string& table, const std::string& id) {
  if (routinePage_.valid) return routinePage_.blocked.count(table + "|" + id) > 0;
  return localBlocked(table, id, true);
}

std::vector<std::string> Puller::localChildren(const char* table, const char* parentColumn,
                                               const std::string& parentId) {
  if (routinePage_.valid) {
    auto it = routinePage_.children.find(std::string(table) + "|" + parentId);
    if (it != routinePage_.children.end()) return it->second;
  }
  std::vector<std::string> out;
  for (const auto& r : db().select("SELECT id FROM " + quoteIdent(table) + " WHERE " + quoteIdent(parentColumn) +
                                       " = ? AND pending_sync = 0 AND deleted_at IS NULL",
                                   {parentId}))
    out.push_back(r.at("id").get<std::string>());
  return out;
}

std::vector<rules::StoredExerciseSet> Puller::localSets(const std::string& exerciseId) {
  if (routinePage_.valid) {
    // Taken out: the sets are written next, so a second look must read them again.
    auto it = routinePage_.sets.find(exerciseId);
    if (it != routinePage_.sets.end()) {
      auto sets = std::move(it->second);
      routinePage_.sets.erase(it);
      return sets;
    }
  }
  std::vector<rules::StoredExerciseSet> out;
  for (const auto& s : db().select("SELECT * FROM exercise_sets WHERE exercise_id = ?", {exerciseId}))
    out.push_back(storedSet(s));
  return out;
}

void Puller::writeRoutineTree(const json& routine, bool pruneAllowed) {
  const std::string routineId = rowIdOf(routine);
  if (routineId.empty() || routineNodeBlocked("routines", routineId)) return;
  // The nested lists are no columns of the mirror: writeRow leaves them out.
  writeRow("routines", routine, kRoutineUpdate, Guard::PendingOrDeleted);
  std::set<std::string> dayIds;
  std::vector<std::pair<std::string, const json*>> exercisesWithSets;
  static const json kNone = json::array();
  const json* dayList = childrenOf(routine, "routine_days");
  const json& days = dayList ? *dayList : kNone;
  for (const auto& day : days) {
    const std::string dayId = rowIdOf(day);
    if (dayId.empty()) continue;
    dayIds.insert(dayId);
    if (routineNodeBlocked("routine_days", dayId)) continue;
    writeRow("routine_days", day, kDayUpdate, Guard::PendingOrDeleted);
    std::set<std::string> exerciseIds;
    const json* exerciseList = childrenOf(day, "exercises");
    const json& exercises = exerciseList ? *exerciseList : kNone;
    for (const auto& ex : exercises) {
      const std::string exId = rowIdOf(ex);
      if (exId.empty()) continue;
      exerciseIds.insert(exId);
      if (routineNodeBlocked("exercises", exId)) continue;
      writeRow("exercises", ex, kExerciseUpdate, Guard::PendingOrDeleted);
      if (const json* sets = childrenOf(ex, "exercise_sets")) exercisesWithSets.emplace_back(exId, sets);
    }
    if (pruneAllowed) {
      for (const auto& id : localChildren("exercises", "routine_day_id", dayId)) {
        if (exerciseIds.count(id)) continue;
        routinePage_.valid = false;
        db().execute("DELETE FROM exercise_sets WHERE exercise_id = ? AND pending_sync = 0 AND deleted_at IS NULL",
                     {id});
        db().execute("DELETE FROM exercises WHERE id = ?", {id});
      }
    }
  }
  // Sets of the exercises written above.
  for (const auto& [exId, remoteSets] : exercisesWithSets) {
    const auto local = localSets(exId);
    auto plan = rules::reconcileExerciseSets(local, *remoteSets);
    if (!plan) continue;
    for (const auto& set : plan->upserts) {
      json row = {{"id", set.id},
                  {"exercise_id", exId},
                  {"set_number", set.setNumber},
                  {"reps", set.reps},
                  {"target_weight", set.weight ? json(*set.weight) : json(nullptr)},
                  {"target_rpe", set.targetRpe ? json(*set.targetRpe) : json(nullptr)},
                  {"rest_seconds", set.restSeconds ? json(*set.restSeconds) : json(nullptr)},
                  {"set_type", set.setType},
                  {"notes", set.notes ? json(*set.notes) : json(nullptr)}};
      writeRow("exercise_sets", row,
               {"exercise_id", "set_number", "reps", "target_weight", "target_rpe", "rest_seconds", "set_type",
                "notes"},
               Guard::None);
    }
    if (pruneAllowed)
      for (const auto& id : plan->deleteIds) {
        routinePage_.valid = false;
        db().execute("DELETE FROM exercise_sets WHERE id = ?", {id});
      }
  }
  if (pruneAllowed) {
    for (const auto& id : localChildren("routine_days", "routine_id", routineId))
      if (!dayIds.count(id)) deleteDayTree(id);
  }
}

// ---- clinical services ----------------------------------------------------

asio::awaitable<void> Puller::fetchMissingProfiles(std::vector<std::string> ids, std::string failLog) {
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (id.empty() || std::find(missing.begin(), missing.end(), id) != missing.end()) continue;
    if (db().select("SELECT 1 FROM profiles WHERE id = ?", {id}).empty()) missing.push_back(id);
  }
  for (std::size_t i = 0; i < missing.size(); i += kPullIdChunk) {
    if (!current()) co_return;
    std::vector<std::string> chunk(missing.begin() + i, missing.begin() + std::min(missing.size(), i + kPullIdChunk));
    try {
      Query query = client_->from("profiles");
      query.select("*").in("id", chunk);
      json rows = co_await query.execute();
      if (!current()) co_return;
      for (const auto& r : rows) writeProfile(r);
    } catch (const std::exception& e) {
      spdlog::error("{} {}", failLog, e.what());
    }
  }
}

asio::awaitable<std::optional<json>> Puller::fetchGymTable(std::string table, std::string gymId) {
  auto rows = co_await fetchLogged(byGym(gymId, table), "[gym-sync] pull " + table + " (" + gymId + ") failed");
  if (!current()) co_return std::nullopt;
  co_return rows;
}

asio::awaitable<void> Puller::pullCatalogue(std::string table, std::string gymId, bool softDelete, bool pruneAllowed) {
  auto update = allColumnsExcept(table, {"id", "pending_sync", "deleted_at"});
  auto read = co_await pullPages(byGym(gymId, table), "[gym-sync] pull " + table + " (" + gymId + ") failed",
                                 [&](const json& row) {
                                   json r = row;
                                   if (table == "gym_practitioner_availability")
                                     for (const char* t : {"start_time", "end_time"})
                                       if (r.contains(t) && r[t].is_string())
                                         r[t] = r[t].get<std::string>().substr(0, 5);
                                   writeRow(table, r, update, softDelete ? Guard::PendingOrDeleted : Guard::Pending);
                                 });
  if (!read) co_return;
  pruneVanished(table + "(" + gymId + ")", table, gymId, *read, pruneAllowed, softDelete);
}

asio::awaitable<void> Puller::pullPatients(std::string gymId) {
  auto rows = co_await fetchGymTable("gym_service_patients", gymId);
  if (!rows) co_return;
  auto update = allColumnsExcept("gym_service_patients", {"id", "pending_sync", "deleted_at"});
  std::vector<std::string> profiles;
  batch([&] {
    for (const auto& r : *rows) {
      writeRow("gym_service_patients", r, update, Guard::Pending);
      if (r.contains("profile_id") && r["profile_id"].is_string())
        profiles.push_back(r["profile_id"].get<std::string>());
    }
  });
  co_await fetchMissingProfiles(std::move(profiles), "[gym-sync] pull patient profiles failed:");
}

asio::awaitable<std::vector<std::string>> Puller::pullAppointments(std::string gymId) {
  std::vector<std::string> ids;
  if (!current()) co_return ids;
  PageRequest request = byGym(gymId, "gym_service_appointments");
  request.gteColumn = "ends_at";
  request.gteValue = isoFromMillis(nowMs() - kAppointmentWindowMs);
  request.order = {"starts_at", "id"};
  json rows;
  try {
    rows = co_await fetchAllPages(std::move(request));
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] pull gym_service_appointments({}) failed {}", gymId, e.what());
    co_return ids;
  }
  if (!current()) co_return ids;
  for (const auto& r : rows) ids.push_back(rowIdOf(r));
  if (!callsClear()) co_return ids;
  auto update = allColumnsExcept("gym_service_appointments", {"id"});
  batch([&] {
    for (const auto& r : rows) writeRow("gym_service_appointments", r, update, Guard::None, json::object(), false);
  });
  co_return ids;
}

asio::awaitable<void> Puller::pullAttendees(std::string gymId, std::vector<std::string> appointmentIds) {
  auto update = allColumnsExcept("gym_service_attendees", {"id"});
  for (std::size_t i = 0; i < appointmentIds.size(); i += kPullIdChunk) {
    PageRequest request;
    request.table = "gym_service_attendees";
    request.inColumn = "appointment_id";
    request.inValues.assign(appointmentIds.begin() + i,
                            appointmentIds.begin() + std::min(appointmentIds.size(), i + kPullIdChunk));
    json rows;
    try {
      rows = co_await fetchAllPages(std::move(request));
    } catch (const std::exception& e) {
      spdlog::error("[gym-sync] pull gym_service_attendees({}) failed {}", gymId, e.what());
      co_return;
    }
    if (!current()) co_return;
    if (!callsClear()) continue;
    batch([&] {
      for (const auto& r : rows) writeRow("gym_service_attendees", r, update, Guard::None, json::object(), false);
    });
  }
}

asio::awaitable<void> Puller::pullPacks(std::string gymId) {
  auto rows = co_await fetchGymTable("gym_service_packs", gymId);
  if (!rows || !callsClear()) co_return;
  auto update = allColumnsExcept("gym_service_packs", {"id"});
  batch([&] {
    for (const auto& r : *rows) writeRow("gym_service_packs", r, update, Guard::None, json::object(), false);
  });
}

asio::awaitable<void> Puller::pullNotes(std::string gymId, bool pruneAllowed,
                                        std::shared_ptr<std::vector<std::string>> authors) {
  auto rows = co_await fetchGymTable("gym_service_patient_notes", gymId);
  if (!rows) co_return;
  auto update = allColumnsExcept("gym_service_patient_notes", {"id", "pending_sync", "deleted_at"});
  for (const auto& r : *rows) {
    writeRow("gym_service_patient_notes", r, update, Guard::PendingOrDeleted);
    if (r.contains("author_id") && r["author_id"].is_string()) authors->push_back(r["author_id"].get<std::string>());
  }
  pruneVanished("gym_service_patient_notes(" + gymId + ")", "gym_service_patient_notes", gymId, idsOf(*rows),
                pruneAllowed, true);
}

asio::awaitable<void> Puller::pullConsents(std::string gymId, bool pruneAllowed,
                                           std::shared_ptr<std::vector<std::string>> authors) {
  auto rows = co_await fetchGymTable("gym_service_patient_consents", gymId);
  if (!rows) co_return;
  auto update = allColumnsExcept("gym_service_patient_consents", {"id", "pending_sync", "deleted_at"});
  for (const auto& r : *rows) {
    writeRow("gym_service_patient_consents", r, update, Guard::Pending);
    for (const char* k : {"recorded_by", "revoked_by"})
      if (r.contains(k) && r[k].is_string()) authors->push_back(r[k].get<std::string>());
  }
  pruneVanished("gym_service_patient_consents(" + gymId + ")", "gym_service_patient_consents", gymId, idsOf(*rows),
                pruneAllowed, false);
}

// Each clinical step runs guarded: a failure ends that step only.
#define GYM_PULL_STEP(label, ...)                                               \
  try {                                                                         \
    __VA_ARGS__;                                                                \
  } catch (const std::exception& e) {                                           \
    spdlog::error("[gym-sync] pull {}({}) failed: {}", label, gymId, e.what()); \
  }

asio::awaitable<void> Puller::pullServices(const std::string& gymId, bool pruneAllowed, const std::string& userId) {
  GYM_PULL_STEP("gym_services", co_await pullCatalogue("gym_services", gymId, false, pruneAllowed))
  GYM_PULL_STEP("gym_service_practitioners",
                co_await pullCatalogue("gym_service_practitioners", gymId, true, pruneAllowed))
  GYM_PULL_STEP("gym_practitioner_availability",
                co_await pullCatalogue("gym_practitioner_availability", gymId, true, pruneAllowed))
  GYM_PULL_STEP("gym_practitioner_time_off",
                co_await pullCatalogue("gym_practitioner_time_off", gymId, true, pruneAllowed))
  GYM_PULL_STEP("gym_service_patients", co_await pullPatients(gymId))
  std::vector<std::string> appointmentIds;
  GYM_PULL_STEP("gym_service_appointments", appointmentIds = co_await pullAppointments(gymId))
  GYM_PULL_STEP("gym_service_attendees", co_await pullAttendees(gymId, appointmentIds))
  GYM_PULL_STEP("gym_service_packs", co_await pullPacks(gymId))
  if (userId.empty()) co_return;
  auto authors = std::make_shared<std::vector<std::string>>();
  GYM_PULL_STEP("gym_service_patient_notes", co_await pullNotes(gymId, pruneAllowed, authors))
  GYM_PULL_STEP("gym_service_patient_consents", co_await pullConsents(gymId, pruneAllowed, authors))
  GYM_PULL_STEP("gym_service_note_profiles",
                co_await fetchMissingProfiles(*authors, "[gym-sync] pull patient profiles failed:"))
}

#undef GYM_PULL_STEP

}  // namespace

std::function<asio::awaitable<void>(std::string)> makePullAll(std::weak_ptr<SyncService> service, ClientFn client) {
  return [service, client](std::string userId) -> asio::awaitable<void> {
    auto s = service.lock();
    auto c = client ? client() : nullptr;
    if (!s || !c) co_return;
    auto puller = std::make_shared<Puller>(s, c);
    co_await puller->pullAll(std::move(userId));
  };
}

}  // namespace gym::sync
