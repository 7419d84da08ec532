// A stops file that cannot be saved: a trigger saves its order before it sends, so no armed
// order can fire while saves fail. The orders say so (stopped, in memory), and the list is
// written again once the file takes it.

#include "conditional_order_internal.h"
#include "conditional_orders/ConditionalOrderEngine.h"
#include "infra/logger.h"

using namespace conditional_orders_detail;
using Order = ConditionalOrderEngine::Order;

bool ConditionalOrderEngine::saveFailed() const { return save_failed.load(); }

std::size_t ConditionalOrderEngine::stopArmedWhileUnsaved() {
    if (!save_failed.load()) return 0;
    std::vector<Order> changed;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        if (!save_failed.load()) return 0;
        const std::string now = nowText();
        for (Order& o : orders) {
            if (!o.isArmed()) continue;
            o.enabled = false;
            o.status_msg = kMsgStoppedUnsaved;
            o.updated_at = now;
            changed.push_back(o);
        }
        handler = order_handler;
    }
    if (!changed.empty()) {
        LOG_WARN("Conditional order file cannot be saved; stopped " +
                 std::to_string(changed.size()) + " armed orders in memory");
    }
    for (const Order& o : changed) emit(o, handler);
    return changed.size();
}

bool ConditionalOrderEngine::saveOwed(std::string* error) {
    if (!save_failed.load()) return true;
    std::lock_guard<std::mutex> lock(engine_mutex);
    if (!save_failed.load() || !loaded) return true;
    if (!persistLocked(error)) return false;
    LOG_INFO("Conditional order file saved again after a failed save");
    return true;
}
