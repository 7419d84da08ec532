// Trader handler: order, trade, exercise-order, position, account and investor queries.

#include <cstring>

#include "adapters/ctp/ctp_trader_handler.h"
#include "ctp_callback_guard.h"
#include "ctp_trader_handler_internal.h"
#include "infra/logger.h"

using namespace trader_handler_detail;

// Sends the account-side queries and turns their answers, which arrive row by row, into log lines
// and callback calls. Each request method checks the login, zeroes a request struct, reports a new
// id to the caller and only then hands the struct to the API. The matching OnRspQry method later
// gets the rows under that id. All but OnRspQryExecOrder pass them to handleQueryResponse with a
// static QueryShape and two lambdas, one to log a row and one to deliver it. Callbacks run under
// the shared callback mutex, and an exception stops at the OnRspQry method, which logs it.
void logTradeOffsetProbe(const std::string& prefix, const char* source,
                         const CThostFtdcTradeField& t);

namespace {

// First logs the header line for each response, rows and errors alike. OnError logs it only for a
// failed response, which suits the position queries, whose row lines already carry the request id
// and the last flag.
enum class Header { First, OnError };

// The fixed texts of one query kind. The handlers keep these as static constants built from string
// literals, so the raw pointers stay valid for the life of the program and nothing here is owned.
struct QueryShape {
    const char* header;  // "OnRspQryOrder: RequestID="
    Header header_when;
    // Passed to errorCallback as the name of the failed request, so a consumer that compares this
    // text depends on its exact spelling.
    const char* label;       // error label
    // Logged when a query ends without rows, unless the call supplies its own text in
    // empty_line_override.
    const char* empty_line;  // null: none
    // Logged after the last delivery of a successful query. A failed query returns before it gets
    // there.
    const char* done_line;   // null: none
};

// Builds the text from the header, the id and the flag. The header must therefore end in
// "RequestID=", because the number is appended straight after it.
std::string headerLine(const CTPTraderHandler& h, const QueryShape& s, int id, bool last) {
    return HandlerAccess::logPrefix(h) + s.header + num(id) + ", bIsLast=" + lastText(last);
}

// The common shape of a query response: error to errorCallback only; a row logged and handed
// to its slot; a query that ends without rows still hands one all-zero last row.
template <typename Record, typename RowLog, typename Slot>
void handleQueryResponse(CTPTraderHandler& h, const QueryShape& s, Record* record,
                         CThostFtdcRspInfoField* info, int id, bool last, RowLog rowLog,
                         Slot callSlot, const std::string& empty_line_override = std::string()) {
    // Comes before the error check, so a failed response of a First shape has its header in the
    // log as well.
    if (s.header_when == Header::First) LOG_INFO(headerLine(h, s, id, last));
    // An error wins over a row: if both arrive together, the record is neither logged nor
    // delivered. The slot gets no closing row either, so a consumer waiting for the last flag has
    // to end its wait from errorCallback.
    if (h.IsErrorRspInfo(info)) {
        if (s.header_when == Header::OnError) LOG_INFO(headerLine(h, s, id, last) + ", error");
        std::lock_guard<std::mutex> lock(HandlerAccess::callbackMutex(h));
        // The callback is tested and called under one lock, so it can't be swapped between the two
        // by code that holds the same mutex. Dereferencing info relies on IsErrorRspInfo being
        // true only for a non-null pointer.
        if (HandlerAccess::errorCallback(h))
            HandlerAccess::errorCallback(h)(id, *info, s.label, nullptr);
        return;
    }
    if (record != nullptr) {
        // Row logging runs before the mutex is taken, so formatting a long row doesn't hold up
        // other users of the callbacks. It also happens when no callback is registered, since that
        // test sits inside the slot lambda.
        rowLog(*record);
        {
            // The mutex is a plain std::mutex and stays locked during the consumer's code. A
            // callback must not take it again on the same thread, and a slow callback delays the
            // others that need it.
            std::lock_guard<std::mutex> lock(HandlerAccess::callbackMutex(h));
            callSlot(*record, last);
        }
        if (last && s.done_line) LOG_INFO(HandlerAccess::logPrefix(h) + s.done_line);
        return;
    }
    // A response with neither error nor row matters only as the end of the query. Without the last
    // flag there is nothing to report and more responses are expected.
    if (!last) return;
    // The override takes precedence over the shape's text. The position handlers use it because
    // their line includes the request id, which a static shape can't hold.
    if (!empty_line_override.empty()) {
        LOG_INFO(HandlerAccess::logPrefix(h) + empty_line_override);
    } else if (s.empty_line) {
        LOG_INFO(HandlerAccess::logPrefix(h) + s.empty_line);
    }
    // Tells the consumer that the query is over although it found nothing. With id 7 and no rows,
    // the slot gets one zeroed record with last=true. A consumer must look at the key fields
    // before storing it, as the flag alone doesn't tell it from a real final row.
    Record empty;
    std::memset(&empty, 0, sizeof(empty));
    {
        std::lock_guard<std::mutex> lock(HandlerAccess::callbackMutex(h));
        callSlot(empty, true);
    }
    if (s.done_line) LOG_INFO(HandlerAccess::logPrefix(h) + s.done_line);
}

// Personal data of the investor record reaches the log only as present/absent and its length.
template <std::size_t N>
std::string presence(const char (&field)[N]) {
    // strnlen stops at N, so a field filled to the brim without a terminating zero is still
    // measured within its array. Eleven characters in a longer field give "present (len=11)", and
    // a field starting with a zero byte gives "absent".
    const std::size_t n = strnlen(field, N);
    return n == 0 ? std::string("absent") : "present (len=" + num(n) + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

int CTPTraderHandler::ReqQryOrder(const RequestIdCallback& onRequestId) {
    // Refuses early, before an id is used up or onRequestId is called. The CTP API also returns -1
    // for a failed connection, so a caller can't tell the two cases apart by this value.
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryOrderField req;
    // Zeroing must come before fillBrokerInvestor, which would otherwise be wiped. It also leaves
    // the optional filters as empty strings, which CTP reads as no restriction.
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    const int id = nextRequestId();
    // Reported before the request goes out, because the answer arrives on an API thread and may
    // come before callApi returns. The caller can thus register the id in time. If the send then
    // fails, the id has already been announced, and the caller has to drop it on a nonzero result.
    if (onRequestId) onRequestId(id);
    // The lambda uses the pointer that callApi hands it, not the one tested at the top, which
    // could have changed since. It borrows req and id by reference, so it has to run before this
    // method returns.
    return callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryOrder(&req, id); });
}

// Sets no filter beyond broker and investor. The returned value is the send result, with 0 for
// accepted; the trades themselves arrive through OnRspQryTrade.
int CTPTraderHandler::ReqQryTrade(const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryTradeField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    return callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryTrade(&req, id); });
}

// The three filters are independent, and each one left empty widens the query. With all three
// empty, the request is limited to the broker and investor alone.
int CTPTraderHandler::ReqQryExecOrder(const std::string& instrument_id,
                                      const std::string& exchange_id,
                                      const std::string& exec_order_sys_id,
                                      const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryExecOrderField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    // Skipped for an empty string, so the field keeps its zeroes from memset and the query covers
    // all instruments.
    if (!instrument_id.empty()) copyField(req.InstrumentID, instrument_id, 80);
    if (!exchange_id.empty()) copyField(req.ExchangeID, exchange_id, 8);
    if (!exec_order_sys_id.empty()) copyField(req.ExecOrderSysID, exec_order_sys_id, 20);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    return callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryExecOrder(&req, id); });
}

// A zero result means only that the request was accepted. Positions come later through
// OnRspQryInvestorPosition, one row per call, under the id given to onRequestId.
int CTPTraderHandler::ReqQryInvestorPosition(const std::string& instrument_id,
                                             const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryInvestorPositionField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    if (!instrument_id.empty()) copyField(req.InstrumentID, instrument_id, 80);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    return callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryInvestorPosition(&req, id); });
}

// Asks for the single open lots behind the totals of ReqQryInvestorPosition, with the same
// optional instrument filter. The answers go to positionDetailCallback, not positionCallback.
int CTPTraderHandler::ReqQryInvestorPositionDetail(const std::string& instrument_id,
                                                   const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryInvestorPositionDetailField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    if (!instrument_id.empty()) copyField(req.InstrumentID, instrument_id, 80);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    return callApi(
        [&](CThostFtdcTraderApi* api) { return api->ReqQryInvestorPositionDetail(&req, id); });
}

// Takes no instrument filter, so the answer covers the legs of all combinations the investor
// holds.
int CTPTraderHandler::ReqQryInvestorPositionCombineDetail(const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryInvestorPositionCombineDetailField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    return callApi([&](CThostFtdcTraderApi* api) {
        return api->ReqQryInvestorPositionCombineDetail(&req, id);
    });
}

// The account is selected only by what fillBrokerInvestor sets; currency and other filters stay
// zeroed.
int CTPTraderHandler::ReqQryTradingAccount(const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryTradingAccountField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    return callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryTradingAccount(&req, id); });
}

int CTPTraderHandler::ReqQryInvestor(const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryInvestorField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryInvestor(&req, id); });
    // Written after the call returns, so the response header with the same request may already
    // stand above it in the log.
    LOG_INFO(log_prefix + "ReqQryInvestor, ret: " + num(ret));
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Responses

void CTPTraderHandler::OnRspQryOrder(CThostFtdcOrderField* pOrder, CThostFtdcRspInfoField* pRspInfo,
                                     int nRequestID, bool bIsLast) try {
    // Initialised once on the first response and shared by all later ones. Anything that varies by
    // request, such as the id, has to travel as an argument or a lambda capture.
    static const QueryShape shape{"OnRspQryOrder: RequestID=", Header::First, "QryOrder",
                                  "No order data, sending empty is_last message",
                                  "=== Query Order Complete ==="};
    handleQueryResponse(
        *this, shape, pOrder, pRspInfo, nRequestID, bIsLast,
        [this](const CThostFtdcOrderField& o) {
            LOG_INFO(log_prefix + "Order: " + fieldText(o.OrderRef) +
                     ", Instrument: " + fieldText(o.InstrumentID) +
                     ", Status: " + ch(o.OrderStatus) + ", Volume: " + num(o.VolumeTotalOriginal) +
                     ", Traded: " + num(o.VolumeTraded));
        },
        [this, nRequestID](const CThostFtdcOrderField& o, bool last) {
            // The test runs under the callback mutex, as handleQueryResponse takes it before
            // calling this lambda. The order, trade and exercise-order callbacks get a constant
            // true before the request id, an argument the other callbacks here don't have.
            if (orderCallback) orderCallback(o, last, true, nRequestID);
        });
} catch (...) {
    // The handler is a function-try-block, so this also catches what the lambdas and the
    // consumer's callback throw. Nothing escapes into the API thread that made the call. Locks are
    // released during unwinding, but the response is not delivered again.
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryOrder");
}

void CTPTraderHandler::OnRspQryTrade(CThostFtdcTradeField* pTrade, CThostFtdcRspInfoField* pRspInfo,
                                     int nRequestID, bool bIsLast) try {
    static const QueryShape shape{"OnRspQryTrade: RequestID=", Header::First, "QryTrade",
                                  "No trade data, sending empty is_last message",
                                  "=== Query Trade Complete ==="};
    handleQueryResponse(
        *this, shape, pTrade, pRspInfo, nRequestID, bIsLast,
        [this](const CThostFtdcTradeField& t) {
            LOG_INFO(log_prefix + "Trade: " + fieldText(t.TradeID) +
                     ", Instrument: " + fieldText(t.InstrumentID) + ", Price: " + num(t.Price) +
                     ", Volume: " + num(t.Volume) + ", Time: " + fieldText(t.TradeTime));
            // Runs as part of the row log, so before the mutex is taken and before tradeCallback
            // sees the trade. The zeroed closing row doesn't pass through here.
            logTradeOffsetProbe(log_prefix, "OnRspQryTrade", t);
        },
        [this, nRequestID](const CThostFtdcTradeField& t, bool last) {
            if (tradeCallback) tradeCallback(t, last, true, nRequestID);
        });
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryTrade");
}

// Written out without handleQueryResponse, and it differs in two ways: the row contents are not
// logged, and one lock spans the whole decision, including the completion line.
void CTPTraderHandler::OnRspQryExecOrder(CThostFtdcExecOrderField* pExecOrder,
                                         CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                         bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspQryExecOrder: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    const bool failed = IsErrorRspInfo(pRspInfo);
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (failed) {
        if (errorCallback) errorCallback(nRequestID, *pRspInfo, "QryExecOrder", nullptr);
        return;
    }
    // Without a registered callback the response ends here, so the completion line is missing even
    // for the last one. Errors were handled above and don't depend on this callback.
    if (!execOrderCallback) return;
    if (pExecOrder != nullptr) {
        execOrderCallback(*pExecOrder, bIsLast, true, nRequestID);
    } else if (bIsLast) {
        // Same closing convention as the shared helper: an empty result becomes one zeroed record
        // with the last flag set.
        CThostFtdcExecOrderField empty;
        std::memset(&empty, 0, sizeof(empty));
        execOrderCallback(empty, true, true, nRequestID);
    } else {
        return;
    }
    if (bIsLast) LOG_INFO(log_prefix + "=== Query ExecOrder Complete ===");
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryExecOrder");
}

void CTPTraderHandler::OnRspQryInvestorPosition(CThostFtdcInvestorPositionField* pInvestorPosition,
                                                CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                                bool bIsLast) try {
    // Both optional lines are null. The empty case is covered by the override passed below, and
    // the end of the query shows as bIsLast in the final row line.
    static const QueryShape shape{"OnRspQryInvestorPosition: RequestID=", Header::OnError,
                                  "QryInvestorPosition", nullptr, nullptr};
    handleQueryResponse(
        *this, shape, pInvestorPosition, pRspInfo, nRequestID, bIsLast,
        [this, nRequestID, bIsLast](const CThostFtdcInvestorPositionField& p) {
            LOG_INFO(log_prefix + "Position InstrumentID=" + fieldText(p.InstrumentID) +
                     " PosiDirection=" + ch(p.PosiDirection) + " Position=" + num(p.Position) +
                     " TodayPosition=" + num(p.TodayPosition) + " YdPosition=" + num(p.YdPosition) +
                     " UseMargin=" + num(p.UseMargin) + " OpenCost=" + num(p.OpenCost) +
                     " PositionCost=" + num(p.PositionCost) +
                     " PositionProfit=" + num(p.PositionProfit) + " RequestID=" + num(nRequestID) +
                     " bIsLast=" + lastText(bIsLast));
            // Adds a second line only if at least one of the seven frozen counts is nonzero, which
            // keeps the log short for ordinary positions. A row with LongFrozen=2 and the rest 0
            // gets both lines.
            if (p.LongFrozen != 0 || p.ShortFrozen != 0 || p.StrikeFrozen != 0 ||
                p.YdStrikeFrozen != 0 || p.AbandonFrozen != 0 || p.CombLongFrozen != 0 ||
                p.CombShortFrozen != 0) {
                LOG_INFO(log_prefix + "PositionFreeze InstrumentID=" + fieldText(p.InstrumentID) +
                         " PosiDirection=" + ch(p.PosiDirection) +
                         " PositionDate=" + ch(p.PositionDate) + " Position=" + num(p.Position) +
                         " TodayPosition=" + num(p.TodayPosition) +
                         " YdPosition=" + num(p.YdPosition) + " LongFrozen=" + num(p.LongFrozen) +
                         " ShortFrozen=" + num(p.ShortFrozen) + " StrikeFrozen=" +
                         num(p.StrikeFrozen) + " YdStrikeFrozen=" + num(p.YdStrikeFrozen) +
                         " AbandonFrozen=" + num(p.AbandonFrozen) + " CombLongFrozen=" +
                         num(p.CombLongFrozen) + " CombShortFrozen=" + num(p.CombShortFrozen));
            }
        },
        [this, nRequestID](const CThostFtdcInvestorPositionField& p, bool last) {
            // Gets the full record whether or not a freeze line was written, as the test above
            // affects the log alone.
            if (positionCallback) positionCallback(p, last, nRequestID);
        },
        "Position empty RequestID=" + num(nRequestID) + " bIsLast=1");
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryInvestorPosition");
}

void CTPTraderHandler::OnRspQryInvestorPositionDetail(
    CThostFtdcInvestorPositionDetailField* pInvestorPositionDetail,
    CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) try {
    static const QueryShape shape{"OnRspQryInvestorPositionDetail: RequestID=", Header::OnError,
                                  "QryInvestorPositionDetail", nullptr, nullptr};
    handleQueryResponse(
        *this, shape, pInvestorPositionDetail, pRspInfo, nRequestID, bIsLast,
        [this, nRequestID, bIsLast](const CThostFtdcInvestorPositionDetailField& d) {
            const std::string open_date = fieldText(d.OpenDate);
            const std::string day = fieldText(d.TradingDay);
            // The text comparison orders the dates correctly because both are fixed-width year,
            // month and day digits. Any earlier day counts, not just the previous one, so a lot
            // opened a week ago is YESTERDAY too. An equal date, or either one missing, gives
            // TODAY. The result goes to the log only; the callback gets the raw dates.
            const bool yesterday = !open_date.empty() && !day.empty() && open_date < day;
            LOG_INFO(log_prefix + "PositionDetail InstrumentID=" + fieldText(d.InstrumentID) +
                     " ExchangeID=" + fieldText(d.ExchangeID) + " Direction=" + ch(d.Direction) +
                     " HedgeFlag=" + ch(d.HedgeFlag) + " TradeID=" + fieldText(d.TradeID) +
                     " TradingDay=" + day + " OpenDate=" + open_date +
                     " Age=" + (yesterday ? "YESTERDAY" : "TODAY") + " Volume=" + num(d.Volume) +
                     " CloseVolume=" + num(d.CloseVolume) + " OpenPrice=" + num(d.OpenPrice) +
                     " LastSettlementPrice=" + num(d.LastSettlementPrice) + " CloseProfitByDate=" +
                     num(d.CloseProfitByDate) + " CloseProfitByTrade=" + num(d.CloseProfitByTrade) +
                     " RequestID=" + num(nRequestID) + " bIsLast=" + lastText(bIsLast));
        },
        [this, nRequestID](const CThostFtdcInvestorPositionDetailField& d, bool last) {
            // Rows are passed on one by one with nothing summed, so any totals per instrument are
            // up to the consumer.
            if (positionDetailCallback) positionDetailCallback(d, last, nRequestID);
        },
        "PositionDetail empty RequestID=" + num(nRequestID) + " bIsLast=1");
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryInvestorPositionDetail");
}

void CTPTraderHandler::OnRspQryInvestorPositionCombineDetail(
    CThostFtdcInvestorPositionCombineDetailField* pDetail, CThostFtdcRspInfoField* pRspInfo,
    int nRequestID, bool bIsLast) try {
    // No empty line, no completion line and no override, so a query that finds no combinations
    // leaves no trace in the log. The callback still gets its zeroed last row.
    static const QueryShape shape{
        "OnRspQryInvestorPositionCombineDetail: RequestID=", Header::OnError,
        "QryInvestorPositionCombineDetail", nullptr, nullptr};
    handleQueryResponse(
        *this, shape, pDetail, pRspInfo, nRequestID, bIsLast,
        [this, nRequestID, bIsLast](const CThostFtdcInvestorPositionCombineDetailField& c) {
            LOG_INFO(log_prefix + "CombineDetail CombInstrumentID=" +
                     fieldText(c.CombInstrumentID) + " InstrumentID=" + fieldText(c.InstrumentID) +
                     " ComTradeID=" + fieldText(c.ComTradeID) + " TradeID=" + fieldText(c.TradeID) +
                     " LegID=" + num(c.LegID) + " LegMultiple=" + num(c.LegMultiple) +
                     " TotalAmt=" + num(c.TotalAmt) + " Direction=" + ch(c.Direction) +
                     " Margin=" + num(c.Margin) + " RequestID=" + num(nRequestID) +
                     " bIsLast=" + lastText(bIsLast));
        },
        [this, nRequestID](const CThostFtdcInvestorPositionCombineDetailField& c, bool last) {
            if (positionCombineCallback) positionCombineCallback(c, last, nRequestID);
        });
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryInvestorPositionCombineDetail");
}

void CTPTraderHandler::OnRspQryTradingAccount(CThostFtdcTradingAccountField* pTradingAccount,
                                              CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                              bool bIsLast) try {
    static const QueryShape shape{
        "OnRspQryTradingAccount: RequestID=", Header::First, "QryTradingAccount",
        "No account data, sending empty is_last message", "=== Query Account Complete ==="};
    handleQueryResponse(
        *this, shape, pTradingAccount, pRspInfo, nRequestID, bIsLast,
        [this](const CThostFtdcTradingAccountField& a) {
            // One account fills twelve separate log lines with no lock held, so lines from other
            // threads may fall between them.
            LOG_INFO(log_prefix + "=== Trading Account ===");
            LOG_INFO(log_prefix + "AccountID: " + fieldText(a.AccountID));
            LOG_INFO(log_prefix + "PreBalance: " + num(a.PreBalance));
            LOG_INFO(log_prefix + "Balance: " + num(a.Balance));
            LOG_INFO(log_prefix + "Available: " + num(a.Available));
            LOG_INFO(log_prefix + "CurrMargin: " + num(a.CurrMargin));
            LOG_INFO(log_prefix + "CloseProfit: " + num(a.CloseProfit));
            LOG_INFO(log_prefix + "PositionProfit: " + num(a.PositionProfit));
            LOG_INFO(log_prefix + "Commission: " + num(a.Commission));
            LOG_INFO(log_prefix + "FrozenMargin: " + num(a.FrozenMargin));
            LOG_INFO(log_prefix + "FrozenCash: " + num(a.FrozenCash));
            LOG_INFO(log_prefix + "FrozenCommission: " + num(a.FrozenCommission));
        },
        [this, nRequestID](const CThostFtdcTradingAccountField& a, bool last) {
            if (accountCallback) accountCallback(a, last, nRequestID);
        });
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryTradingAccount");
}

void CTPTraderHandler::OnRspQryInvestor(CThostFtdcInvestorField* pInvestor,
                                        CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                        bool bIsLast) try {
    // The error label is "QueryInvestor", unlike the "Qry" labels of the other queries. Code that
    // matches labels in errorCallback has to use this spelling.
    static const QueryShape shape{"OnRspQryInvestor: RequestID=", Header::First, "QueryInvestor",
                                  "No investor data, sending empty is_last message", nullptr};
    handleQueryResponse(
        *this, shape, pInvestor, pRspInfo, nRequestID, bIsLast,
        [this](const CThostFtdcInvestorField& i) {
            LOG_INFO(log_prefix + "=== Investor Info ===");
            LOG_INFO(log_prefix + "InvestorID: " + fieldText(i.InvestorID));
            LOG_INFO(log_prefix + "BrokerID: " + fieldText(i.BrokerID));
            LOG_INFO(log_prefix + "InvestorGroupID: " + fieldText(i.InvestorGroupID));
            LOG_INFO(log_prefix + "InvestorName: " + fieldUtf8(i.InvestorName));
            LOG_INFO(log_prefix + "IdentifiedCardType: " + ch(i.IdentifiedCardType));
            // Only the log is masked this way. investorCallback gets the complete record, with
            // card number, telephone, address and mobile in clear text.
            LOG_INFO(log_prefix + "IdentifiedCardNo: " + presence(i.IdentifiedCardNo));
            LOG_INFO(log_prefix + "IsActive: " + num(i.IsActive));
            LOG_INFO(log_prefix + "Telephone: " + presence(i.Telephone));
            LOG_INFO(log_prefix + "Address: " + presence(i.Address));
            LOG_INFO(log_prefix + "OpenDate: " + fieldText(i.OpenDate));
            LOG_INFO(log_prefix + "Mobile: " + presence(i.Mobile));
        },
        [this, nRequestID](const CThostFtdcInvestorField& i, bool last) {
            if (investorCallback) investorCallback(i, last, nRequestID);
        });
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryInvestor");
}
