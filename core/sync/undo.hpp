#pragma once
// The undo window of soft deletes: such a delete is held back from the push
// while the user can still take it back.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "sync/timers.hpp"

namespace gym::sync {

inline constexpr std::int64_t UNDO_TOAST_MS = 6000;
inline constexpr std::int64_t UNDO_GRACE_MS = UNDO_TOAST_MS + 2000;
inline constexpr std::int64_t UNDO_DEFERRED_SYNC_MS = UNDO_GRACE_MS + 500;

inline constexpr std::array<std::string_view, 4> UNDO_TABLES = {"gym_finances", "gym_class_templates", "routines",
                                                                "gym_member_billing"};

bool isUndoTable(std::string_view table);

// True when a deletion at `deletedAtSeconds` can still be undone at `nowMs`.
// The value must be a finite number above 0.
bool deletedWithinUndoWindow(const nlohmann::json& deletedAtSeconds, std::int64_t nowMs);
// Same for a deletion time in milliseconds (truncated to whole seconds); none gives false.
bool isWithinUndoWindow(std::optional<std::int64_t> deletedAtMs, std::int64_t nowMs);

// The rows of `table` minus the deletions still inside their undo window.
db::Rows holdBackUndoableDeletes(std::string_view table, const db::Rows& rows, std::int64_t nowMs);

// One-shot timer of UNDO_DEFERRED_SYNC_MS that calls `callback`; never cancelled.
std::shared_ptr<TimerHandle> scheduleAfterUndoWindow(Timers& timers, std::function<void()> callback);

// What a store hands to the undo toast.
struct UndoHandle {
  std::int64_t deletedAtMs = 0;
  std::function<bool()> undo;
};

}  // namespace gym::sync
