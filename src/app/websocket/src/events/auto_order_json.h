#pragma once

// The client's view of one AUTO order: the object of "auto_order.update" and of the
// "query.auto_parent" reply. Pure; the keys are the record's field names.

#include <nlohmann/json.hpp>

#include "auto_open_close/auto_open_close_book.h"

namespace auto_open_close_json {

// parent_id, payload_hash, status (the status text), the four volumes, cancel_requested,
// close_items (child_id, client_order_id, offset "CLOSE"/"TODAY"/"YESTERDAY"/"OPEN", volume,
// filled_volume, submitted, terminal, submission_unknown, reservation_id) and open_item
// (the same without offset and reservation_id), always present.
nlohmann::json parentToJson(const auto_open_close::ParentRecord& parent);

}  // namespace auto_open_close_json
