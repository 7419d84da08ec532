// The order road's refusal values and user texts, and the order identity maps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "orders/order_entry_codes.h"
#include "orders/order_identity_state.h"

namespace {

using gateway_detail::OrderIdentityMaps;
using gateway_detail::SubmissionGateReject;
using gateway_detail::submissionGateRejectFor;
using gateway_detail::userFacingSubmissionMessage;

const char* const kGeneral = "订单提交失败，请检查委托状态后重试";
const char* const kReconciling = "交易状态正在核对，请先刷新后重试";
const char* const kSwitching = "交易会话正在切换，请稍后重试";

TEST(SubmissionGateCodes, EveryCodeHasItsValueAndText) {
    struct Row {
        const char* code;
        int value;
        const char* text;
    };
    const Row rows[] = {
        {"SESSION_ENDING", -12, kSwitching},
        {"RECOVERY_REQUIRED", -4, kReconciling},
        {"BOOTSTRAP_IN_PROGRESS", -13, "会话初始化尚未完成，请稍后重试"},
        {"PERSISTENCE_NOT_READY", -16, "交易状态保存未就绪，请稍后重试"},
        {"TRADING_DAY_RECONCILING", -7, "交易日切换核对中，请稍后重试"},
        {"TRADER_NOT_READY", -1, "交易服务尚未就绪，请稍后重试"},
        {"MD_NOT_READY", -1, "行情尚未连接，请稍后重试"},
        {"SESSION_RESET", -1, kSwitching},
        {"VOLATILE_MODE_NOT_READY", -1, kReconciling},
        {"SUBMISSION_RECOVERY_REQUIRED", -1, kReconciling},
        {"LOCK_INTENT_RECOVERY_REQUIRED", -1, kReconciling},
        {"AUTO_DURABLE_UNSUPPORTED", -1, "当前模式不支持自动开平，请切换交易模式后重试"},
        {"AUTO_REQUIRES_GFD_LIMIT", -1, "自动开平仅支持当日有效限价单"},
        {"EXCHANGE_METADATA_MISSING", -1, "合约交易信息未就绪，请刷新后重试"},
        {"CLOSE_AVAILABILITY_UNAVAILABLE", -1, "平仓可用数量暂时无法确认，请刷新持仓后重试"},
        {"BUSINESS_LOCK_HELD", -1, "交易请求正在处理中，请稍后重试"},
        {"LOCK_NOT_NEEDED", -1, "当前无需锁仓"},
        {"LOCK_PLAN_STALE", -1, "持仓计划已变化，请刷新持仓后重试"},
        {"LOCK_INTENT_DURABILITY_FAILED", -1, "锁仓状态保存失败，请核对委托状态"},
        {"ORDER_SUBMISSION_UNKNOWN", -1, "订单提交状态未知，请先核对委托状态"},
        {"CTP_API_REJECTED", -1, "订单未被交易服务接受，请检查委托参数和交易规则"},
        {"INSTRUMENT_ID_TOO_LONG", -1, "合约代码过长，无法报单"},
        {"COMBINATION_AUTO_UNSUPPORTED", -1, "组合合约不支持自动开平，请改用开仓或平仓"},
        // Unknown, empty and differently cased codes get the general text.
        {"SEND_ORDER_FAILED", -1, kGeneral},
        {"", -1, kGeneral},
        {"session_ending", -1, kGeneral},
        {"SESSION_ENDING ", -1, kGeneral},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(static_cast<int>(submissionGateRejectFor(row.code)), row.value);
        EXPECT_EQ(userFacingSubmissionMessage(row.code), row.text);
    }
}

TEST(SubmissionGateCodes, AClosedGateWritesCodeAndTextWherePointersAreGiven) {
    GatewayConfig config;
    GatewayService service(config);
    // No session yet: the trader is not ready.
    std::string code = "before";
    std::string message = "before";
    EXPECT_EQ(service.submissionGateRejectCode(&code, &message), -1);
    EXPECT_EQ(code, "TRADER_NOT_READY");
    EXPECT_EQ(message, "交易服务尚未就绪，请稍后重试");

    std::string onlyMessage;
    EXPECT_EQ(service.submissionGateRejectCode(nullptr, &onlyMessage), -1);
    EXPECT_EQ(onlyMessage, "交易服务尚未就绪，请稍后重试");
    EXPECT_EQ(service.submissionGateRejectCode(nullptr, nullptr), -1);

    GatewayServiceTestPeer peer(service);
    peer.setSessionEnding(true);
    EXPECT_EQ(service.submissionGateRejectCode(&code, &message), -12);
    EXPECT_EQ(code, "SESSION_ENDING");
    EXPECT_EQ(message, kSwitching);
}

// ---- Order identity maps ----

TEST(OrderIdentityMaps, TheKeyTrimsDayAndReference) {
    struct Row {
        const char* ref;
        int front;
        int session;
        const char* day;
        const char* key;
    };
    const Row rows[] = {
        {" 12", 1, 2, "D", "D|1|2|12"},
        {"\t12\r\n", 1, 2, " 20261214\n", "20261214|1|2|12"},
        {"1 2", -3, 0, "", "|-3|0|1 2"},
    };
    GatewayConfig config;
    GatewayService service(config);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(service.orderIdentityKey(row.ref, row.front, row.session, row.day), row.key);
    }
}

TEST(OrderIdentityMaps, RouteLookupsNeedASession) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();
    maps.recordSentOrder("c-1", "12", 0, 0, "20261214");
    maps.recordSentOrder("c-2", "12", 1, 2, "20261214");
    maps.recordSentOrder("c-3", "12", 1, 3, "20261214");

    // Without front and session the reference comes back as it is, entry or not.
    EXPECT_EQ(service.orderRefToClientOrderId("12", 0, 0, "20261214"), "12");
    // One reference, two sessions, two client order ids; trimming on both sides.
    EXPECT_EQ(service.orderRefToClientOrderId(" 12", 1, 2, "20261214 "), "c-2");
    EXPECT_EQ(service.orderRefToClientOrderId("12", 1, 3, "20261214"), "c-3");
    // Unknown route, other day: the reference itself.
    EXPECT_EQ(service.orderRefToClientOrderId("12", 1, 2, "20261215"), "12");
    EXPECT_EQ(service.orderRefToClientOrderId(" 99", 1, 2, "20261214"), " 99");

    EXPECT_EQ(service.clientOrderIdToOrderRef("c-3"), "12");
    EXPECT_EQ(service.clientOrderIdToOrderRef("nobody"), "");
    EXPECT_EQ(maps.clientOrderIdForOrderRef("12"), "c-3");  // last writer wins
    GatewayService::OrderRouteInfo route;
    ASSERT_TRUE(maps.routeForClientOrderId("c-2", &route));
    EXPECT_EQ(route.front_id, 1);
    EXPECT_EQ(route.session_id, 2);
}

// An order the broker took on the day after the one it was sent under: the live session's
// route is found on the other day and kept under the new one, unless two days name it.
TEST(OrderIdentityMaps, ASessionRouteIsAdoptedOnTheNextDayOnlyWhenOneDayNamesIt) {
    OrderIdentityMaps maps;
    maps.recordSentOrder("c-1", "12", 1, 2, "20261214");
    EXPECT_EQ(maps.clientOrderIdForRoute("12", 1, 2, "20261215"), "12");
    EXPECT_EQ(maps.adoptSessionRouteOnDay(" 12", 1, 2, "20261215 "), "c-1");
    // Kept: later reports of the new day (a re-login's answer too) find it by the day alone.
    EXPECT_EQ(maps.clientOrderIdForRoute("12", 1, 2, "20261215"), "c-1");
    EXPECT_EQ(maps.clientOrderIdForRoute("12", 1, 2, "20261214"), "c-1");
    // Another session's or an unknown reference: nothing.
    EXPECT_EQ(maps.adoptSessionRouteOnDay("12", 1, 3, "20261215"), "");
    EXPECT_EQ(maps.adoptSessionRouteOnDay("13", 1, 2, "20261215"), "");
    // Two days name the route: which order it is cannot be told.
    maps.recordSentOrder("c-2", "14", 1, 2, "20261214");
    maps.recordSentOrder("c-3", "14", 1, 2, "20261215");
    EXPECT_EQ(maps.adoptSessionRouteOnDay("14", 1, 2, "20261216"), "");
    EXPECT_EQ(maps.clientOrderIdForRoute("14", 1, 2, "20261216"), "14");
}

TEST(OrderIdentityMaps, SystemIdsAreTrimmedAndBlankOnesFindNothing) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();
    maps.recordOrderSysId("SHFE ", "  7001", "c-1");
    maps.recordOrderSysId("SHFE", "   ", "c-blank");

    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", "7001"), "c-1");
    EXPECT_EQ(service.orderSysIdToClientOrderId(" SHFE\t", "7001\n"), "c-1");
    EXPECT_EQ(service.orderSysIdToClientOrderId("DCE", "7001"), "");
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", "   "), "");
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", ""), "");
}

TEST(OrderIdentityMaps, AFailedSendForgetsOnlyItsOwnEntries) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();

    // Refused: nothing of it resolves any more.
    maps.recordSentOrder("c-1", "12", 1, 2, "D");
    maps.forgetFailedOrder("c-1", "12", 1, 2, "D");
    EXPECT_EQ(service.clientOrderIdToOrderRef("c-1"), "");
    EXPECT_EQ(service.orderRefToClientOrderId("12", 1, 2, "D"), "12");
    EXPECT_EQ(maps.clientOrderIdForOrderRef("12"), "");
    EXPECT_FALSE(maps.routeForClientOrderId("c-1", nullptr));

    // Uncertain: the caller forgets nothing, so it still resolves.
    maps.recordSentOrder("c-2", "13", 1, 2, "D");
    EXPECT_EQ(service.clientOrderIdToOrderRef("c-2"), "13");
    EXPECT_EQ(service.orderRefToClientOrderId("13", 1, 2, "D"), "c-2");

    // Entries another order took over stay with it.
    maps.recordSentOrder("c-3", "14", 1, 2, "D");
    maps.recordSentOrder("c-4", "14", 1, 2, "D");
    maps.forgetFailedOrder("c-3", "14", 1, 2, "D");
    EXPECT_EQ(service.orderRefToClientOrderId("14", 1, 2, "D"), "c-4");
    EXPECT_EQ(maps.clientOrderIdForOrderRef("14"), "c-4");
    EXPECT_EQ(service.clientOrderIdToOrderRef("c-4"), "14");
    // The client order id now names another reference: its reverse entry is not touched.
    maps.recordSentOrder("c-5", "15", 1, 2, "D");
    maps.recordSentOrder("c-5", "16", 1, 2, "D");
    maps.forgetFailedOrder("c-5", "15", 1, 2, "D");
    EXPECT_EQ(service.clientOrderIdToOrderRef("c-5"), "16");
    EXPECT_EQ(maps.clientOrderIdForOrderRef("15"), "c-5");
    EXPECT_FALSE(maps.routeForClientOrderId("c-5", nullptr));  // removed unconditionally
}

TEST(OrderIdentityMaps, AClientOrderIdIsHeldOnceWhileAnyMapNamesIt) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();
    maps.recordSentOrder("c-1", "12", 1, 2, "D");
    maps.recordSentOrder("c-1", "12", 1, 2, "D");  // a resend of the same record
    maps.recordOrderSysId("SHFE", "7001", "c-1");
    maps.recordOrderRoute("c-1", 1, 2);
    EXPECT_EQ(maps.clientEntryCount(), 1u);

    // Another order takes the reference over: c-1 stays for its system id alone.
    maps.recordSentOrder("c-2", "12", 1, 2, "D");
    maps.forgetFailedOrder("c-1", "12", 1, 2, "D");
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", "7001"), "c-1");
    EXPECT_EQ(service.orderRefToClientOrderId("12", 1, 2, "D"), "c-2");
    EXPECT_EQ(maps.clientOrderIdForOrderRef("12"), "c-2");
    EXPECT_EQ(maps.clientEntryCount(), 2u);
    // Its system id goes to c-2 as well: nothing names c-1 any more.
    maps.recordOrderSysId("SHFE", "7001", "c-2");
    EXPECT_EQ(maps.clientEntryCount(), 1u);
    EXPECT_EQ(service.clientOrderIdToOrderRef("c-1"), "");

    // The end of the session drops only what the bare reference alone held.
    maps.recordSentOrder("c-3", "13", 1, 2, "D");
    maps.forgetFailedOrder("c-3", "other", 1, 2, "D");  // another reference: ref and index stay
    EXPECT_EQ(maps.clientOrderIdForOrderRef("13"), "c-3");
    EXPECT_EQ(service.clientOrderIdToOrderRef("c-3"), "13");
    peer.forgetSessionOrderReferences();
    EXPECT_EQ(maps.clientOrderIdForOrderRef("13"), "");
    EXPECT_EQ(service.orderRefToClientOrderId("13", 1, 2, "D"), "c-3");
    EXPECT_EQ(maps.clientEntryCount(), 2u);

    // Routes of another trading day are their own.
    maps.recordSentOrder("c-4", "13", 1, 2, "E");
    EXPECT_EQ(service.orderRefToClientOrderId("13", 1, 2, "D"), "c-3");
    EXPECT_EQ(service.orderRefToClientOrderId("13", 1, 2, " E "), "c-4");
    EXPECT_EQ(service.orderRefToClientOrderId("13", 1, 2, "F"), "13");
}

TEST(OrderIdentityMaps, ExecOrdersMapBothWaysByTheirSessionAndForgetOnlyTheirOwn) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();
    maps.recordExecOrder("e-0", "", 1, 2);  // no reference allocated: nothing
    EXPECT_EQ(service.clientExecOrderIdToExecOrderRef("e-0"), "");

    maps.recordExecOrder("e-1", "31", 1, 2);
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 2), "e-1");
    EXPECT_EQ(service.clientExecOrderIdToExecOrderRef("e-1"), "31");
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("32", 1, 2), "32");
    // The same reference of another session is another exercise order.
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 3), "31");
    maps.recordExecOrder("e-2", "31", 1, 3);
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 3), "e-2");
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 2), "e-1");
    std::string ref;
    GatewayService::OrderRouteInfo route;
    ASSERT_TRUE(maps.execOrderForClientId("e-1", &ref, &route));
    EXPECT_EQ(ref, "31");
    EXPECT_EQ(route.session_id, 2);

    // Forgetting needs the same session: e-2 names 31 of session 3.
    maps.forgetExecOrder("e-2", "31", 1, 2);
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 3), "e-2");
    EXPECT_EQ(service.clientExecOrderIdToExecOrderRef("e-2"), "31");
    maps.forgetExecOrder("e-2", "31", 1, 3);
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 3), "31");
    EXPECT_EQ(service.clientExecOrderIdToExecOrderRef("e-2"), "");
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 2), "e-1");
}

// Exercise orders this process did not send are shown under their bare reference: the id keeps
// every route it was shown with, and only those; a sent one is shown under its own id.
TEST(OrderIdentityMaps, AnExecOrderShownUnderItsReferenceKeepsItsRoutes) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();
    const auto sessions = [&](const std::string& id) {
        std::vector<int> out;
        for (const auto& route : maps.execOrderRoutesShownAs(id)) {
            EXPECT_EQ(route.front_id, 1);
            out.push_back(route.session_id);
        }
        return out;
    };
    maps.recordExecOrderRoute("31", 1, 2);
    maps.recordExecOrderRoute("31", 1, 2);  // a later report of the same one
    EXPECT_EQ(sessions("31"), std::vector<int>({2}));
    // This session's own 31 is shown under its id: it adds nothing, nor does a routeless report.
    maps.recordExecOrder("e-1", "31", 1, 5);
    maps.recordExecOrderRoute("31", 1, 5);
    maps.recordExecOrderRoute("31", 0, 0);
    EXPECT_EQ(sessions("31"), std::vector<int>({2}));
    maps.recordExecOrderRoute("31", 1, 3);
    EXPECT_EQ(sessions("31"), std::vector<int>({2, 3}));
    EXPECT_TRUE(sessions("e-1").empty());
    EXPECT_TRUE(sessions("32").empty());

    peer.forgetSessionOrderReferences();
    EXPECT_TRUE(sessions("31").empty());
    maps.recordExecOrderRoute("31", 1, 2);
    peer.clearOrderRouteMaps();
    EXPECT_TRUE(sessions("31").empty());
}

// A trade names its order by exchange number; its bare reference stands in only for this
// session's order that has no exchange number yet.
TEST(OrderIdentityMaps, ATradeFindsItsOrderByExchangeNumberBeforeReference) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();
    maps.recordSentOrder("numbered", "12", 1, 2, "D");
    maps.recordOrderSysId("SHFE", "7001", "numbered");
    maps.recordSentOrder("waiting", "13", 1, 2, "D");
    maps.recordOrderSysId("SHFE", "6001", "earlier");

    struct Case {
        const char* sysId;
        const char* ref;
        const char* owner;
    };
    const Case cases[] = {
        {"7001", "12", "numbered"},  // its own number
        {" 7001 ", "99", "numbered"},  // the number wins over any reference
        {"6001", "13", "earlier"},  // a known number of another order
        {"8001", "12", ""},  // another number under a numbered order's reference
        {"8001", "13", "waiting"},  // no number yet: the reference names it
        {"", "13", "waiting"},
        {"8001", "14", ""},  // nothing names it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maps.clientOrderIdForTrade("SHFE", c.sysId, c.ref), c.owner)
            << c.sysId << " / " << c.ref;
    }
    peer.forgetSessionOrderReferences();
    EXPECT_EQ(maps.clientOrderIdForTrade("SHFE", "8001", "13"), "");
    EXPECT_EQ(maps.clientOrderIdForTrade("SHFE", "7001", "12"), "numbered");
}

TEST(OrderIdentityMaps, TheEndOfASessionForgetsOnlyTheBareReferences) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();
    maps.recordSentOrder("c-1", "12", 1, 2, "D");
    maps.recordOrderSysId("SHFE", "7001", "c-1");
    maps.recordExecOrder("e-1", "31", 1, 2);
    maps.recordExecOrderRoute("31", 1, 2);

    peer.forgetSessionOrderReferences();
    // What names the order with its session stays: the next login's references restart.
    EXPECT_EQ(service.orderRefToClientOrderId("12", 1, 2, "D"), "c-1");
    EXPECT_EQ(service.clientOrderIdToOrderRef("c-1"), "12");
    EXPECT_TRUE(maps.routeForClientOrderId("c-1", nullptr));
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", "7001"), "c-1");
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 2), "e-1");
    EXPECT_EQ(service.clientExecOrderIdToExecOrderRef("e-1"), "31");
    // A bare reference names nothing any more.
    EXPECT_EQ(maps.clientOrderIdForOrderRef("12"), "");
    EXPECT_FALSE(maps.routeForExecOrderRef("31", nullptr));
}

TEST(OrderIdentityMaps, AnotherDayEmptiesEveryMap) {
    GatewayConfig config;
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    auto& maps = peer.orderIdentities();
    maps.recordSentOrder("c-1", "12", 1, 2, "D");
    maps.recordOrderSysId("SHFE", "7001", "c-1");
    maps.recordExecOrder("e-1", "31", 1, 2);
    maps.recordExecOrderRoute("31", 1, 2);

    peer.clearOrderRouteMaps();
    EXPECT_EQ(service.orderRefToClientOrderId("12", 1, 2, "D"), "12");
    EXPECT_EQ(service.clientOrderIdToOrderRef("c-1"), "");
    EXPECT_EQ(maps.clientOrderIdForOrderRef("12"), "");
    EXPECT_FALSE(maps.routeForClientOrderId("c-1", nullptr));
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", "7001"), "");
    EXPECT_EQ(service.execOrderRefToClientExecOrderId("31", 1, 2), "31");
    EXPECT_EQ(service.clientExecOrderIdToExecOrderRef("e-1"), "");
    EXPECT_FALSE(maps.routeForExecOrderRef("31", nullptr));
}

// Another account's day parked and taken back: the client's ids behind its routes go and come
// back whole.
TEST(OrderIdentityMaps, SwappedContentsGoAndComeBackWhole) {
    gateway_detail::OrderIdentityMaps live;
    gateway_detail::OrderIdentityMaps parked;
    live.recordSentOrder("c-1", "12", 1, 2, "20261214");
    live.recordOrderSysId("SHFE", "  77", "c-1");
    live.recordExecOrder("x-1", "13", 1, 2);
    live.swapContents(parked);
    EXPECT_EQ(live.clientOrderIdForRoute("12", 1, 2, "20261214"), "12");
    EXPECT_EQ(live.clientOrderIdForSysId("SHFE", "77"), "");
    EXPECT_EQ(live.clientEntryCount(), 0u);
    live.recordSentOrder("c-9", "12", 1, 5, "20261214");
    live.swapContents(parked);
    EXPECT_EQ(live.clientOrderIdForRoute("12", 1, 2, "20261214"), "c-1");
    EXPECT_EQ(live.clientOrderIdForRoute("12", 1, 5, "20261214"), "12");
    EXPECT_EQ(live.clientOrderIdForSysId("SHFE", "77"), "c-1");
    EXPECT_EQ(live.clientExecOrderIdForRoute("13", 1, 2), "x-1");
    EXPECT_EQ(parked.clientOrderIdForRoute("12", 1, 5, "20261214"), "c-9");
}

// A new trading day: the ids of the ended days' orders go with every map naming them, except
// kept ones (still working), ids sent again on the new day (their old route goes), and sends
// no return named yet, which stay until the next day so that a first return on the new day
// still finds its order.
TEST(OrderIdentityMaps, OrdersOfEndedDaysGoExceptThoseStillNeeded) {
    OrderIdentityMaps maps;
    const auto sent = [&](const std::string& id, const std::string& ref, const std::string& day,
                          const std::string& sysId) {
        maps.recordSentOrder(id, ref, 1, 2, day);
        maps.recordOrderRoute(id, 1, 2, day);
        if (!sysId.empty()) maps.recordOrderSysId("SHFE", sysId, id, day);
    };
    sent("done", "11", "20261214", "701");
    sent("working", "12", "20261214", "702");
    sent("again", "13", "20261214", "703");
    sent("again", "21", "20261215", "801");  // the same id, a new order of the new day
    sent("today", "22", "20261215", "802");
    maps.recordSentOrder("on-its-way", "14", 1, 2, "20261214");  // no return yet
    maps.recordOrderSysId("SHFE", "\xb3\xa1", "done", "20261214");  // not UTF-8
    EXPECT_EQ(maps.clientEntryCount(), 5u);

    EXPECT_EQ(maps.forgetOrdersBefore("20261215", {"working"}), 1u);
    EXPECT_EQ(maps.clientEntryCount(), 4u);
    EXPECT_EQ(maps.clientOrderIdForRoute("11", 1, 2, "20261214"), "11");
    EXPECT_EQ(maps.clientOrderIdForSysId("SHFE", "701"), "");
    EXPECT_EQ(maps.brokerOrderSysId("SHFE", "\xef\xbf\xbd\xef\xbf\xbd"),
              "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_FALSE(maps.routeForClientOrderId("done", nullptr));
    // Kept: the working order's route, number and reference; the new day's orders.
    EXPECT_EQ(maps.clientOrderIdForRoute("12", 1, 2, "20261214"), "working");
    EXPECT_EQ(maps.clientOrderIdForSysId("SHFE", "702"), "working");
    EXPECT_EQ(maps.orderRefForClientOrderId("working"), "12");
    EXPECT_EQ(maps.clientOrderIdForRoute("21", 1, 2, "20261215"), "again");
    EXPECT_EQ(maps.clientOrderIdForRoute("22", 1, 2, "20261215"), "today");
    // The reused id's old route is gone; its new order is whole.
    EXPECT_EQ(maps.clientOrderIdForRoute("13", 1, 2, "20261214"), "13");
    EXPECT_EQ(maps.orderRefForClientOrderId("again"), "21");
    // The send still on its way is found when the broker takes it on the new day.
    EXPECT_EQ(maps.adoptSessionRouteOnDay("14", 1, 2, "20261215"), "on-its-way");

    // The next day: everything of the ended days goes but the kept order; the day no route
    // uses any more goes too, and the old day's routes are still found.
    maps.recordOrderRoute("on-its-way", 1, 2, "20261215");
    EXPECT_EQ(maps.forgetOrdersBefore("20261216", {"working"}), 3u);
    EXPECT_EQ(maps.clientEntryCount(), 1u);
    EXPECT_EQ(maps.clientOrderIdForRoute("12", 1, 2, "20261214"), "working");
    EXPECT_EQ(maps.clientOrderIdForRoute("22", 1, 2, "20261215"), "22");
    maps.recordSentOrder("new", "31", 1, 2, "20261216");
    EXPECT_EQ(maps.clientOrderIdForRoute("31", 1, 2, "20261216"), "new");
    EXPECT_EQ(maps.clientOrderIdForRoute("12", 1, 2, "20261214"), "working");

    // Once it is no longer kept it goes; a send no return named goes a day later; ids recorded
    // with no day stay.
    maps.recordOrderRoute("undated", 1, 2);
    EXPECT_EQ(maps.forgetOrdersBefore("20261217", {}), 1u);
    EXPECT_EQ(maps.clientEntryCount(), 2u);
    EXPECT_EQ(maps.clientOrderIdForRoute("31", 1, 2, "20261216"), "new");
    EXPECT_EQ(maps.forgetOrdersBefore("20261218", {}), 1u);
    EXPECT_EQ(maps.clientEntryCount(), 1u);
    EXPECT_EQ(maps.clientOrderIdForRoute("31", 1, 2, "20261216"), "31");
    EXPECT_TRUE(maps.routeForClientOrderId("undated", nullptr));
}

}  // namespace
