#pragma once
// The backend operations the engine uses: the signed-in user, table upserts
// and deletes, and procedure calls. Failures are thrown (BackendError with
// the SQLSTATE as its code where the backend gave one).
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace gym::backend {
class BackendClient;
}

namespace gym::sync {

class SyncBackend {
 public:
  virtual ~SyncBackend() = default;
  // The signed-in user's id; none when there is no session.
  virtual boost::asio::awaitable<std::optional<std::string>> getUserId() = 0;
  virtual boost::asio::awaitable<void> upsert(std::string table, nlohmann::json rows, std::string onConflict) = 0;
  // Inserts the rows the backend does not hold yet; a conflicting row is left as it is.
  virtual boost::asio::awaitable<void> insertIfAbsent(std::string table, nlohmann::json rows,
                                                      std::string onConflict) = 0;
  virtual boost::asio::awaitable<void> deleteById(std::string table, std::string id) = 0;
  virtual boost::asio::awaitable<nlohmann::json> rpc(std::string fn, nlohmann::json args) = 0;
};

std::shared_ptr<SyncBackend> makeClientBackend(std::shared_ptr<backend::BackendClient> client);

// The SQLSTATE of an error (trimmed, upper-cased), or empty.
std::string sqlStateOf(std::exception_ptr error);
// 10 for data exceptions (22xxx) and 23502, 5 for 42501, none otherwise.
std::optional<int> countedAttemptLimit(std::exception_ptr error);
// The message of an error: what() of an exception, else its text form.
std::string errorMessage(std::exception_ptr error);

}  // namespace gym::sync
