#pragma once
// The pull: every mirrored table of the staff gyms in scope, read in pages to
// the end and written into the mirror without overwriting local work.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace gym::backend {
class BackendClient;
}

namespace gym::sync {

class SyncService;

inline constexpr long long kPullPageSize = 1000;
inline constexpr std::size_t kPullIdChunk = 100;
// Requests of one list (slices, id chunks) read ahead of the one being read.
inline constexpr std::size_t kPullReadsAhead = 8;
// Rows of one list written in one transaction: pages that arrive while
// fewer are waiting are held back and written with the next ones, so that
// the pages of an index shared by the rows are written once, not per page.
inline constexpr std::size_t kPullWriteRows = 3000;
// Rows read ahead of their writes (across tables that are read in the order
// they are written) before reading waits for the writes.
inline constexpr std::size_t kPullBufferRows = 4000;
// Rows carrying whole trees (routines with their days, exercises and sets)
// written in one go.
inline constexpr std::size_t kPullTreesAtOnce = 25;
// Slices the routine trees of a gym are read in, side by side.
inline constexpr std::uint64_t kPullTreeSlices = 4;
// Slices the members and the class instances of a gym are read in, side by
// side: the reads that come after them wait for all of their rows.
inline constexpr std::uint64_t kPullFirstSlices = 4;
inline constexpr std::int64_t kAppointmentWindowMs = 30LL * 86'400'000LL;

// ISO-8601 text as the mirror keeps it in an integer column: Unix seconds,
// rounded down; none when it is not such a text.
std::optional<std::int64_t> secondsFromIso(const std::string& text);

// The engine's pull handler (pullAll) over `client`, reading scope,
// generation and the local store from `service`.
using ClientFn = std::function<std::shared_ptr<backend::BackendClient>()>;
std::function<boost::asio::awaitable<void>(std::string userId)> makePullAll(std::weak_ptr<SyncService> service,
                                                                            ClientFn client);

}  // namespace gym::sync
