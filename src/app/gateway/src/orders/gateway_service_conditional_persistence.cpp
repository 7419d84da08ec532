// Which file the conditional-order engine writes, and what happens to the orders when the
// trading day, the login or the session changes: at login the new day's file is prepared and
// the still pending orders of the latest earlier day are carried into it, stopped; a
// trading-day change carries them the same way while every change is refused; a session end
// stops and saves the armed orders before the engine forgets the session; after a login, files
// of other days that hold nothing pending are removed.

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "orders/conditional_order_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "ports/trading/trading_api.h"

namespace fs = std::filesystem;
using Order = ConditionalOrderEngine::Order;
using gateway_detail::conditionalPathPart;
using gateway_detail::isValidTradingDay;

namespace gateway_detail {

// Checks the shape only: exactly eight digits, so "20240105" passes while "2024-1-5" and an empty
// string fail; whether the date exists is not asked. The fixed width matters to the login code,
// which compares days as plain strings and relies on that giving date order.
bool isValidTradingDay(const std::string& day) {
    return day.size() == 8 &&
           std::all_of(day.begin(), day.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace gateway_detail

namespace {

constexpr const char* kSwitchingText = "交易日正在切换，请稍后重试";
constexpr const char* kNotReadyText = "条件单服务尚未就绪，请稍后重试";
// Used both when a session ends without a more specific text and when a login stops the orders of
// the file the engine still holds.
constexpr const char* kSessionEndReason = "交易连接已断开，请手动启动";
constexpr const char* kSaveFailedSuspendText = "条件单状态保存失败，暂停触发";
// A fired stop's last word when its real order ended with its day unheard.
constexpr const char* kStopEndedUnheardText =
    "交易日已切换，真实委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";

// Callers may pass null when they do not want the reason; the text is then dropped.
void setText(std::string* out, const std::string& text) {
    if (out != nullptr) *out = text;
}

// A path in a log line: in double quotes, with a backslash before any quote or backslash.
std::string quoted(const std::string& path) {
    std::string text = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

// The trading days of this account's files in the site folder, ascending, each once. A folder
// that cannot be read lists nothing; an error while iterating ends the listing.
std::vector<std::string> listConditionalOrderTradingDays(const std::string& folder,
                                                         const std::string& accountId) {
    std::set<std::string> days;
    const std::string prefix = conditionalPathPart(accountId) + "_";
    std::error_code ec;
    // The error-code overloads keep a missing or unreadable folder from throwing, so an account
    // that has no folder yet simply has no earlier days.
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Kept apart from the iteration error: an entry whose type cannot be read is skipped, and
        // the listing goes on with the next one.
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || typeError) continue;
        const std::string name = it->path().filename().string();
        // Thirteen is the eight digits of the day plus the five characters of ".json". With prefix
        // "a_" a name must have 15 characters: "a_20240105.json" fits, while "a_b_20240105.json"
        // of another account has 17 and is passed over although it starts the same way.
        if (name.size() != prefix.size() + 13 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 5, 5, ".json") != 0) {
            continue;
        }
        const std::string day = name.substr(prefix.size(), 8);
        if (isValidTradingDay(day)) days.insert(day);
    }
    return {days.begin(), days.end()};
}

// True as soon as one order has one of the given statuses; an empty list holds none, so a file
// without orders counts as having nothing pending.
bool holdsStatus(const std::vector<Order>& orders, std::initializer_list<const char*> statuses) {
    for (const Order& o : orders) {
        for (const char* status : statuses) {
            if (o.status == status) return true;
        }
    }
    return false;
}

}  // namespace

// ---- Paths and the configured file ----------------------------------------------------------

std::string GatewayService::conditionalOrderSnapshotPath(const std::string& siteId,
                                                         const std::string& accountId,
                                                         const std::string& tradingDay) const {
    // The root is copied under siteMutex and the path is built after the lock is released, so the
    // string work does not hold up other users of the configuration.
    std::string dataRoot;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        dataRoot = activeConfig.data_root;
    }
    return (fs::path(dataRoot) / "conditional_orders" / conditionalPathPart(siteId) /
            (conditionalPathPart(accountId) + "_" + conditionalPathPart(tradingDay) + ".json"))
        .string();
}

// Carries the ids as they were given, not in their path form. Every snapshot load here and every
// path handed to the engine goes with such an owner, so both must be built from the same site and
// account.
ConditionalOrderEngine::SnapshotOwner GatewayService::conditionalOrderOwner(
    const std::string& siteId, const std::string& accountId) const {
    return ConditionalOrderEngine::SnapshotOwner{siteId, accountId};
}

// True means refused, with the reason in error; false leaves error untouched. Either flag alone is
// enough to refuse: the service-wide day switch or the block that a prepare or a day change sets
// on the orders.
bool GatewayService::conditionalOrderWritesBlockedLocked(std::string* error) const {
    if (!tradingDaySwitchInProgress.load() && !conditionalOrders->writesBlocked.load()) {
        return false;
    }
    // Blocked by a file outside a day switch: the file's trouble is the cause.
    const std::string storage = conditionalOrders->storage.refusalText();
    // The condition groups as (no storage text, or switch running), so the switching text wins
    // during a day switch even when the file has trouble too. The storage text is shown only when
    // writesBlocked alone refuses and the storage has something to say.
    setText(error, storage.empty() || tradingDaySwitchInProgress.load() ? kSwitchingText : storage);
    return true;
}

// Works in two steps after a failed save: the owed save is tried again, and only when that fails
// too are the armed orders stopped. When no save has failed it does nothing, so it can be called
// repeatedly.
void GatewayService::settleUnsavedConditionalOrders() {
    auto& engine = conditionalOrders->engine;
    if (!engine.saveFailed()) return;
    std::string error;
    if (engine.saveOwed(&error)) return;
    engine.stopArmedWhileUnsaved();
}

void GatewayService::publishConditionalOrderStorageHealth() {
    gateway_detail::ConditionalOrderStorageHealth::Report now;
    // Goes on only when there is a change to report, so the log, the error push and the connection
    // status are not repeated for a state already told.
    if (!conditionalOrders->storage.takeChange(&now)) return;
    using Health = gateway_detail::ConditionalOrderStorageHealth;
    if (now.problem == Health::Problem::None) {
        LOG_INFO("Conditional order file usable again");
    } else {
        const std::string text = Health::statusText(now);
        LOG_ERROR("Conditional order file problem: " + text);
        pushGatewayError(gateway_detail::kErrorConditionalOrderStorage, Health::refusalText(now),
                         "ConditionalOrders");
    }
    emitConnectionStatusSnapshot();
}

bool GatewayService::configureConditionalOrderPersistenceLocked(std::string* error) {
    if (conditionalOrderWritesBlockedLocked(error)) return false;
    const std::string account = currentLoginAccountId();
    const std::string site = currentSiteId();
    std::string day = conditionalOrders->persistenceTradingDay;
    // The day set by a prepare or a carry wins. The trading API is asked only when none is set, as
    // after a session reset; without an API the day stays empty and the request is refused below
    // as not ready.
    if (day.empty()) {
        const auto td = tradingApi();
        if (td) day = td->tradingDay();
    }
    if (site.empty() || account.empty() || day.empty()) {
        setText(error, kNotReadyText);
        return false;
    }
    conditionalOrders->engine.setPersistencePath(conditionalOrderSnapshotPath(site, account, day),
                                                 conditionalOrderOwner(site, account));
    return true;
}

void GatewayService::publishConditionalOrderSnapshot() {
    ConditionalOrderSnapshotHandler handler;
    {
        // The handler is copied under the lock and called after it. A handler that came back to a
        // method taking directHandlerMutex would otherwise deadlock, since std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> lock(directHandlerMutex);
        handler = conditionalOrderSnapshotHandler;
    }
    if (handler) handler(conditionalOrders->engine.list());
}

// ---- Session end -------------------------------------------------------------------------------

bool GatewayService::pauseWaitingConditionalOrdersForSessionEndLocked() {
    std::string error;
    std::string reason;
    // The swap empties the shared text while reading it, so a specific reason serves one session
    // end only and the next one falls back to the default.
    reason.swap(conditionalOrders->sessionEndText);
    if (reason.empty()) reason = kSessionEndReason;
    if (conditionalOrders->engine.pauseForLifecycleBoundary(reason, &error)) return true;
    // The orders are stopped in memory; the file still shows them armed, and every read of it
    // stops them again, so the session may end.
    LOG_ERROR("Failed to persist disabled conditional orders before session release: " + error);
    return false;
}

// The order of steps matters: the armed orders are stopped and saved while the engine still has
// them and its path, then the engine is reset, then the days are cleared. A failed save is logged
// and does not hold up the reset. With the days empty and the block lifted, the next session
// starts without a day left over from this one.
void GatewayService::resetConditionalOrdersForSession() {
    auto& c = *conditionalOrders;
    // The next login learns the phases anew, as a restarted process does.
    c.engine.forgetTradingPhases();
    std::lock_guard<std::mutex> lock(c.orderMutex);
    pauseWaitingConditionalOrdersForSessionEndLocked();
    c.engine.resetForSession();
    c.persistenceTradingDay.clear();
    c.previousTradingDay.clear();
    c.writesBlocked.store(false);
}

// ---- Trading-day change -----------------------------------------------------------------------

bool GatewayService::pauseConditionalOrdersForTradingDay(const std::string& previousDay,
                                                         std::string* error) {
    // First half of a day change. It remembers the day to carry from and blocks changes before
    // stopping the orders, all under orderMutex, so no change made under that lock can slip in
    // between. The block stays even when the save fails; carryConditionalOrdersIntoTradingDay
    // lifts it when it succeeds.
    auto& c = *conditionalOrders;
    std::lock_guard<std::mutex> lock(c.orderMutex);
    c.previousTradingDay = previousDay;
    c.writesBlocked.store(true);
    return c.engine.pauseForLifecycleBoundary("交易日已切换，请手动启动", error);
}

bool GatewayService::carryConditionalOrdersIntoTradingDay(const std::string& siteId,
                                                          const std::string& accountId,
                                                          const std::string& tradingDay,
                                                          std::string* error) {
    auto& c = *conditionalOrders;
    {
        std::lock_guard<std::mutex> lock(c.orderMutex);
        // With no remembered day, or when it is already the new day, there is nothing to carry and
        // the engine is only pointed at the file. A failed migration returns with the block still
        // set and previousTradingDay kept, so the same call can be made again.
        if (!c.previousTradingDay.empty() && c.previousTradingDay != tradingDay &&
            !migrateConditionalOrdersToTradingDay(siteId, accountId, c.previousTradingDay,
                                                  tradingDay, error)) {
            return false;
        }
        c.persistenceTradingDay = tradingDay;
        c.engine.setPersistencePath(conditionalOrderSnapshotPath(siteId, accountId, tradingDay),
                                    conditionalOrderOwner(siteId, accountId));
        c.writesBlocked.store(false);
    }
    publishConditionalOrderSnapshot();
    return true;
}

// Works on the files alone, not on the engine's memory, so whatever the engine holds must be saved
// beforehand. Both callers hold orderMutex during the call. The new file is written before the old
// one is touched: a failure on the way leaves the orders where they were.
bool GatewayService::migrateConditionalOrdersToTradingDay(const std::string& siteId,
                                                          const std::string& accountId,
                                                          const std::string& fromDay,
                                                          const std::string& toDay,
                                                          std::string* error) {
    if (siteId.empty() || accountId.empty()) {
        setText(error, "条件单迁移缺少账户信息");
        return false;
    }
    if (!isValidTradingDay(fromDay) || !isValidTradingDay(toDay)) {
        setText(error, "条件单迁移交易日无效");
        return false;
    }
    // More than a shortcut: with equal days both paths name one file, and if all its orders were
    // pending, the removal at the end would delete the file just written.
    if (fromDay == toDay) return true;
    const std::string fromPath = conditionalOrderSnapshotPath(siteId, accountId, fromDay);
    const std::string toPath = conditionalOrderSnapshotPath(siteId, accountId, toDay);
    std::error_code ec;
    // No file for the old day means nothing to carry, which counts as success so that the switch
    // can go on.
    if (!fs::exists(fromPath, ec) || ec) return true;

    const auto owner = conditionalOrderOwner(siteId, accountId);
    std::vector<Order> read;
    if (!ConditionalOrderEngine::loadSnapshotFile(fromPath, &read, error, owner)) {
        conditionalOrders->storage.noteUnreadable(fromPath, error ? *error : std::string());
        return false;
    }
    conditionalOrders->storage.onFileEvent(ConditionalOrderEngine::FileEvent::Read, fromPath, "");
    const std::string now = ConditionalOrderEngine::nowIso8601();
    std::vector<Order> moved;
    std::vector<Order> staying;
    for (Order& o : read) {
        // An order caught while triggering may already have led to a real order, so it is not
        // offered for a plain restart but marked for a person to confirm.
        if (o.status == "TRIGGERING" || o.status == "RECOVERY_REQUIRED") {
            o.enabled = false;
            o.status = "RECOVERY_REQUIRED";
            o.status_msg = "交易日已切换，触发中的条件单需要人工确认";
            o.updated_at = now;
            moved.push_back(std::move(o));
        } else if (o.status == "WAITING") {
            // The status stays WAITING and only enabled is cleared: the order is still pending in
            // the new day but does not fire until the user starts it.
            o.enabled = false;
            o.status_msg = "交易日已切换，请手动启动";
            o.updated_at = now;
            moved.push_back(std::move(o));
        } else {
            // Orders in any other status are not carried and keep their text and time; they decide
            // below whether the old file is rewritten or removed.
            staying.push_back(std::move(o));
        }
    }

    // The new day may already have a file, for instance from an earlier attempt. Its orders are
    // kept and the carried ones added; if it cannot be read, the migration stops rather than
    // overwrite it.
    std::vector<Order> target;
    if (fs::exists(toPath, ec) && !ec &&
        !ConditionalOrderEngine::loadSnapshotFile(toPath, &target, error, owner)) {
        conditionalOrders->storage.noteUnreadable(toPath, error ? *error : std::string());
        return false;
    }
    std::set<std::string> ids;
    for (const Order& o : target) ids.insert(o.conditional_order_id);
    for (Order& o : moved) {
        // The insert reports false for an id the new file already has, and that file's version
        // stays. With A in the target and A and B moved, the result is the target's A plus the
        // moved B, so repeating a carry does not double orders.
        if (ids.insert(o.conditional_order_id).second) target.push_back(o);
    }
    // Written even when no order was moved, so a successful pass leaves a file for the new day.
    if (!ConditionalOrderEngine::saveSnapshotFile(toPath, target, error)) {
        conditionalOrders->storage.noteUnwritable(toPath, error ? *error : std::string());
        return false;
    }
    // The new day's file took the orders: a full disk that held them back is over.
    conditionalOrders->storage.onFileEvent(ConditionalOrderEngine::FileEvent::Written, toPath, "");

    // From here the carry has succeeded and trouble with the old file is only logged. If it cannot
    // be removed or rewritten, it still shows the moved orders as well; a later carry into the
    // same day skips them by their ids.
    if (staying.empty()) {
        fs::remove(fromPath, ec);
        if (ec) {
            LOG_WARN("Conditional order migration kept old snapshot after new write: " +
                     quoted(fromPath) + ": " + ec.message());
        }
    } else {
        // A separate text, so that the caller's error is not filled by a call that returns true.
        std::string rewriteError;
        if (!ConditionalOrderEngine::saveSnapshotFile(fromPath, staying, &rewriteError)) {
            LOG_WARN("Conditional order migration wrote new snapshot but could not rewrite old "
                     "file " +
                     quoted(fromPath) + ": " + rewriteError);
        }
    }
    LOG_INFO("Migrated active conditional orders from " + fromDay + " to " + toDay +
             ": count=" + std::to_string(moved.size()));
    return true;
}

// ---- Login and the retry after a failed switch -------------------------------------------------

void GatewayService::prepareConditionalOrdersForLogin(const std::string& accountId,
                                                      const std::string& tradingDay) {
    const std::string site = currentSiteId();
    std::string error;
    // Cleanup runs only after a successful prepare, when the pending orders of the latest earlier
    // day are already in the new file. A failure leaves the older files alone and changes to the
    // orders blocked.
    if (prepareConditionalOrderPersistenceForTradingDay(site, accountId, tradingDay, &error)) {
        cleanupStaleConditionalOrderPersistence(site, accountId, tradingDay);
    } else {
        LOG_ERROR("GatewayService: conditional order login migration failed: " + error);
    }
    // Called on both outcomes and after orderMutex has been released, so file trouble noted during
    // the prepare reaches the user, and so does its end.
    publishConditionalOrderStorageHealth();
}

bool GatewayService::prepareConditionalOrderPersistenceForTradingDay(const std::string& siteId,
                                                                     const std::string& accountId,
                                                                     const std::string& tradingDay,
                                                                     std::string* error) {
    // Refused before any state is touched: the engine keeps its path and the block flag stays as
    // it was.
    if (siteId.empty() || accountId.empty() || !isValidTradingDay(tradingDay)) {
        setText(error, kNotReadyText);
        return false;
    }
    auto& c = *conditionalOrders;
    {
        std::lock_guard<std::mutex> lock(c.orderMutex);
        // Set first and cleared only at the end of the locked part. Each failure in between
        // returns with it still set, so changes stay refused until a later prepare or carry
        // succeeds or the session is reset.
        c.writesBlocked.store(true);
        // The armed orders of the file the engine still holds stop before it lets go of it
        // (in memory even when that file cannot take it); the switch waits for a save.
        // A file that cannot be read put nothing in memory to stop: no stop can fire from it,
        // so triggering stays as it is (a create right after the file is mended works) and
        // the prepare goes on; a read of it tells the cause.
        if (!c.engine.pauseForLifecycleBoundary(kSessionEndReason, error) &&
            c.engine.ensureLoaded(nullptr)) {
            suspendConditionalOrderTriggering(kSaveFailedSuspendText);
            return false;
        }
        // What the engine holds but could not save (a day change on a full disk) reaches its
        // file before that file is carried from.
        if (!c.engine.saveOwed(error)) return false;
        // Taken from the snapshot path itself, so the folder rule lives in one place and the
        // listing looks where the files are written.
        const std::string folder =
            fs::path(conditionalOrderSnapshotPath(siteId, accountId, tradingDay))
                .parent_path()
                .string();
        std::vector<std::string> earlier;
        for (const auto& day : listConditionalOrderTradingDays(folder, accountId)) {
            // String order equals date order for eight-digit days. The new day's own file and
            // files of later days are left out, so neither can become the source.
            if (day < tradingDay) earlier.push_back(day);
        }
        if (!earlier.empty()) {
            // The listing is ascending, so the last entry is the latest. With files for 20240103,
            // 20240104 and 20240105 and a login on 20240105, 20240104 is carried and 20240103 is
            // only inspected.
            const std::string source = earlier.back();
            earlier.pop_back();
            inspectOlderConditionalOrderFiles(earlier, siteId, accountId);
            if (!migrateConditionalOrdersToTradingDay(siteId, accountId, source, tradingDay,
                                                      error)) {
                return false;
            }
        }
        c.persistenceTradingDay = tradingDay;
        // The engine is pointed at the new file only after the carried orders are in it, and
        // changes are let in only after that; the other way round, a change could go to the old
        // file or miss the carried orders.
        c.engine.setPersistencePath(conditionalOrderSnapshotPath(siteId, accountId, tradingDay),
                                    conditionalOrderOwner(siteId, accountId));
        c.writesBlocked.store(false);
    }
    // Sent after the lock is released: a handler that called back into a method taking orderMutex
    // would otherwise deadlock.
    publishConditionalOrderSnapshot();
    return true;
}

// Only the latest earlier day is carried; waiting orders of still older files are named, once
// per file, so the user knows they stay behind.
void GatewayService::inspectOlderConditionalOrderFiles(const std::vector<std::string>& olderDays,
                                                       const std::string& siteId,
                                                       const std::string& accountId) {
    const auto owner = conditionalOrderOwner(siteId, accountId);
    bool anyWaiting = false;
    for (const auto& day : olderDays) {
        const std::string path = conditionalOrderSnapshotPath(siteId, accountId, day);
        std::vector<Order> orders;
        std::string error;
        // An unreadable older file is logged and passed over. It is not the source of the carry,
        // so it does not stop the login.
        if (!ConditionalOrderEngine::loadSnapshotFile(path, &orders, &error, owner)) {
            LOG_WARN("Conditional order login kept unreadable older snapshot " + quoted(path) +
                     ": " + error);
            continue;
        }
        // Only WAITING is looked for here; nothing is changed in these files, and the cleanup
        // keeps those that still hold pending orders.
        if (holdsStatus(orders, {"WAITING"})) {
            LOG_WARN("Conditional order login will not merge older waiting orders from " +
                     quoted(path));
            anyWaiting = true;
        }
    }
    if (anyWaiting) {
        LOG_WARN("Multiple historical conditional-order snapshots contain WAITING orders; only "
                 "the previous trading day will be migrated");
    }
}

// Deletes for good, so a file goes only when it could be read for this owner and holds no pending
// order. It looks at every day but the current one, later days included.
void GatewayService::cleanupStaleConditionalOrderPersistence(const std::string& siteId,
                                                             const std::string& accountId,
                                                             const std::string& tradingDay) {
    if (siteId.empty() || accountId.empty()) return;
    // Without a valid current day the comparison in the loop would spare no file, and today's file
    // could be removed with the others.
    if (!isValidTradingDay(tradingDay)) {
        LOG_WARN("Conditional order cleanup skipped: invalid trading day '" + tradingDay + "'");
        return;
    }
    const auto owner = conditionalOrderOwner(siteId, accountId);
    const std::string folder =
        fs::path(conditionalOrderSnapshotPath(siteId, accountId, tradingDay)).parent_path().string();
    for (const auto& day : listConditionalOrderTradingDays(folder, accountId)) {
        if (day == tradingDay) continue;
        const std::string path = conditionalOrderSnapshotPath(siteId, accountId, day);
        std::vector<Order> orders;
        std::string error;
        if (!ConditionalOrderEngine::loadSnapshotFile(path, &orders, &error, owner)) {
            LOG_WARN("Conditional order cleanup kept unreadable snapshot " + quoted(path) + ": " +
                     error);
            continue;
        }
        // The same three statuses that a migration moves. A source file left with finished orders
        // only is therefore removed here, while one whose rewrite failed still shows its moved
        // orders and is kept.
        if (holdsStatus(orders, {"WAITING", "TRIGGERING", "RECOVERY_REQUIRED"})) {
            LOG_WARN("Conditional order cleanup kept snapshot with pending orders: " +
                     quoted(path));
            continue;
        }
        std::error_code ec;
        fs::remove(path, ec);
        // One file that cannot be removed is logged and the loop goes on; a later login tries it
        // again.
        if (ec) {
            LOG_WARN("Conditional order cleanup cannot remove " + quoted(path) + ": " +
                     ec.message());
        } else {
            LOG_INFO("Conditional order cleanup removed stale snapshot " + quoted(path));
        }
    }
}

// ---- A fired stop whose real order ended with its day ---------------------------------------

void GatewayService::endStopOfEndedDay(const std::string& clientOrderId,
                                       const std::string& exchangeId,
                                       const std::string& orderSysId,
                                       const std::string& tradingDay, int tradedVolume) {
    auto& c = *conditionalOrders;
    // The fired stop is looked up by the current site and account together with the order's ids.
    // When none is found, nothing is written and no handler is told.
    auto stop = c.firedStops.take(currentSiteId(), currentLoginAccountId(), clientOrderId,
                                  exchangeId, orderSysId);
    if (!stop) return;
    Order& o = *stop;
    o.enabled = false;
    o.status = "EXPIRED";
    o.status_msg = kStopEndedUnheardText;
    // The filled volume only grows. With 3 already recorded, a report of 2 leaves 3 and a report
    // of 5 raises it to 5.
    if (tradedVolume > o.volume_traded) o.volume_traded = tradedVolume;
    o.updated_at = ConditionalOrderEngine::nowIso8601();
    {
        // Held over the whole read, change and write, so a migration, which runs under the same
        // mutex, cannot rewrite the file in between and have its result overwritten.
        std::lock_guard<std::mutex> lock(c.orderMutex);
        const std::string path = conditionalOrderSnapshotPath(o.site_id, o.account_id, tradingDay);
        std::error_code ec;
        // The engine writes its own day's file; another day's is written here, when it is left.
        if (c.persistenceTradingDay != tradingDay && !o.site_id.empty() && !o.account_id.empty() &&
            fs::exists(path, ec) && !ec) {
            std::vector<Order> orders;
            std::string error;
            const auto owner = conditionalOrderOwner(o.site_id, o.account_id);
            bool saved = ConditionalOrderEngine::loadSnapshotFile(path, &orders, &error, owner);
            if (saved) {
                // The whole list is loaded and only the order with this id replaced, so the day's
                // other orders survive the rewrite. If the id is no longer in the file, the list
                // is written back as it was; the order is not added.
                for (Order& kept : orders) {
                    if (kept.conditional_order_id == o.conditional_order_id) kept = o;
                }
                saved = ConditionalOrderEngine::saveSnapshotFile(path, orders, &error);
            }
            // Covers a failed load as well as a failed save. Either is only logged: the handler
            // below still hears that the stop has ended.
            if (!saved) {
                LOG_WARN("Stop ended with its day not saved in " + quoted(path) + ": " + error);
            }
        }
    }
    LOG_INFO("Conditional order ended with its real order's trading day " + tradingDay +
             ", fills after its last report unknown: conditional_order_id=" +
             o.conditional_order_id + ", client_order_id=" + o.client_order_id);
    ConditionalOrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(directHandlerMutex);
        handler = conditionalOrderHandler;
    }
    // Called with neither orderMutex nor directHandlerMutex held, so the handler may come back
    // into the service.
    if (handler) handler(o);
}
