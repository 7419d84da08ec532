#pragma once

// The twelve broker query operations of the service, each by its name, called with neutral
// arguments: for tables that expect the same answer from all of them.

#include <functional>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"

namespace gwtest {

struct QueryOp {
    const char* name;     // the operation, as its log lines name it
    const char* request;  // the broker request it sends
    std::function<int(GatewayService&)> call;
};

inline std::vector<QueryOp> allQueryOps() {
    namespace gt = gateway::types;
    return {
        {"queryOrders", "ReqQryOrder",
         [](GatewayService& s) { return s.queryOrders(gt::QueryOrdersRequest{}); }},
        {"queryTrades", "ReqQryTrade",
         [](GatewayService& s) { return s.queryTrades(gt::QueryTradesRequest{}); }},
        {"queryPositions", "ReqQryInvestorPosition",
         [](GatewayService& s) { return s.queryPositions(gt::QueryPositionsRequest{}); }},
        {"queryPositionDetails", "ReqQryInvestorPositionDetail",
         [](GatewayService& s) { return s.queryPositionDetails(0); }},
        {"queryExecOrders", "ReqQryExecOrder",
         [](GatewayService& s) { return s.queryExecOrders(gt::QueryExecOrdersRequest{}); }},
        {"queryAccount", "ReqQryTradingAccount",
         [](GatewayService& s) { return s.queryAccount(gt::QueryAccountRequest{}); }},
        {"queryAccountDetail", "ReqQryTradingAccount",
         [](GatewayService& s) { return s.queryAccountDetail("client"); }},
        {"queryInvestorInfo", "ReqQryInvestor",
         [](GatewayService& s) { return s.queryInvestorInfo(); }},
        {"queryInstrument", "ReqQryInstrument",
         [](GatewayService& s) { return s.queryInstrument("rb2610"); }},
        {"queryExchange", "ReqQryExchange", [](GatewayService& s) { return s.queryExchange(""); }},
        {"queryProduct", "ReqQryProduct", [](GatewayService& s) { return s.queryProduct("", ""); }},
        {"queryBrokerTradingParams", "ReqQryBrokerTradingParams",
         [](GatewayService& s) { return s.queryBrokerTradingParams(); }},
    };
}

}  // namespace gwtest
