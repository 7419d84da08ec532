// Trader handler: instrument, exchange, product, rate and broker-parameter queries.

#include <cstring>

#include "adapters/ctp/ctp_trader_handler.h"
#include "ctp_callback_guard.h"
#include "ctp_trader_handler_internal.h"
#include "infra/logger.h"

using namespace trader_handler_detail;

namespace {

// Queries reference data and rates, and delivers the answers under two different error rules.
// Requests check the login, zero a struct, set filters, take an id, send and log the result. In
// handleReferenceResponse an error reaches errorCallback alone; in handleRateResponse a zeroed
// last row follows it, so the waiting callback still finishes. Both hold the callback mutex while
// they log and deliver rows. On success three requests return the request id and the others 0.
// hedgeOrSpeculation turns '\0' into '1', the CTP flag for speculation, and keeps other flags as
// they are.
char hedgeOrSpeculation(char hedge_flag) { return hedge_flag == '\0' ? '1' : hedge_flag; }

// Reference group: an error reaches errorCallback only; rows go to the slot; a query that ends
// without rows hands one all-zero last row; the completion line follows every last answer.
template <typename Record, typename RowLog, typename Slot>
void handleReferenceResponse(CTPTraderHandler& h, const char* kind, bool header_debug,
                             const char* label, const char* empty_kind, Record* record,
                             CThostFtdcRspInfoField* info, int id, bool last, RowLog rowLog,
                             Slot& slot) {
    // The kind is used twice, here after "OnRspQry" and again in the completion line, so it has to
    // be the response name without its prefix. The lower-case empty_kind serves only the sentence
    // about missing data.
    const std::string header = HandlerAccess::logPrefix(h) + "OnRspQry" + kind +
                               ": RequestID=" + num(id) + ", bIsLast=" + lastText(last);
    // Each row arrives as its own response and brings its own header. The instrument and product
    // lists can be long, so their headers go to the debug level.
    if (header_debug) {
        LOG_DEBUG(header);
    } else {
        LOG_INFO(header);
    }
    const bool failed = h.IsErrorRspInfo(info);
    // Held until the function returns, so it covers the row log, the callback and the completion
    // line. A callback must not lock this mutex again on the same thread.
    std::lock_guard<std::mutex> lock(HandlerAccess::callbackMutex(h));
    // Checked before the record, so a row that comes with an error is dropped. The return also
    // skips the completion line, and the slot learns nothing of the failure; a consumer has to
    // match the id in errorCallback.
    if (failed) {
        if (HandlerAccess::errorCallback(h))
            HandlerAccess::errorCallback(h)(id, *info, label, nullptr);
        return;
    }
    // The slot is a reference to the handler's own callback member, so this test sees its state
    // under the lock and not an earlier copy. With no callback set, rows are not even logged, but
    // the last response still gets its completion line.
    if (slot) {
        if (record != nullptr) {
            rowLog(*record);
            slot(*record, last, id);
        } else if (!last) {
            // An empty response in the middle of a query carries nothing to deliver, and the end
            // is still to come.
            return;
        } else {
            LOG_INFO(HandlerAccess::logPrefix(h) + "No " + empty_kind +
                     " data, sending empty is_last message");
            // A zeroed record stands for "no data". For id 9 without rows the slot is called once
            // as (empty, true, 9), so the consumer can close the query but must not store the
            // record.
            Record empty;
            std::memset(&empty, 0, sizeof(empty));
            slot(empty, true, id);
        }
    }
    if (last) LOG_INFO(HandlerAccess::logPrefix(h) + "=== Query " + kind + " Complete ===");
}

// Rate group: an error reaches errorCallback and then closes the query with an empty last row.
template <typename Record, typename RowLog, typename CallSlot>
void handleRateResponse(CTPTraderHandler& h, const char* kind, const char* label, Record* record,
                        CThostFtdcRspInfoField* info, int id, bool last, bool slot_set,
                        RowLog rowLog, CallSlot callSlot) {
    LOG_INFO(HandlerAccess::logPrefix(h) + "OnRspQry" + kind + ": RequestID=" + num(id) +
             ", bIsLast=" + lastText(last));
    const bool failed = h.IsErrorRspInfo(info);
    std::lock_guard<std::mutex> lock(HandlerAccess::callbackMutex(h));
    // Prepared up front because two paths need it: the end of a failed query and the end of one
    // without rows.
    Record empty;
    std::memset(&empty, 0, sizeof(empty));
    if (failed) {
        // The order matters to consumers: they learn of the error first and can mark the query as
        // failed before the closing row arrives.
        if (HandlerAccess::errorCallback(h))
            HandlerAccess::errorCallback(h)(id, *info, label, nullptr);
        // Passes true whatever the response's own flag says. If an error comes for id 12 with
        // last=false, the consumer still gets an empty row marked last. Rates that are all zero
        // may therefore mean a failure, which only the preceding errorCallback call reveals.
        if (slot_set) callSlot(empty, true);
        return;
    }
    // The slot lambdas call their callback without testing it, so this flag is what keeps an empty
    // std::function from being called, which would throw.
    if (slot_set) {
        if (record != nullptr) {
            rowLog(*record);
            callSlot(*record, last);
        } else if (!last) {
            return;
        } else {
            // Unlike the reference group, this path writes no line about missing data. An empty
            // result shows in the log only by the lack of a row line before the completion line.
            callSlot(empty, true);
        }
    }
    if (last) LOG_INFO(HandlerAccess::logPrefix(h) + "=== Query " + kind + " Complete ===");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

int CTPTraderHandler::ReqQryInstrument(const std::string& instrument_id,
                                       const RequestIdCallback& onRequestId) {
    // Returns before an id is taken, so onRequestId is not called for a request refused here.
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryInstrumentField req;
    std::memset(&req, 0, sizeof(req));
    // Broker and investor are not filled in, as the instrument list doesn't depend on the account.
    // An empty instrument_id leaves the whole struct zeroed and asks for all instruments.
    if (!instrument_id.empty()) copyField(req.InstrumentID, instrument_id, 80);
    const int id = nextRequestId();
    // Called before sending, so the caller knows the id even if the first row arrives on the API
    // thread while callApi is still running.
    if (onRequestId) onRequestId(id);
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryInstrument(&req, id); });
    // Logs both the id and the raw send result, because the return value below keeps only one of
    // them.
    LOG_INFO(log_prefix + "ReqQryInstrument instrument=" + instrument_id +
             " request_id=" + num(id) + " ret=" + num(ret));
    // Folds two results into one number: with id 42, a send result of 0 returns 42 and a send
    // result of -2 returns -2. Callers have to test for a negative value, since nonzero doesn't
    // mean failure here.
    return ret == 0 ? id : ret;
}

// Returns the plain send result, so 0 means accepted. The id is available only through
// onRequestId, unlike in ReqQryInstrument.
int CTPTraderHandler::ReqQryExchange(const std::string& exchange_id,
                                     const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryExchangeField req;
    std::memset(&req, 0, sizeof(req));
    if (!exchange_id.empty()) copyField(req.ExchangeID, exchange_id, 8);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryExchange(&req, id); });
    LOG_INFO(log_prefix + "ReqQryExchange, exchange_id=" + exchange_id + ", ret=" + num(ret));
    return ret;
}

// Product and exchange narrow the query independently. Giving only exchange_id asks for all
// products of that exchange.
int CTPTraderHandler::ReqQryProduct(const std::string& product_id, const std::string& exchange_id,
                                    const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryProductField req;
    std::memset(&req, 0, sizeof(req));
    if (!product_id.empty()) copyField(req.ProductID, product_id, 80);
    if (!exchange_id.empty()) copyField(req.ExchangeID, exchange_id, 8);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    const int ret = callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryProduct(&req, id); });
    LOG_INFO(log_prefix + "ReqQryProduct, product_id=" + product_id +
             ", exchange_id=" + exchange_id + ", ret=" + num(ret));
    return ret;
}

// The parameters belong to an account, so broker and investor are filled in here, unlike in the
// instrument, exchange and product queries.
int CTPTraderHandler::ReqQryBrokerTradingParams(const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryBrokerTradingParamsField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryBrokerTradingParams(&req, id); });
    LOG_INFO(log_prefix + "ReqQryBrokerTradingParams, ret=" + num(ret));
    return ret;
}

// Offers no onRequestId and returns only the send result, so the caller never learns the id.
// commissionRateCallback doesn't receive one either, which leaves the InstrumentID in the row as
// the link to the request.
int CTPTraderHandler::ReqQryInstrumentCommissionRate(const std::string& instrument_id) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryInstrumentCommissionRateField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    if (!instrument_id.empty()) copyField(req.InstrumentID, instrument_id, 80);
    // Still needed although it isn't passed on to the caller: the API returns it with the
    // response, where it appears in the header line and in errorCallback.
    const int id = nextRequestId();
    const int ret = callApi(
        [&](CThostFtdcTraderApi* api) { return api->ReqQryInstrumentCommissionRate(&req, id); });
    LOG_INFO(log_prefix + "ReqQryInstrumentCommissionRate instrument=" + instrument_id +
             " ret=" + num(ret));
    return ret;
}

// The option counterpart of ReqQryInstrumentCommissionRate, with the same limit: no id reaches the
// caller or optionCommissionRateCallback.
int CTPTraderHandler::ReqQryOptionInstrCommRate(const std::string& instrument_id) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryOptionInstrCommRateField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    if (!instrument_id.empty()) copyField(req.InstrumentID, instrument_id, 80);
    const int id = nextRequestId();
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryOptionInstrCommRate(&req, id); });
    LOG_INFO(log_prefix + "ReqQryOptionInstrCommRate instrument=" + instrument_id +
             " ret=" + num(ret));
    return ret;
}

int CTPTraderHandler::ReqQryInstrumentMarginRate(const std::string& instrument_id,
                                                 char hedge_flag,
                                                 const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryInstrumentMarginRateField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    // Has to follow the memset, which would clear it. A caller that passes '\0' gets the
    // speculation rate, and a flag such as '3' is sent unchanged.
    req.HedgeFlag = hedgeOrSpeculation(hedge_flag);
    if (!instrument_id.empty()) copyField(req.InstrumentID, instrument_id, 80);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    const int ret = callApi(
        [&](CThostFtdcTraderApi* api) { return api->ReqQryInstrumentMarginRate(&req, id); });
    // Logs the flag from the request and not the argument, so a defaulted '\0' shows up as 1.
    LOG_INFO(log_prefix + "ReqQryInstrumentMarginRate instrument=" + instrument_id +
             " hedge_flag=" + ch(req.HedgeFlag) + " request_id=" + num(id) + " ret=" + num(ret));
    // Same convention as ReqQryInstrument: the id on success, otherwise the nonzero send result.
    // The id comes back in marginRateCallback, so a caller can match the rows to this call.
    return ret == 0 ? id : ret;
}

int CTPTraderHandler::ReqQryOptionInstrTradeCost(const std::string& instrument_id, char hedge_flag,
                                                 double input_price, double underlying_price,
                                                 const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryOptionInstrTradeCostField req;
    std::memset(&req, 0, sizeof(req));
    fillBrokerInvestor(&req);
    req.HedgeFlag = hedgeOrSpeculation(hedge_flag);
    if (!instrument_id.empty()) copyField(req.InstrumentID, instrument_id, 80);
    // Both prices go out exactly as given, zero included, with no range check here. The margins
    // and the royalty in the answer are computed by the server from this request.
    req.InputPrice = input_price;
    req.UnderlyingPrice = underlying_price;
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    const int ret = callApi(
        [&](CThostFtdcTraderApi* api) { return api->ReqQryOptionInstrTradeCost(&req, id); });
    LOG_INFO(log_prefix + "ReqQryOptionInstrTradeCost instrument=" + instrument_id +
             " hedge_flag=" + ch(req.HedgeFlag) + " input_price=" + num(input_price) +
             " underlying_price=" + num(underlying_price) + " request_id=" + num(id) +
             " ret=" + num(ret));
    // Returns the id when accepted, and optionTradeCostCallback gets the same number. That allows
    // several calls for one instrument at different prices to be told apart, as the row log
    // doesn't show the input prices.
    return ret == 0 ? id : ret;
}

// ---------------------------------------------------------------------------------------------
// Responses, reference group

void CTPTraderHandler::OnRspQryInstrument(CThostFtdcInstrumentField* pInstrument,
                                          CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                          bool bIsLast) try {
    // The boolean selects the debug level for the header, and the row lambda uses the same level,
    // so the log at info level shows only the completion or empty line of an instrument query.
    handleReferenceResponse(
        *this, "Instrument", true, "QryInstrument", "instrument", pInstrument, pRspInfo, nRequestID,
        bIsLast,
        [&](const CThostFtdcInstrumentField& i) {
            // Runs with the callback mutex held and only if instrumentCallback is set. Names go
            // through fieldUtf8, while ids and codes use fieldText.
            LOG_DEBUG(
                log_prefix + "Instrument queried:" + " InstrumentID=" + fieldText(i.InstrumentID) +
                ", InstrumentName=" + fieldUtf8(i.InstrumentName) + ", ExchangeID=" +
                fieldText(i.ExchangeID) + ", ProductID=" + fieldText(i.ProductID) +
                ", ProductClass=" + ch(i.ProductClass) + ", OptionsType=" + ch(i.OptionsType) +
                ", VolumeMultiple=" + num(i.VolumeMultiple) + ", PriceTick=" + num(i.PriceTick) +
                ", RequestID=" + num(nRequestID) + ", bIsLast=" + lastText(bIsLast));
        },
        instrumentCallback);
} catch (...) {
    // Catches whatever the row log or instrumentCallback throws, after the lock guard has released
    // the mutex. If that happens on the last row, the completion line is not written.
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryInstrument");
}

void CTPTraderHandler::OnRspQryExchange(CThostFtdcExchangeField* pExchange,
                                        CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                        bool bIsLast) try {
    handleReferenceResponse(
        *this, "Exchange", false, "QryExchange", "exchange", pExchange, pRspInfo, nRequestID,
        bIsLast,
        [&](const CThostFtdcExchangeField& e) {
            // The capture by reference is sound because handleReferenceResponse calls the lambda
            // before it returns and never stores it.
            LOG_INFO(log_prefix + "Exchange: " + fieldText(e.ExchangeID) +
                     ", Name: " + fieldUtf8(e.ExchangeName));
        },
        exchangeCallback);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryExchange");
}

void CTPTraderHandler::OnRspQryProduct(CThostFtdcProductField* pProduct,
                                       CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                       bool bIsLast) try {
    handleReferenceResponse(
        *this, "Product", true, "QryProduct", "product", pProduct, pRspInfo, nRequestID, bIsLast,
        [&](const CThostFtdcProductField& p) {
            // Row lines are at info level although this query's header is at debug level, so each
            // product stays visible in a normal log.
            LOG_INFO(log_prefix + "Product: " + fieldText(p.ProductID) + ", Name: " +
                     fieldUtf8(p.ProductName) + ", Exchange: " + fieldText(p.ExchangeID) +
                     ", ProductClass: " + ch(p.ProductClass) + ", PriceTick: " + num(p.PriceTick));
        },
        productCallback);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryProduct");
}

void CTPTraderHandler::OnRspQryBrokerTradingParams(CThostFtdcBrokerTradingParamsField* pParams,
                                                   CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                                   bool bIsLast) try {
    // The fourth text, "broker trading params", is only for the line about missing data;
    // errorCallback gets "QryBrokerTradingParams".
    handleReferenceResponse(
        *this, "BrokerTradingParams", false, "QryBrokerTradingParams", "broker trading params",
        pParams, pRspInfo, nRequestID, bIsLast,
        [&](const CThostFtdcBrokerTradingParamsField& p) {
            LOG_INFO(log_prefix + "BrokerTradingParams: BrokerID=" + fieldText(p.BrokerID) +
                     ", InvestorID=" + fieldText(p.InvestorID) +
                     ", MarginPriceType=" + ch(p.MarginPriceType) + ", OptionRoyaltyPriceType=" +
                     ch(p.OptionRoyaltyPriceType) + ", Algorithm=" + ch(p.Algorithm));
        },
        brokerTradingParamsCallback);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryBrokerTradingParams");
}

// ---------------------------------------------------------------------------------------------
// Responses, rate group

void CTPTraderHandler::OnRspQryInstrumentCommissionRate(
    CThostFtdcInstrumentCommissionRateField* pRate, CThostFtdcRspInfoField* pRspInfo,
    int nRequestID, bool bIsLast) try {
    handleRateResponse(
        *this, "InstrumentCommissionRate", "QryInstrumentCommissionRate", pRate, pRspInfo,
        nRequestID, bIsLast, static_cast<bool>(commissionRateCallback),
        [&](const CThostFtdcInstrumentCommissionRateField& r) {
            LOG_INFO(log_prefix + "CommissionRate: Instrument=" + fieldText(r.InstrumentID) +
                     " OpenByMoney=" + num(r.OpenRatioByMoney) + " OpenByVol=" +
                     num(r.OpenRatioByVolume) + " CloseByMoney=" + num(r.CloseRatioByMoney) +
                     " CloseByVol=" + num(r.CloseRatioByVolume) +
                     " CloseTodayByMoney=" + num(r.CloseTodayRatioByMoney) +
                     " CloseTodayByVol=" + num(r.CloseTodayRatioByVolume));
        },
        [&](const CThostFtdcInstrumentCommissionRateField& r, bool last) {
            // Drops the request id, as this callback takes only the row and the last flag. After
            // an error or an empty result the row is zeroed, so it doesn't name the instrument
            // either.
            commissionRateCallback(r, last);
        });
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryInstrumentCommissionRate");
}

void CTPTraderHandler::OnRspQryOptionInstrCommRate(CThostFtdcOptionInstrCommRateField* pRate,
                                                   CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                                   bool bIsLast) try {
    handleRateResponse(
        *this, "OptionInstrCommRate", "QryOptionInstrCommRate", pRate, pRspInfo, nRequestID,
        bIsLast, static_cast<bool>(optionCommissionRateCallback),
        [&](const CThostFtdcOptionInstrCommRateField& r) {
            // Extends the futures-style open, close and close-today rates with the strike rates.
            // Each pair gives one rate by money and one by volume, logged as received and not
            // combined.
            LOG_INFO(log_prefix + "OptionInstrCommRate: Instrument=" + fieldText(r.InstrumentID) +
                     " OpenByMoney=" + num(r.OpenRatioByMoney) + " OpenByVol=" +
                     num(r.OpenRatioByVolume) + " CloseByMoney=" + num(r.CloseRatioByMoney) +
                     " CloseByVol=" + num(r.CloseRatioByVolume) +
                     " CloseTodayByMoney=" + num(r.CloseTodayRatioByMoney) +
                     " CloseTodayByVol=" + num(r.CloseTodayRatioByVolume) + " StrikeByMoney=" +
                     num(r.StrikeRatioByMoney) + " StrikeByVol=" + num(r.StrikeRatioByVolume));
        },
        [&](const CThostFtdcOptionInstrCommRateField& r, bool last) {
            // Needs no test of its own, since handleRateResponse calls it only when the flag
            // computed above is true.
            optionCommissionRateCallback(r, last);
        });
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryOptionInstrCommRate");
}

void CTPTraderHandler::OnRspQryInstrumentMarginRate(CThostFtdcInstrumentMarginRateField* pRate,
                                                    CThostFtdcRspInfoField* pRspInfo,
                                                    int nRequestID, bool bIsLast) try {
    handleRateResponse(
        *this, "InstrumentMarginRate", "QryInstrumentMarginRate", pRate, pRspInfo, nRequestID,
        bIsLast, static_cast<bool>(marginRateCallback),
        [&](const CThostFtdcInstrumentMarginRateField& r) {
            // IsRelative is logged next to the ratios because it tells whether they are relative
            // to the exchange's rates or stand on their own. The values are passed on unadjusted,
            // so the consumer has to take it into account.
            LOG_INFO(log_prefix + "InstrumentMarginRate: Instrument=" + fieldText(r.InstrumentID) +
                     " HedgeFlag=" + ch(r.HedgeFlag) +
                     " LongByMoney=" + num(r.LongMarginRatioByMoney) +
                     " LongByVol=" + num(r.LongMarginRatioByVolume) +
                     " ShortByMoney=" + num(r.ShortMarginRatioByMoney) + " ShortByVol=" +
                     num(r.ShortMarginRatioByVolume) + " IsRelative=" + num(r.IsRelative));
        },
        [&](const CThostFtdcInstrumentMarginRateField& r, bool last) {
            // The id comes from the enclosing response, so it is present on the zeroed closing row
            // too. A consumer can thus end the right query after an error, even though that row
            // has no InstrumentID.
            marginRateCallback(r, last, nRequestID);
        });
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryInstrumentMarginRate");
}

void CTPTraderHandler::OnRspQryOptionInstrTradeCost(CThostFtdcOptionInstrTradeCostField* pCost,
                                                    CThostFtdcRspInfoField* pRspInfo,
                                                    int nRequestID, bool bIsLast) try {
    handleRateResponse(
        *this, "OptionInstrTradeCost", "QryOptionInstrTradeCost", pCost, pRspInfo, nRequestID,
        bIsLast, static_cast<bool>(optionTradeCostCallback),
        [&](const CThostFtdcOptionInstrTradeCostField& r) {
            LOG_INFO(log_prefix + "OptionInstrTradeCost: Instrument=" + fieldText(r.InstrumentID) +
                     " FixedMargin=" + num(r.FixedMargin) + " MiniMargin=" + num(r.MiniMargin) +
                     " Royalty=" + num(r.Royalty) + " ExchFixedMargin=" + num(r.ExchFixedMargin) +
                     " ExchMiniMargin=" + num(r.ExchMiniMargin));
        },
        [&](const CThostFtdcOptionInstrTradeCostField& r, bool last) {
            // The closing row of a failed query has zero margins and zero royalty. A consumer
            // should check whether errorCallback was called for this id before it takes them as a
            // real cost.
            optionTradeCostCallback(r, last, nRequestID);
        });
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryOptionInstrTradeCost");
}
