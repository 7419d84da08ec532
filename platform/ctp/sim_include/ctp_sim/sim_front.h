// Simulated broker front: a trader front and a market-data front on two
// loopback ports, loaded from a JSON fixture, with a control interface for
// tests (fault injection, prices, instrument status, bank events).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "ctp_user_api_struct.h"

namespace ctpsim {

class Broker;

struct SimFrontOptions {
    std::string fixturePath;  // JSON fixture file
    std::string fixtureJson;  // or the fixture text itself (wins when non-empty)
    std::string host = "127.0.0.1";
    uint16_t traderPort = 0;  // 0: ephemeral
    uint16_t mdPort = 0;
    // Random-walk ticks per second per subscribed instrument; negative keeps the
    // fixture's setting, 0 switches the random walk off.
    double ticksPerSecond = -1;
};

// The four repeal notices a bank can send.
enum class RepealNotice {
    BankToFutureByFuture,
    FutureToBankByFuture,
    BankToFutureByBank,
    FutureToBankByBank
};

class SimFront {
  public:
    explicit SimFront(SimFrontOptions options);
    ~SimFront();
    SimFront(const SimFront&) = delete;
    SimFront& operator=(const SimFront&) = delete;

    bool start(std::string* error = nullptr);
    void stop();

    uint16_t traderPort() const;
    uint16_t mdPort() const;
    std::string traderAddress() const;  // "tcp://127.0.0.1:<port>"
    std::string mdAddress() const;
    std::string tradingDay() const;

    // ---- connections
    // Sends every client a disconnect notice with the reason and closes it.
    void dropAllConnections(int reason = 0x1001);
    // New connections are closed at once (before the handshake) for this long.
    void refuseConnectionsFor(std::chrono::milliseconds duration);
    // Market data alone goes away for a while: every market-data client is sent a disconnect
    // notice with the reason and closed, and new market-data connections are closed at once
    // for the duration. The trader front is not touched.
    void dropMarketDataConnectionsFor(std::chrono::milliseconds duration, int reason = 0x1001);
    // Market-data connections closed at once while refusing, since start.
    size_t refusedMdConnectionCount() const;
    size_t traderConnectionCount() const;
    // Trader connections closed at once while refusing, since start.
    size_t refusedTraderConnectionCount() const;
    size_t mdConnectionCount() const;

    // ---- request faults; `request` is the API method name, e.g. "ReqOrderInsert",
    // "ReqQryOrder", "SubscribeMarketData".
    // The next such request is answered with this error (message UTF-8, sent as GBK).
    void failNextResponse(const std::string& request, int errorId, const std::string& message = "");
    // The next accepted order insert is answered with an order return whose
    // submit status is "insert rejected".
    void rejectNextInsert(const std::string& reason = "");
    // The next order the exchange accepts gets this byte in its OrderSysID, just before the
    // number (width kept): a byte of 0x80 or above is not UTF-8, as a broker may send. Its
    // returns and trades carry that id; 0 is refused (false).
    bool putByteInNextOrderSysId(unsigned char byte);
    // Answers leave this much later; 0 switches off.
    void setAnswerDelay(std::chrono::milliseconds delay);

    // ---- call faults: a request call returns at once (0 when queued, -1 when not connected);
    // these change the next call of a kind. Each is armed ahead in the client libraries: in
    // every connected library of the request's kind (trader or market data) and in those
    // that connect later, or with `sessionId` (the front session id of a login) only in that
    // one. The control returns once each library holds the arm; the first call of that kind
    // on any of them takes it, and the others let it go. False (and `error`) for an unknown
    // request or session, or when a library did not confirm the arm.
    // A later such call returns this code (-2 and -3 as the vendor's limits, -7 ...) and
    // sends nothing: the first `letThrough` calls go through as usual, the one after them fails.
    bool failNextCall(const std::string& request, int returnCode, int letThrough = 0,
                      int sessionId = 0, std::string* error = nullptr);
    // The next such call throws inside the API and sends nothing.
    bool throwNextCall(const std::string& request, int sessionId = 0, std::string* error = nullptr);
    // The next such call queues its request and returns 0, and the connection is lost before
    // the request leaves: the front never sees it.
    bool dropAfterQueueNextCall(const std::string& request, int sessionId = 0,
                                std::string* error = nullptr);

    // ---- answer timing; `request` as for the faults, each control for the next such request.
    // The request is processed as usual (the broker state changes), but everything it sends
    // to its own session (answers, order returns, notices) waits, while all other traffic
    // flows. Answers are computed on arrival: a held query answer is the snapshot of that
    // moment.
    void holdNextAnswers(const std::string& request);
    // Delivers what waits, in order: everything, or only what that request sent. A hold not
    // yet taken by its request (everything, or that request's) is disarmed.
    void releaseHeld(const std::string& request = "");
    // Discards what waits (private returns stay in the day's flow for a restart replay).
    void dropHeld();
    // Frames waiting for a release (of that request when given): more than 0 once a held
    // request has been answered.
    size_t heldFrameCount(const std::string& request = "") const;
    // A call fault: the request's answers, its last one included, reach the client before
    // the next such call returns; the call returns after those callbacks ran (a call made
    // from a callback cannot wait for them and returns at once).
    bool answerBeforeReturn(const std::string& request, int sessionId = 0,
                            std::string* error = nullptr);
    // answerBeforeReturn("ReqOrderInsert").
    bool deliverReturnBeforeNextInsertReturns();
    // A call fault: a later such request is sent as usual (or fails as its faults say) and
    // its answers come, but its call returns only at releaseHeldCalls() (or when the
    // connection is lost): the first `letThrough` calls return as usual, the one after waits.
    bool holdNextCallReturn(const std::string& request, int letThrough = 0, int sessionId = 0,
                            std::string* error = nullptr);
    // Lets every waiting call return.
    void releaseHeldCalls();
    // Calls waiting for releaseHeldCalls(): counted once their library told the front.
    size_t heldCallCount() const;
    // Requests of this name the front has read and handled (answered or held), any session.
    size_t handledRequestCount(const std::string& request) const;
    // Instruments some logged-in market-data session has subscribed (their ticks go out).
    std::set<std::string> mdSubscribed() const;

    // ---- exchange behaviour
    // The next cancel of a working order is refused by the exchange: an order return with
    // submit status "cancel rejected" (order status unchanged, the order keeps working),
    // then the order-action error return with the reason. A later cancel works. A withdrawal
    // of a pending exercise declaration is refused the same way when it comes first.
    void rejectNextCancel(const std::string& reason = "");
    // Night session: orders and trades carry the weekday before the trading day as their
    // InsertDate and TradeDate (TradingDay stays the trading day), except on the exchanges of
    // the fixture's night_session_trading_day_exchanges.
    void setNightSession(bool on);
    // Executes the pending exercise declarations: the result becomes executed, the option
    // lots go and the underlying opens at the strike (long for a call, short for a put),
    // with two trades of the options-execution type. Returns how many were executed.
    int executeExerciseOrders();

    // Settles the current day and starts the next (YYYYMMDD, later than the current one):
    // pending exercises execute, balances carry over, today's positions become yesterday's,
    // day orders and declarations expire, the settlement is unconfirmed again. Logins from
    // then on report the new trading day.
    bool advanceTradingDay(const std::string& newDay, std::string* error = nullptr);
    // The same under live sessions: they stay logged in and are told the new day in their
    // next frame, from which on the client library's GetTradingDay() returns it.
    bool advanceTradingDayLive(const std::string& newDay, std::string* error = nullptr);

    // ---- market
    // Moves the last price (a tick goes to subscribers; resting orders it crosses fill).
    bool setLastPrice(const std::string& instrumentId, double price);
    // Sends exactly this tick to the instrument's subscribers and takes its last price.
    bool injectTick(const CThostFtdcDepthMarketDataField& tick);
    // Returns once no tick of the old rate is on its way.
    void setTicksPerSecond(double rate);
    // Ticks of the instrument the market-data front sent (one per tick, whoever took it).
    long ticksSent(const std::string& instrumentId) const;
    // Fills part (or all) of a resting order at the exchange; price 0 uses its limit price.
    bool fillResting(const std::string& orderSysId, int volume, double price = 0);
    // The exchange cancels a resting order (a part-filled one ends "part traded, not queueing").
    bool cancelAtExchange(const std::string& orderSysId, const std::string& reason = "");
    // Instrument (or every instrument of an exchange) enters a trading status.
    int setInstrumentStatus(const std::string& instrumentOrExchange, char status,
                            char enterReason = '2');

    // ---- bank
    // The next transfer completes with a notice whose transfer status is "repealed".
    void repealNextTransfer();
    // Sends one repeal notice about the user's last transfer; false without one.
    bool sendRepealNotice(const std::string& userId, RepealNotice kind);
    // A transfer started at the bank's side; moves the balance.
    bool bankInitiatedTransfer(const std::string& userId, bool toFutures, double amount);
    // Sends the completion notice of an earlier futures-initiated transfer (found by its
    // plate serial) to the user's logged-in sessions again, unchanged, as a late or replayed
    // notice would arrive; false when no such notice was sent.
    bool resendTransferNotice(int plateSerial);
    // The next trader login that resumes its private flow is sent again the last `count`
    // returns of its user it had already seen (0: all of them), then what it missed, as a
    // broker resuming from an older sequence does.
    void rewindNextPrivateResume(int count);
    // The next trader login's replay of its private flow is sent this much after the login's
    // answer, the frames after it behind it.
    void delayNextPrivateReplay(std::chrono::milliseconds delay);

    // ---- inspection
    double accountBalance(const std::string& userId) const;
    int positionVolume(const std::string& userId, const std::string& instrumentId,
                       char posiDirection) const;
    std::string password(const std::string& userId) const;
    // What the broker holds for the user, as one JSON object: the trading day, the orders
    // (ids, status, traded volume, working or not), the day's trades (ids, price, offset,
    // the broker's commission and the today's and yesterday's volumes a close took), the
    // positions per instrument, side and hedge flag (today's and yesterday's volumes), the
    // day's exercise declarations, the frames a hold keeps, counted by request, the user's
    // logged-in trader sessions and whether it confirmed the day's statement. "" for an
    // unknown user.
    std::string listing(const std::string& userId) const;
    int loginCount() const;
    // Trader logout requests received (refused ones included).
    int logoutCount() const;
    // Requests answered with an armed error (failNextResponse) since start.
    int faultsAnswered() const;
    // Errors armed for the request and not answered yet are dropped; how many.
    int dropFaults(const std::string& request);
    // Logins of a known user refused for a wrong password, on the trader front or the
    // market-data front, since start.
    int wrongPasswordLogins(bool marketData) const;
    // The instrument's trading status as the exchange last set it ('\0' when unknown).
    char instrumentStatus(const std::string& instrumentId) const;

    // Text form of the controls (used by the executable's control port).
    // Returns "OK ..." or "ERR ...".
    std::string control(const std::string& commandLine);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ctpsim
