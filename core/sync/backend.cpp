/*
 * Carries the sync engine's requests to the backend client and sorts the errors that come back.
 * Each write becomes one query that is built on the client and awaited, and its failure reaches
 * the caller as an exception. The free functions take such a caught exception apart: its SQLSTATE
 * decides whether a failed push is counted, and its message is the readable text.
 */
#include "sync/backend.hpp"

#include <algorithm>
#include <cctype>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "util/error.hpp"

namespace gym::sync {

namespace {

class ClientBackend : public SyncBackend {
 public:
  explicit ClientBackend(std::shared_ptr<backend::BackendClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::optional<std::string>> getUserId() override {
    auto session = co_await client_->auth().getSession();
    // Without a session the answer is none straight away, and getUser is not called.
    if (!session) co_return std::nullopt;
    try {
      auto user = co_await client_->auth().getUser();
      if (user.is_object() && user.contains("id") && user["id"].is_string()) co_return user["id"].get<std::string>();
      co_return std::nullopt;
    } catch (const AppError& e) {
      // A missing session found only here also means signed out. Any other error goes on to the
      // caller, so a failed lookup is not taken for "no user".
      if (e.kind() == ErrorKind::AuthSessionMissing) co_return std::nullopt;
      throw;
    }
  }
  boost::asio::awaitable<void> upsert(std::string table, nlohmann::json rows, std::string onConflict) override {
    backend::Query query = client_->from(table);
    query.upsert(std::move(rows), onConflict);
    co_await query.execute();
  }
  boost::asio::awaitable<void> insertIfAbsent(std::string table, nlohmann::json rows, std::string onConflict) override {
    backend::Query query = client_->from(table);
    query.upsert(std::move(rows), onConflict, true);
    co_await query.execute();
  }
  boost::asio::awaitable<void> deleteById(std::string table, std::string id) override {
    backend::Query query = client_->from(table);
    query.remove().eq("id", id);
    co_await query.execute();
  }
  boost::asio::awaitable<nlohmann::json> rpc(std::string fn, nlohmann::json args) override {
    co_return co_await client_->rpc(fn, std::move(args));
  }

 private:
  std::shared_ptr<backend::BackendClient> client_;
};

}  // namespace

std::shared_ptr<SyncBackend> makeClientBackend(std::shared_ptr<backend::BackendClient> client) {
  return std::make_shared<ClientBackend>(std::move(client));
}

std::string sqlStateOf(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    std::string code = e.code();
    // Trimming and upper-casing let callers compare codes directly: " 22p02\n" becomes "22P02",
    // and a code of blanks alone becomes empty.
    auto b = code.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto end = code.find_last_not_of(" \t\r\n");
    code = code.substr(b, end - b + 1);
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
    return code;
  } catch (...) {
    return {};
  }
}

std::optional<int> countedAttemptLimit(std::exception_ptr error) {
  const std::string code = sqlStateOf(error);
  // The shape is checked before the prefix, so "22P02" gives 10 while a bare "22" gives none.
  const bool wellFormed = code.size() == 5 && std::all_of(code.begin(), code.end(), [](unsigned char c) {
                            return std::isdigit(c) || (c >= 'A' && c <= 'Z');
                          });
  if (wellFormed && (code.rfind("22", 0) == 0 || code == "23502")) return 10;
  if (code == "42501") return 5;
  return std::nullopt;
}

std::string errorMessage(std::exception_ptr error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    // A thrown string is shown as JSON text, quotes included.
    return nlohmann::json(s).dump();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace gym::sync
