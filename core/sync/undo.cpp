/*
 * Decides which soft deletes are too recent to push, and sets the timer for the later push that
 * lets them through.
 */
#include "sync/undo.hpp"

#include <algorithm>
#include <cmath>

namespace gym::sync {

bool isUndoTable(std::string_view table) {
  return std::find(UNDO_TABLES.begin(), UNDO_TABLES.end(), table) != UNDO_TABLES.end();
}

bool deletedWithinUndoWindow(const nlohmann::json& deletedAtSeconds, std::int64_t nowMs) {
  if (!deletedAtSeconds.is_number()) return false;
  const double seconds = deletedAtSeconds.get<double>();
  if (!std::isfinite(seconds) || seconds <= 0) return false;
  // UNDO_GRACE_MS is 8000, so a delete at second 10 is held back at 17,999 ms and released at
  // 18,000.
  return seconds * 1000.0 + static_cast<double>(UNDO_GRACE_MS) > static_cast<double>(nowMs);
}

bool isWithinUndoWindow(std::optional<std::int64_t> deletedAtMs, std::int64_t nowMs) {
  if (!deletedAtMs) return false;
  const std::int64_t ms = *deletedAtMs;
  // Whole seconds, rounded down (also for times before the epoch).
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return deletedWithinUndoWindow(seconds, nowMs);
}

db::Rows holdBackUndoableDeletes(std::string_view table, const db::Rows& rows, std::int64_t nowMs) {
  if (!isUndoTable(table)) return rows;
  db::Rows kept;
  kept.reserve(rows.size());
  for (const auto& row : rows) {
    auto it = row.find("deleted_at");
    // A row whose deleted_at is missing, null or not a positive number is kept.
    if (it != row.end() && !it->is_null() && deletedWithinUndoWindow(*it, nowMs)) continue;
    kept.push_back(row);
  }
  return kept;
}

std::shared_ptr<TimerHandle> scheduleAfterUndoWindow(Timers& timers, std::function<void()> callback) {
  // Set at the moment of the delete, this fires 500 ms after the window closes, so
  // holdBackUndoableDeletes no longer drops that row.
  return timers.after(UNDO_DEFERRED_SYNC_MS, std::move(callback));
}

}  // namespace gym::sync
