// Broker state of the simulated front: users, accounts, positions, orders,
// reference data, market prices and bank accounts, all under one mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctp_sim/sim_front.h"
#include "ctp_user_api_struct.h"
#include "sim_net.h"

namespace ctpsim {

// Text helpers
std::string utf8ToGbk(const std::string& utf8);
template <size_t N>
void setText(char (&field)[N], const std::string& text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < n; ++i) field[i] = text[i];
    for (size_t i = n; i < N; ++i) field[i] = 0;
}
template <size_t N>
std::string getText(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return std::string(field, n);
}
std::string nowTime();  // HH:MM:SS
std::string timeOfDay(std::time_t t);  // HH:MM:SS, local time
// The weekday before a YYYYMMDD date.
std::string previousWeekday(const std::string& day);
std::string trimmed(const std::string& s);
// An id as the listing writes it: each byte that is not UTF-8 as U+FFFD.
std::string asListed(const std::string& id);
// A decimal order reference in its canonical form ("0042" and "42" are one reference);
// empty when the text is not a decimal number.
std::string canonicalRef(const std::string& raw);
// An exchange order id: the number right-aligned in 12 characters.
std::string sysId(int n);

// A request's record copied out of its frame; false (out untouched) when absent or short.
template <class T>
bool bodyAs(const ctpwire::Frame& f, T& out) {
    if (!(f.h.flags & ctpwire::kHasRecord) || f.body.size() < sizeof(T)) return false;
    std::memcpy(&out, f.body.data(), sizeof(T));
    return true;
}
// The request's record, or a zeroed one when absent or short.
template <class T>
T bodyOr(const ctpwire::Frame& f) {
    T out{};
    bodyAs(f, out);
    return out;
}

// The fields a refused order action's or exec-order action's error return takes from the
// request, stamped with the day, the time and the error text.
template <class Action, class Request>
void refusedAction(Action& a, const Request& req, int requestId, const CThostFtdcRspInfoField& i,
                   const std::string& day) {
    std::memcpy(a.BrokerID, req.BrokerID, sizeof(a.BrokerID));
    std::memcpy(a.InvestorID, req.InvestorID, sizeof(a.InvestorID));
    a.RequestID = requestId;
    a.FrontID = req.FrontID;
    a.SessionID = req.SessionID;
    std::memcpy(a.ExchangeID, req.ExchangeID, sizeof(a.ExchangeID));
    a.ActionFlag = req.ActionFlag;
    setText(a.ActionDate, day);
    setText(a.ActionTime, nowTime());
    a.OrderActionStatus = THOST_FTDC_OAS_Rejected;
    std::memcpy(a.UserID, req.UserID, sizeof(a.UserID));
    std::memcpy(a.StatusMsg, i.ErrorMsg, sizeof(a.StatusMsg));
    std::memcpy(a.InstrumentID, req.InstrumentID, sizeof(a.InstrumentID));
}

// Error ids of the simulated broker (messages are sent in GBK).
enum ErrorId : int {
    kErrNotLoggedIn = 24,
    kErrInvalidLogin = 3,
    kErrAuthFailed = 63,
    kErrNotAuthenticated = 64,
    kErrBadOrderField = 15,
    kErrUnknownInstrument = 16,
    kErrDuplicateOrderRef = 22,
    kErrBadOrderRef = 23,
    kErrCancelNotFound = 25,
    kErrCancelFinished = 26,
    kErrCancelRefused = 27,
    kErrOverClose = 30,
    kErrSettlementNotConfirmed = 42,
    kErrInsufficientFunds = 31,
    kErrNotOption = 60,
    kErrWrongOldPassword = 131,
    kErrWrongInvestor = 5,
    kErrQueryFailed = 90,
    kErrBankPassword = 2001,
    kErrFundPassword = 2002,
    kErrBankBalance = 2003,
    kErrWithdrawQuota = 2004,
    kErrBankNotSigned = 2005,
    kErrBadAmount = 2006,
};

struct InstrumentState {
    CThostFtdcInstrumentField rec{};
    double last = 0, preSettle = 0, preClose = 0, upper = 0, lower = 0, open = 0, high = 0, low = 0;
    double openInterest = 0, preOpenInterest = 0, turnover = 0;
    int volume = 0;
    bool mdExchangeBlank = false;
    // Time of the latest tick sent, in ms since the epoch: an exchange stamps each snapshot of
    // an instrument later than the one before, and receivers take an equal stamp as a repeat.
    std::int64_t lastTickMs = 0;
    char status = THOST_FTDC_IS_Continous;
    double bid[5] = {0, 0, 0, 0, 0}, ask[5] = {0, 0, 0, 0, 0};
    int bidVol[5] = {0, 0, 0, 0, 0}, askVol[5] = {0, 0, 0, 0, 0};
    bool isOption() const { return rec.ProductClass == THOST_FTDC_PC_Options; }
};

// One open trade of a position. Today's closes are kept on it until settlement.
struct Lot {
    std::string tradeId;
    std::string openDate;
    int volume = 0;  // still open
    double openPrice = 0;
    int closeVolume = 0;  // closed today
    double closeAmount = 0;
    double closeProfitByDate = 0;   // against the settlement price for yesterday's lots
    double closeProfitByTrade = 0;  // against the open price
    bool today = false;
};

// Long ('2') or short ('3') position of one instrument and hedge flag.
struct PositionBook {
    std::deque<Lot> lots;  // oldest first; lots closed out today stay, with volume 0
    int ydStart = 0;       // yesterday's volume at the start of the day
    int openVolume = 0, closeVolume = 0;
    // Of today's opens, how many a close has already paid the close-today rate for (CZCE, GFEX
    // and CFFEX charge that rate on today's opens first, whichever lots the close took).
    int closeTodayCharged = 0;
    double openAmount = 0, closeAmount = 0, closeProfit = 0, commission = 0;
    int frozenToday = 0, frozenYd = 0;              // held by resting close orders
    int strikeFrozenToday = 0, strikeFrozenYd = 0;  // held by pending exercise declarations
    int availableToday() const { return todayVolume() - frozenToday - strikeFrozenToday; }
    int availableYd() const { return ydVolume() - frozenYd - strikeFrozenYd; }
    int todayVolume() const;
    int ydVolume() const;
};

// What the broker worked out for one trade: its commission and the yesterday's and today's
// volumes its close took.
struct TradeFigures {
    double commission = 0;
    int closeToday = 0, closeYesterday = 0;
};

struct OrderState {
    CThostFtdcOrderField rec{};
    std::string userId;
    bool active = false;
    char posiDir = 0;  // position a close order takes from
    int frozenToday = 0, frozenYd = 0;
    double frozenMargin = 0, frozenCommission = 0;
};

// An exercise or abandon declaration and the option volume it holds.
struct ExecOrderState {
    CThostFtdcExecOrderField rec{};
    std::string userId;
    int frozenToday = 0, frozenYd = 0;  // strike-frozen long option volume (exercise only)
    bool pending() const { return rec.ExecResult == THOST_FTDC_OER_NoExec; }
};

struct BankAccount {
    CThostFtdcAccountregisterField rec{};
    std::string password;
    double balance = 0;
};

struct PrivateEntry {
    int32_t seq = 0;
    ctpwire::Msg msg = ctpwire::Msg::RtnOrder;
    std::vector<char> record;
};

struct LastTransfer {
    bool valid = false;
    CThostFtdcRspTransferField rec{};
    bool toFutures = true;
};

// A completion notice the front sent, kept so a control can send it again.
struct SentTransferNotice {
    CThostFtdcRspTransferField rec{};
    ctpwire::Msg msg = ctpwire::Msg::RtnFromBankToFutureByFuture;
};

struct User {
    std::string userId, password, investorId, appId, authCode, fundPassword, maxOrderRef;
    CThostFtdcInvestorField investor{};
    std::string currency = "CNY";
    double preBalance = 0, deposit = 0, withdraw = 0, closeProfit = 0, commission = 0,
           currMargin = 0;
    double frozenMargin = 0, frozenCommission = 0, preMargin = 0, reserve = 0, credit = 0,
           mortgage = 0;
    std::map<std::pair<std::string, std::string>, PositionBook>
        positions;  // (instrument, dir+hedge)
    std::vector<CThostFtdcInvestorPositionCombineDetailField> combDetails;
    std::vector<std::pair<std::string, std::string>>
        statements;  // (trading day, GBK text), oldest first
    std::string confirmedDay, confirmTime;
    std::vector<BankAccount> banks;
    std::vector<CThostFtdcTransferSerialField> serials;
    std::vector<PrivateEntry> privateFlow;
    std::vector<CThostFtdcTradeField> trades;
    std::map<std::string, TradeFigures> tradeFigures;  // by trade id, this trading day
    LastTransfer lastTransfer;
    std::vector<SentTransferNotice> transferNotices;
};

struct Session {
    std::weak_ptr<Conn> conn;
    ctpwire::ApiKind kind = ctpwire::ApiKind::Trader;
    bool authenticated = false;
    std::string authUser;
    bool loggedIn = false;
    std::string userId;
    int sessionId = 0;
    std::set<std::string> usedRefs, usedExecRefs;
    uint8_t privateResume = THOST_TERT_QUICK;
    uint8_t publicResume = THOST_TERT_QUICK;
    int32_t lastPrivateSeq = 0;
    std::set<std::string> mdSubs;
};

// An error answer the front gives the next request of a kind instead of processing it.
struct Fault {
    int code = 0;
    std::string message;
};

class Broker : public ConnHandler {
  public:
    Broker();
    ~Broker() override;

    bool load(const std::string& jsonText, std::string* error);
    void setListeners(Listener* trader, Listener* md) {
        traderListener_ = trader;
        mdListener_ = md;
    }
    void startMarket(double ticksPerSecondOverride);
    void stopMarket();

    // ConnHandler
    void onOpen(const std::shared_ptr<Conn>& c, const ctpwire::HelloBody& hello) override;
    void onFrame(const std::shared_ptr<Conn>& c, const ctpwire::Frame& f) override;
    void onClose(const std::shared_ptr<Conn>& c) override;

    // controls
    void addFault(const std::string& request, Fault fault);
    int dropFaults(const std::string& request);
    // Arms a call fault in the client libraries of the request's kind (every connected one,
    // and those connecting later, or only the one logged in with `sessionId`) and returns once
    // each has confirmed it; an error text when it could not.
    std::string armCall(const std::string& request, ctpwire::CallFault fault, int code,
                        int letThrough, int sessionId);
    void rejectNextInsert(const std::string& reason);
    bool putByteInNextOrderSysId(unsigned char byte);
    void setAnswerDelay(std::chrono::milliseconds d) {
        answerDelayMs_ = static_cast<int>(d.count());
    }
    void holdNextAnswers(const std::string& request);
    void releaseHeld(const std::string& request = "");
    void dropHeld();
    size_t heldFrameCount(const std::string& request = "") const;
    void releaseHeldCalls();
    size_t heldCallCount() const;
    size_t handledRequestCount(const std::string& request) const;
    std::set<std::string> mdSubscribed() const;
    void rejectNextCancel(const std::string& reason);
    void setNightSession(bool on);
    int executeExerciseOrders();
    bool setLastPrice(const std::string& instrumentId, double price);
    bool injectTick(const CThostFtdcDepthMarketDataField& tick);
    bool fillResting(const std::string& orderSysId, int volume, double price);
    // Settles the day; with tellSessions the logged-in sessions learn the new day at once.
    bool advanceTradingDay(const std::string& newDay, std::string* error, bool tellSessions);
    bool cancelAtExchange(const std::string& orderSysId, const std::string& reason);
    // Returns once no tick of the old rate is on its way (a step under way ends first).
    void setTicksPerSecond(double rate) {
        ticksPerSecond_ = rate;
        std::lock_guard<std::mutex> lock(mu_);
    }
    // Ticks of the instrument sent to market-data sessions (one per tick, however many took it).
    long ticksSent(const std::string& instrumentId) const {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = ticksSent_.find(instrumentId);
        return it == ticksSent_.end() ? 0 : it->second;
    }
    int setInstrumentStatus(const std::string& target, char status, char reason);
    void repealNextTransfer() { repealNext_ = true; }
    bool sendRepealNotice(const std::string& userId, RepealNotice kind);
    bool bankInitiatedTransfer(const std::string& userId, bool toFutures, double amount);
    bool resendTransferNotice(int plateSerial);
    // The next resuming trader login's replay starts this many of its user's returns before
    // the last one the API object saw (0: all of them), as a broker resuming from an older
    // sequence does.
    void rewindNextPrivateResume(int count);
    // The next trader login's replay of its private flow leaves this much after the login's
    // answer (a front that sends the replay from its flow store a little later).
    void delayNextPrivateReplay(std::chrono::milliseconds delay);

    std::string tradingDay() const { return tradingDay_; }
    double accountBalance(const std::string& userId) const;
    int positionVolume(const std::string& userId, const std::string& instrumentId,
                       char posiDirection) const;
    std::string password(const std::string& userId) const;
    // What the broker holds for the user as one JSON object (sim_listing.cpp); "" for an
    // unknown user.
    std::string listing(const std::string& userId) const;
    int loginCount() const { return loginCount_.load(); }
    int logoutCount() const { return logoutCount_.load(); }
    // Logins of a known user refused for a wrong password, on either front.
    int wrongPasswordLogins(bool marketData) const {
        return (marketData ? wrongPasswordMdLogins_ : wrongPasswordLogins_).load();
    }
    // Requests answered with an armed error (fail-response) since start.
    int faultsAnswered() const { return faultsAnswered_.load(); }
    // The instrument's trading status ('\0' for an unknown instrument).
    char instrumentStatus(const std::string& instrumentId) const;

  private:
    friend class FixtureLoader;
    using Lock = std::unique_lock<std::mutex>;

    // ---- output helpers (called with mu_ held)
    void send(Session& s, ctpwire::Msg msg, int requestId, bool isLast, const void* rec, size_t len,
              const CThostFtdcRspInfoField* info, int32_t aux = 0);
    template <class T>
    void rsp(Session& s, ctpwire::Msg msg, int requestId, bool isLast, const T* rec,
             const CThostFtdcRspInfoField* info = nullptr) {
        send(s, msg, requestId, isLast, rec, rec ? sizeof(T) : 0, info);
    }
    void sendError(Session& s, ctpwire::Msg msg, int requestId, int errorId);
    // A private return for every trader session of the user (and the user's flow).
    void privateReturn(User& u, ctpwire::Msg msg, const void* rec, size_t len);
    template <class T>
    void rows(Session& s, ctpwire::Msg msg, int requestId, const std::vector<T>& list) {
        if (list.empty()) {
            send(s, msg, requestId, true, nullptr, 0, nullptr);
            return;
        }
        for (size_t i = 0; i < list.size(); ++i)
            rsp(s, msg, requestId, i + 1 == list.size(), &list[i]);
    }
    CThostFtdcRspInfoField info(int errorId, const std::string& utf8 = "") const;
    std::string errorText(int errorId) const;

    // ---- request handling (mu_ held)
    // Each request kind has one handler; it returns -1 for a request without its record
    // (nothing is answered), else 0.
    using Handler = int (Broker::*)(Session&, const ctpwire::Frame&);
    struct RequestKind {
        ctpwire::Msg req;
        ctpwire::Msg rsp;
        const char* name;  // the API method name, as controls name it
        bool echo;         // the response carries the request record back
        ctpwire::ApiKind api;
        bool needsLogin;
        Handler handle;
    };
    static const RequestKind kRequests[];
    static const RequestKind* requestKind(ctpwire::Msg m);
    static const RequestKind* requestKindNamed(const std::string& name);
    void handleRequest(Session& s, const RequestKind& kind, const ctpwire::Frame& f);
    int handle(Session& s, const RequestKind& kind, const ctpwire::Frame& f);
    void answerFault(Session& s, const RequestKind& kind, const ctpwire::Frame& f,
                     const Fault& fault);
    bool takeFault(const std::string& request, Fault& out);
    // Takes one pending "next request" control of this name.
    static bool takeOnce(std::multiset<std::string>& pending, const std::string& request);
    // A client library's word about an armed call fault; false for any other frame.
    bool onCallFaultNote(const Conn& c, const ctpwire::Frame& f);
    // Sends bytes to the connection of a session, if it is still there.
    void sendTo(uint64_t connId, const std::vector<char>& bytes);
    void replayPrivate(Session& s, User& u);
    int32_t rewoundPrivateSeq(const User& u, int32_t seen, int count) const;
    void sendInstrumentStatuses(Session& s);

    // session and settlement (sim_broker.cpp)
    int reqAuthenticate(Session& s, const ctpwire::Frame& f);
    int reqUserLogin(Session& s, const ctpwire::Frame& f);
    int reqUserLogout(Session& s, const ctpwire::Frame& f);
    int reqUserPasswordUpdate(Session& s, const ctpwire::Frame& f);
    int reqSettlementInfoConfirm(Session& s, const ctpwire::Frame& f);
    int reqQrySettlementInfoConfirm(Session& s, const ctpwire::Frame& f);
    int reqQrySettlementInfo(Session& s, const ctpwire::Frame& f);
    CThostFtdcSettlementInfoConfirmField confirmRecord(const User& u) const;

    // orders (sim_orders.cpp)
    int reqOrderInsert(Session& s, const ctpwire::Frame& f);
    int reqOrderAction(Session& s, const ctpwire::Frame& f);
    int reqExecOrderInsert(Session& s, const ctpwire::Frame& f);
    int reqExecOrderAction(Session& s, const ctpwire::Frame& f);
    // Checks an insert against the instrument; error id (0 when fine) and text.
    int checkInsert(const CThostFtdcInputOrderField& req, const InstrumentState& inst,
                    std::string& text) const;
    // Freezes the funds or the position an accepted insert needs; error id or 0.
    int freezeForInsert(User& u, OrderState& o, const CThostFtdcInputOrderField& req,
                        const InstrumentState& inst);
    void fillOrderRecord(Session& s, const User& u, const CThostFtdcInputOrderField& req,
                         const InstrumentState& inst, int requestId, CThostFtdcOrderField& r);
    void sendOrderActionError(Session& s, const CThostFtdcInputOrderActionField& req, int requestId,
                              const CThostFtdcRspInfoField& i);
    OrderState* findOrderToCancel(const User& u, const CThostFtdcInputOrderActionField& req);
    CThostFtdcTradeField tradeRecord(const OrderState& o, double price, int volume);
    void refuseCancelAtExchange(Session& s, User& u, OrderState& o,
                                const CThostFtdcInputOrderActionField& req, int requestId);
    // The date an order or trade of this exchange carries: the calendar day of a night
    // session, or the trading day.
    std::string actionDate(const std::string& exchangeId) const;
    // Fills `part` lots (all that remain when 0).
    void fill(OrderState& o, double price, int part = 0);
    OrderState* findActiveOrder(const std::string& orderSysId);
    void matchResting(const std::string& instrumentId);
    bool crosses(const OrderState& o, double price) const;
    void releaseFrozen(OrderState& o);
    double marginPerLot(const InstrumentState& inst, char direction, double price) const;
    double commissionFor(const InstrumentState& inst, char offset, int volume, double price) const;
    // Closes yesterday's lots first (fromYd), then today's, at `price`.
    void moveFrozenToToday(const OrderState& filled, PositionBook& book);
    void closeLots(User& u, const InstrumentState& inst, char posiDir, PositionBook& book,
                   int fromYd, int fromToday, double price);
    void openLot(User& u, const InstrumentState& inst, char posiDir, char hedge,
                 const std::string& tradeId, int volume, double price);

    // exercise (sim_exercise.cpp)
    ExecOrderState* findExecOrder(const User& u, const CThostFtdcInputExecOrderActionField& req);
    void releaseStrikeFrozen(ExecOrderState& e);
    void executeExercise(ExecOrderState& e);
    CThostFtdcTradeField exerciseTrade(const ExecOrderState& e, const InstrumentState& inst,
                                       char direction, char offset, int volume, double price);
    int executePending();
    void settleDay(const std::string& newDay);
    void tellTradingDay();

    // queries (sim_queries.cpp)
    int reqQryOrder(Session& s, const ctpwire::Frame& f);
    int reqQryTrade(Session& s, const ctpwire::Frame& f);
    int reqQryExecOrder(Session& s, const ctpwire::Frame& f);
    int reqQryInvestorPosition(Session& s, const ctpwire::Frame& f);
    int reqQryInvestorPositionDetail(Session& s, const ctpwire::Frame& f);
    int reqQryInvestorPositionCombineDetail(Session& s, const ctpwire::Frame& f);
    int reqQryTradingAccount(Session& s, const ctpwire::Frame& f);
    int reqQryInvestor(Session& s, const ctpwire::Frame& f);
    int reqQryInstrument(Session& s, const ctpwire::Frame& f);
    int reqQryExchange(Session& s, const ctpwire::Frame& f);
    int reqQryProduct(Session& s, const ctpwire::Frame& f);
    int reqQryBrokerTradingParams(Session& s, const ctpwire::Frame& f);
    int reqQryInstrumentCommissionRate(Session& s, const ctpwire::Frame& f);
    int reqQryOptionInstrCommRate(Session& s, const ctpwire::Frame& f);
    int reqQryInstrumentMarginRate(Session& s, const ctpwire::Frame& f);
    int reqQryOptionInstrTradeCost(Session& s, const ctpwire::Frame& f);
    // True (and the error answer sent) when the query names another investor.
    bool refuseOtherInvestor(Session& s, const char* investorId, ctpwire::Msg rspMsg,
                             int requestId);
    CThostFtdcTradingAccountField accountRecord(const User& u) const;
    std::vector<CThostFtdcInvestorPositionField> positionRows(const User& u,
                                                              const std::string& instrument) const;
    CThostFtdcInvestorPositionField positionRow(const User& u, const std::string& instrumentId,
                                                const std::string& dirHedge, const PositionBook& b,
                                                char date, bool todayPart,
                                                bool yesterdayPart) const;
    std::vector<CThostFtdcInvestorPositionDetailField> detailRows(
        const User& u, const std::string& instrument) const;
    double positionProfit(const User& u) const;

    // bank (sim_bank.cpp)
    int reqQryContractBank(Session& s, const ctpwire::Frame& f);
    int reqQryAccountregister(Session& s, const ctpwire::Frame& f);
    int reqQryTransferSerial(Session& s, const ctpwire::Frame& f);
    int reqTransfer(Session& s, const ctpwire::Frame& f);
    int reqQueryBankAccountMoney(Session& s, const ctpwire::Frame& f);
    // The outcome of an accepted transfer: money moves (unless repealed), a serial row, a notice.
    void completeTransfer(Session& s, User& u, BankAccount& acct,
                          const CThostFtdcReqTransferField& req, bool toFutures);
    // The user's signed (not destroyed) account with that bank and account number, or null.
    BankAccount* findBankAccount(User& u, const char* bankId, const char* bankAccount);
    // A bank notice to every logged-in trader session of the user (outside the private flow).
    void noticeUserSessions(const std::string& userId, ctpwire::Msg msg, const void* rec,
                            size_t len);

    // market-data requests (sim_market.cpp)
    int mdReqUserLogin(Session& s, const ctpwire::Frame& f);
    int mdReqUserLogout(Session& s, const ctpwire::Frame& f);
    int mdSubscription(Session& s, const ctpwire::Frame& f);

    // market (sim_market.cpp)
    void marketLoop();
    void stepInstrument(InstrumentState& inst);
    CThostFtdcDepthMarketDataField tickOf(InstrumentState& inst);
    void publishTick(const CThostFtdcDepthMarketDataField& tick);
    void refreshBook(InstrumentState& inst);

    User* userOf(Session& s);
    User* findUser(const std::string& userId);
    const User* findUser(const std::string& userId) const;
    InstrumentState* findInstrument(const std::string& id);

    mutable std::mutex mu_;
    std::map<uint64_t, Session> sessions_;  // by connection id
    std::map<std::string, User> users_;
    std::map<std::string, InstrumentState> instruments_;
    std::vector<CThostFtdcExchangeField> exchanges_;
    std::vector<CThostFtdcProductField> products_;
    std::map<std::string, CThostFtdcInstrumentCommissionRateField> commission_;
    std::map<std::string, CThostFtdcOptionInstrCommRateField> optionCommission_;
    std::map<std::string, CThostFtdcInstrumentMarginRateField> margin_;
    std::map<std::string, CThostFtdcOptionInstrTradeCostField> tradeCost_;
    CThostFtdcBrokerTradingParamsField tradingParams_{};
    std::vector<CThostFtdcContractBankField> contractBanks_;
    std::vector<std::pair<std::string, std::string>> apps_;  // registered (app id, auth code)
    std::vector<OrderState> orders_;
    std::vector<ExecOrderState> execOrders_;
    // Each earlier day's orders, trades and declarations as the listing showed them at its
    // settlement, by user: a referee still knows what an old day's order did.
    std::map<std::string, std::vector<std::string>> earlierDays_;
    std::string listingLocked(const std::string& userId) const;  // with mu_ held
    std::multimap<std::string, Fault> faults_;
    std::string rejectNextInsertReason_;
    bool rejectNextInsert_ = false;
    unsigned char nextSysIdByte_ = 0;  // 0: none armed
    int rewindPrivate_ = -1;           // -1: none armed; 0: every return already seen
    int replayDelayMs_ = 0;            // 0: none armed
    std::multiset<std::string> holdNext_;  // requests whose answers wait for a release
    std::map<std::string, size_t> handled_;  // requests read and handled, by name
    // Frames held for a release, in order, each with the request that sent it; holding_ is
    // the session whose frames the request being handled (holdingRequest_) holds (null when
    // none).
    struct HeldFrame {
        std::weak_ptr<Conn> conn;
        std::vector<char> bytes;
        std::string request;
    };
    std::vector<HeldFrame> held_;
    // Call faults armed in the client libraries, by arm id, until a call takes them. One
    // for every library also goes to libraries of its kind that connect later (in their
    // HelloOk); one for a named session goes only there and ends with it.
    struct CallArm {
        ctpwire::ArmBody body{};
        ctpwire::ApiKind api = ctpwire::ApiKind::Trader;
        int sessionId = 0;               // 0: every library
        std::set<uint64_t> holders;      // connections holding it
        std::set<uint64_t> unconfirmed;  // holders yet to confirm it
    };
    std::map<uint32_t, CallArm> callArms_;
    uint32_t nextArmId_ = 0;
    std::condition_variable armCv_;  // with mu_: an arm confirmed or taken, a holder gone
    size_t heldCalls_ = 0;           // calls that took a hold since the last release
    const Session* holding_ = nullptr;
    std::string holdingRequest_;
    // The frames one request sends to each connection, written together once it is handled:
    // a front answers a request in one packet, not one write per frame. Only while
    // batching_ and without an answer delay.
    struct Batch {
        std::shared_ptr<Conn> conn;
        std::vector<char> bytes;
    };
    std::vector<Batch> batch_;
    bool batching_ = false;
    void flushBatch();
    bool rejectNextCancel_ = false;
    std::string rejectNextCancelReason_;
    bool nightSession_ = false;
    std::set<std::string> nightTradingDayExchanges_;  // report the trading day at night too
    bool repealNext_ = false;

    std::string brokerId_ = "9999";
    std::string tradingDay_;
    std::string systemName_ = "orvex-sim";
    std::string defaultMaxOrderRef_ = "0";
    bool requireAuth_ = true;
    // Order inserts wait for the user's confirmation of the current day's statement.
    bool requireDailyConfirm_ = false;
    // A rate query for an instrument without its own row answers its product's row.
    bool commissionByProduct_ = false;
    int frontId_ = 1;
    int nextSessionId_ = 0;
    int nextSysId_ = 0;
    int nextTradeId_ = 0;
    int nextPlateSerial_ = 0;
    int nextFutureSerial_ = 0;
    int nextPrivateSeq_ = 0;
    // Read by tests without mu_.
    std::atomic<int> loginCount_{0};
    std::atomic<int> logoutCount_{0};
    std::atomic<int> faultsAnswered_{0};
    std::atomic<int> wrongPasswordLogins_{0};
    std::atomic<int> wrongPasswordMdLogins_{0};
    std::atomic<int> answerDelayMs_{0};

    Listener* traderListener_ = nullptr;
    Listener* mdListener_ = nullptr;

    // market
    std::atomic<double> ticksPerSecond_{0};
    std::map<std::string, long> ticksSent_;  // by instrument, under mu_
    std::mt19937_64 rng_;
    std::thread marketThread_;
    std::mutex marketMu_;
    std::condition_variable marketCv_;
    bool marketStop_ = false;
    struct StatusStep {
        int afterMs = 0;
        std::string target;
        char status = THOST_FTDC_IS_Continous;
        bool done = false;
    };
    std::vector<StatusStep> statusSchedule_;
    Clock::time_point startedAt_{};
};

}  // namespace ctpsim
