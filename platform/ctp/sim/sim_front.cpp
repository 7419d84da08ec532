/*
 * Runs a simulated CTP front, one broker behind a trading listener and a market data listener, and
 * lets a caller steer it while clients are connected. start() loads the fixture into the broker,
 * opens both listeners and then starts the market; stop() ends the market first and then the
 * listeners. The other public methods hand their work to the broker or the listeners held in Impl,
 * so the state lives there. control() offers much of the same set as text: it splits a line into
 * words, finds the command in a table and runs a handler that calls those public methods and words
 * the reply.
 */
#include "ctp_sim/sim_front.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim_broker.h"
#include "sim_net.h"

namespace ctpsim {

// Both listeners are built from broker, so broker has to be declared before them. Members are
// initialised in declaration order and destroyed in reverse, which also means broker outlives both
// listeners.
struct SimFront::Impl {
    SimFrontOptions options;
    Broker broker;
    Listener trader{ctpwire::ApiKind::Trader, broker};
    Listener md{ctpwire::ApiKind::Md, broker};
    // Set only once every step of start() has succeeded. stop() does nothing while it is false, so
    // a start() that fails halfway must undo its own steps.
    bool started = false;
};

// Only stores the options; no fixture is read and no port is opened until start() is called.
SimFront::SimFront(SimFrontOptions options) : impl_(new Impl) {
    impl_->options = std::move(options);
}

SimFront::~SimFront() { stop(); }

// A second call while running returns true without reloading the fixture. On failure the front
// stays not started, so start() can be tried again. The error pointer may be null here, and the
// later steps are given it as it is.
bool SimFront::start(std::string* error) {
    if (impl_->started) return true;
    // Fixture text given in the options wins; the path is read only when that text is empty.
    std::string text = impl_->options.fixtureJson;
    if (text.empty()) {
        std::ifstream in(impl_->options.fixturePath, std::ios::binary);
        if (!in) {
            if (error) *error = "cannot read fixture " + impl_->options.fixturePath;
            return false;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    // The data is loaded and the broker told of its listeners before a port opens, so the first
    // client to connect cannot reach a broker that has neither.
    if (!impl_->broker.load(text, error)) return false;
    impl_->broker.setListeners(&impl_->trader, &impl_->md);
    if (!impl_->trader.start(impl_->options.host, impl_->options.traderPort, error)) return false;
    // The trader listener is already open at this point while started is still false, so a later
    // stop() would skip it. It has to be closed here.
    if (!impl_->md.start(impl_->options.host, impl_->options.mdPort, error)) {
        impl_->trader.stop();
        return false;
    }
    // The market starts last, when both listeners are up.
    impl_->broker.startMarket(impl_->options.ticksPerSecond);
    impl_->started = true;
    return true;
}

// The flag is cleared first, so a repeated call, such as the destructor's after an explicit
// stop(), returns at once. The market is stopped before the listeners the broker was given with
// setListeners().
void SimFront::stop() {
    if (!impl_ || !impl_->started) return;
    impl_->started = false;
    impl_->broker.stopMarket();
    impl_->trader.stop();
    impl_->md.stop();
}

// The port comes from the listener and not from the options, and the address methods below build
// on it. Only the host part of an address is the configured text, unchanged.
uint16_t SimFront::traderPort() const { return impl_->trader.port(); }
uint16_t SimFront::mdPort() const { return impl_->md.port(); }
std::string SimFront::traderAddress() const {
    return "tcp://" + impl_->options.host + ":" + std::to_string(traderPort());
}
std::string SimFront::mdAddress() const {
    return "tcp://" + impl_->options.host + ":" + std::to_string(mdPort());
}
std::string SimFront::tradingDay() const { return impl_->broker.tradingDay(); }

// Sets no refusal window, so clients may come back at once unless refuseConnectionsFor() was
// called as well.
void SimFront::dropAllConnections(int reason) {
    impl_->trader.dropAll(reason);
    impl_->md.dropAll(reason);
}

void SimFront::refuseConnectionsFor(std::chrono::milliseconds duration) {
    // The deadline is worked out once and shared, so both listeners end their refusal at the same
    // moment. Connections that are already open are not dropped by this call.
    auto until = Clock::now() + duration;
    impl_->trader.refuseUntil(until);
    impl_->md.refuseUntil(until);
}

// Touches the market data listener only; trading connections carry on.
void SimFront::dropMarketDataConnectionsFor(std::chrono::milliseconds duration, int reason) {
    // Refusing first, so a client that reconnects at once meets the closed door.
    impl_->md.refuseUntil(Clock::now() + duration);
    impl_->md.dropAll(reason);
}

size_t SimFront::refusedMdConnectionCount() const { return impl_->md.refusedCount(); }

size_t SimFront::traderConnectionCount() const { return impl_->trader.connectionCount(); }
size_t SimFront::mdConnectionCount() const { return impl_->md.connectionCount(); }
size_t SimFront::refusedTraderConnectionCount() const { return impl_->trader.refusedCount(); }

// Queues a fault for the answer to a request, unlike the armCall() controls below, which act on
// the call itself. There is no result, so a caller is not told whether the request name is one the
// broker knows.
void SimFront::failNextResponse(const std::string& request, int errorId,
                                const std::string& message) {
    Fault f;
    f.code = errorId;
    f.message = message;
    impl_->broker.addFault(request, f);
}

namespace {
// Turns the text that armCall() returns into a bool: an empty text means the fault is armed, any
// other text is the reason it is not. The error string is overwritten on success too, so it ends
// up empty and an old message does not linger.
bool armed(const std::string& failure, std::string* error) {
    if (error) *error = failure;
    return failure.empty();
}
}  // namespace

// Of the call faults, only this one passes a return code, and only this one and
// holdNextCallReturn() pass a letThrough count. The others give 0 for both.
bool SimFront::failNextCall(const std::string& request, int returnCode, int letThrough,
                            int sessionId, std::string* error) {
    return armed(
        impl_->broker.armCall(request, ctpwire::CallFault::Fail, returnCode, letThrough, sessionId),
        error);
}

bool SimFront::throwNextCall(const std::string& request, int sessionId, std::string* error) {
    return armed(impl_->broker.armCall(request, ctpwire::CallFault::Throw, 0, 0, sessionId), error);
}

bool SimFront::dropAfterQueueNextCall(const std::string& request, int sessionId,
                                      std::string* error) {
    return armed(
        impl_->broker.armCall(request, ctpwire::CallFault::DropAfterQueue, 0, 0, sessionId),
        error);
}

void SimFront::rejectNextInsert(const std::string& reason) {
    impl_->broker.rejectNextInsert(reason);
}
bool SimFront::putByteInNextOrderSysId(unsigned char byte) {
    return impl_->broker.putByteInNextOrderSysId(byte);
}
void SimFront::setAnswerDelay(std::chrono::milliseconds delay) {
    impl_->broker.setAnswerDelay(delay);
}
void SimFront::holdNextAnswers(const std::string& request) {
    impl_->broker.holdNextAnswers(request);
}
void SimFront::releaseHeld(const std::string& request) { impl_->broker.releaseHeld(request); }
void SimFront::dropHeld() { impl_->broker.dropHeld(); }
size_t SimFront::heldFrameCount(const std::string& request) const {
    return impl_->broker.heldFrameCount(request);
}
bool SimFront::answerBeforeReturn(const std::string& request, int sessionId, std::string* error) {
    return armed(impl_->broker.armCall(request, ctpwire::CallFault::AnswerFirst, 0, 0, sessionId),
                 error);
}
// Shorthand that leaves the session and error arguments at their defaults. The caller gets only
// the bool; the reason for a refusal is available through answerBeforeReturn() itself.
bool SimFront::deliverReturnBeforeNextInsertReturns() {
    return answerBeforeReturn("ReqOrderInsert");
}
bool SimFront::holdNextCallReturn(const std::string& request, int letThrough, int sessionId,
                                  std::string* error) {
    return armed(
        impl_->broker.armCall(request, ctpwire::CallFault::HoldCall, 0, letThrough, sessionId),
        error);
}
void SimFront::releaseHeldCalls() { impl_->broker.releaseHeldCalls(); }
size_t SimFront::heldCallCount() const { return impl_->broker.heldCallCount(); }
size_t SimFront::handledRequestCount(const std::string& request) const {
    return impl_->broker.handledRequestCount(request);
}
std::set<std::string> SimFront::mdSubscribed() const { return impl_->broker.mdSubscribed(); }
void SimFront::rejectNextCancel(const std::string& reason) {
    impl_->broker.rejectNextCancel(reason);
}
void SimFront::setNightSession(bool on) { impl_->broker.setNightSession(on); }
int SimFront::executeExerciseOrders() { return impl_->broker.executeExerciseOrders(); }
bool SimFront::setLastPrice(const std::string& instrumentId, double price) {
    return impl_->broker.setLastPrice(instrumentId, price);
}
bool SimFront::injectTick(const CThostFtdcDepthMarketDataField& tick) {
    return impl_->broker.injectTick(tick);
}
void SimFront::setTicksPerSecond(double rate) { impl_->broker.setTicksPerSecond(rate); }
long SimFront::ticksSent(const std::string& instrumentId) const {
    return impl_->broker.ticksSent(instrumentId);
}
// Differs from advanceTradingDayLive() only in the last argument to the broker: false here, true
// there.
bool SimFront::advanceTradingDay(const std::string& newDay, std::string* error) {
    return impl_->broker.advanceTradingDay(newDay, error, false);
}
bool SimFront::advanceTradingDayLive(const std::string& newDay, std::string* error) {
    return impl_->broker.advanceTradingDay(newDay, error, true);
}
bool SimFront::fillResting(const std::string& orderSysId, int volume, double price) {
    return impl_->broker.fillResting(orderSysId, volume, price);
}
bool SimFront::cancelAtExchange(const std::string& orderSysId, const std::string& reason) {
    return impl_->broker.cancelAtExchange(orderSysId, reason);
}
// Returns a count. The "status" command takes anything above 0 as success and reports 0 as an
// unknown target.
int SimFront::setInstrumentStatus(const std::string& target, char status, char enterReason) {
    return impl_->broker.setInstrumentStatus(target, status, enterReason);
}
void SimFront::repealNextTransfer() { impl_->broker.repealNextTransfer(); }
bool SimFront::sendRepealNotice(const std::string& userId, RepealNotice kind) {
    return impl_->broker.sendRepealNotice(userId, kind);
}
bool SimFront::bankInitiatedTransfer(const std::string& userId, bool toFutures, double amount) {
    return impl_->broker.bankInitiatedTransfer(userId, toFutures, amount);
}
bool SimFront::resendTransferNotice(int plateSerial) {
    return impl_->broker.resendTransferNotice(plateSerial);
}
void SimFront::rewindNextPrivateResume(int count) { impl_->broker.rewindNextPrivateResume(count); }
void SimFront::delayNextPrivateReplay(std::chrono::milliseconds delay) {
    impl_->broker.delayNextPrivateReplay(delay);
}
double SimFront::accountBalance(const std::string& userId) const {
    return impl_->broker.accountBalance(userId);
}
int SimFront::positionVolume(const std::string& userId, const std::string& instrumentId,
                             char posiDirection) const {
    return impl_->broker.positionVolume(userId, instrumentId, posiDirection);
}
std::string SimFront::password(const std::string& userId) const {
    return impl_->broker.password(userId);
}
std::string SimFront::listing(const std::string& userId) const {
    return impl_->broker.listing(userId);
}
int SimFront::loginCount() const { return impl_->broker.loginCount(); }
int SimFront::logoutCount() const { return impl_->broker.logoutCount(); }
int SimFront::faultsAnswered() const { return impl_->broker.faultsAnswered(); }
int SimFront::dropFaults(const std::string& request) { return impl_->broker.dropFaults(request); }
int SimFront::wrongPasswordLogins(bool marketData) const {
    return impl_->broker.wrongPasswordLogins(marketData);
}
char SimFront::instrumentStatus(const std::string& instrumentId) const {
    return impl_->broker.instrumentStatus(instrumentId);
}

namespace {
// The whole word must be a decimal number. For "12x" stol reads 12 and stops at position 2 of 3,
// so the result is false although out already holds 12; callers must not use out after a false. An
// empty word or one out of range makes stol throw, which also gives false and leaves out as it
// was.
bool toInt(const std::string& s, long& out) {
    try {
        size_t pos = 0;
        out = std::stol(s, &pos);
        return pos == s.size();
    } catch (...) {
        return false;
    }
}
// Same rule as toInt(): all characters must be used, so "3.5" passes and "3.5a" fails.
bool toDouble(const std::string& s, double& out) {
    try {
        size_t pos = 0;
        out = std::stod(s, &pos);
        return pos == s.size();
    } catch (...) {
        return false;
    }
}
}  // namespace

namespace {

using Words = std::vector<std::string>;

// Rebuilds free text from the words at index from onwards, with one space between them. Words
// "fail-response", "ReqOrderInsert", "3", "no", "money" with from = 3 give "no money". When from
// is past the last word the result is empty, which is how an omitted message or reason reaches the
// broker.
std::string joined(const Words& w, size_t from) {
    std::string out;
    for (size_t i = from; i < w.size(); ++i) out += (i > from ? " " : "") + w[i];
    return out;
}

// Sent both for an unknown name and when a handler returns an empty text.
const char* const kMalformed = "ERR unknown or malformed command (try: help)";

// One control command: its words after the name (usage) and what it does. A run gives
// the reply, or an empty text when the words do not fit the usage.
struct Command {
    const char* name;
    const char* usage;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must get
    // all they need from front and w. The command name is w[0]; arguments begin at w[1], and size
    // checks count the name too.
    std::string (*run)(SimFront& front, const Words& w);
};

// For calls that report only a bool: the handler supplies one fixed reason covering whatever can
// make the call fail. Calls that give their own reason use armReply() or build the reply
// themselves.
std::string ok(bool done, const char* error) { return done ? "OK" : std::string("ERR ") + error; }

// A call fault control's optional last word "session=<id>": taken off the words; false when
// it is there but not a session id.
bool takeSession(Words& w, int& sessionId) {
    // 0 stands for "no session given". That is why an id of 0 or below is refused further down
    // instead of being taken as a real one.
    sessionId = 0;
    static const std::string key = "session=";
    // Only the last word is looked at. A word shorter than the key simply compares unequal and
    // counts as an ordinary argument.
    if (w.empty() || w.back().compare(0, key.size(), key) != 0) return true;
    long id = 0;
    // "session=" with nothing after it fails too, because toInt() rejects an empty text.
    if (!toInt(w.back().substr(key.size()), id) || id <= 0) return false;
    sessionId = static_cast<int>(id);
    w.pop_back();
    return true;
}

// The reply of a call fault control.
std::string armReply(bool done, const std::string& error) { return done ? "OK" : "ERR " + error; }

// control() runs the first row whose name matches, so names must be unique, and "help" is answered
// before the table is searched. A handler returns an empty text for words that do not fit its
// usage, so a successful run must return something. Adding a row is enough to make a command work
// and show up in the help.
const Command kCommands[] = {
    {"drop", "[reason]",
     [](SimFront& f, const Words& w) -> std::string {
         // Used when no reason is given. A typed reason is read as decimal only: "4097" gives this
         // same value, while "0x1001" stops after the 0 and is answered with "ERR bad reason".
         long reason = 0x1001;
         if (w.size() > 1 && !toInt(w[1], reason)) return "ERR bad reason";
         f.dropAllConnections(static_cast<int>(reason));
         return "OK";
     }},
    {"refuse", "<ms>",
     [](SimFront& f, const Words& w) -> std::string {
         long n = 0;
         if (w.size() != 2 || !toInt(w[1], n)) return {};
         f.refuseConnectionsFor(std::chrono::milliseconds(n));
         return "OK";
     }},
    {"md-drop", "<ms> [reason]",
     [](SimFront& f, const Words& w) -> std::string {
         long n = 0;
         long reason = 0x1001;
         if (w.size() < 2 || w.size() > 3 || !toInt(w[1], n)) return {};
         // A bad reason gets its own reply, while a missing or bad duration falls back to the
         // general malformed one.
         if (w.size() == 3 && !toInt(w[2], reason)) return "ERR bad reason";
         f.dropMarketDataConnectionsFor(std::chrono::milliseconds(n), static_cast<int>(reason));
         return "OK";
     }},
    {"fail-response", "<Request> <errorId> [message]",
     [](SimFront& f, const Words& w) -> std::string {
         long n = 0;
         if (w.size() < 3 || !toInt(w[2], n)) return {};
         // Everything after the error id is the message, so it may contain spaces and needs no
         // quotes.
         f.failNextResponse(w[1], static_cast<int>(n), joined(w, 3));
         return "OK";
     }},
    {"fail-call", "<Request> <code> [letThrough] [session=<id>]",
     [](SimFront& f, const Words& words) -> std::string {
         // A copy, because takeSession() removes a word and the handler's list is const.
         Words w = words;
         long n = 0;
         long pass = 0;
         int session = 0;
         // Must come before the size checks, which count positional words only. "fail-call
         // ReqOrderInsert 3 2 session=7" has five words; after this step four are left, with code
         // 3, letThrough 2 and session 7.
         if (!takeSession(w, session)) return {};
         if (w.size() < 3 || w.size() > 4 || !toInt(w[2], n)) return {};
         if (w.size() == 4 && (!toInt(w[3], pass) || pass < 0)) return {};
         std::string error;
         return armReply(
             f.failNextCall(w[1], static_cast<int>(n), static_cast<int>(pass), session, &error),
             error);
     }},
    {"throw", "<Request> [session=<id>]",
     [](SimFront& f, const Words& words) -> std::string {
         Words w = words;
         int session = 0;
         // The order of the two tests matters: takeSession() shortens the list first, so a size of
         // 2 means just the command name and the request.
         if (!takeSession(w, session) || w.size() != 2) return {};
         std::string error;
         return armReply(f.throwNextCall(w[1], session, &error), error);
     }},
    {"drop-after-queue", "<Request> [session=<id>]",
     [](SimFront& f, const Words& words) -> std::string {
         Words w = words;
         int session = 0;
         if (!takeSession(w, session) || w.size() != 2) return {};
         std::string error;
         return armReply(f.dropAfterQueueNextCall(w[1], session, &error), error);
     }},
    {"reject-next-insert", "[reason]",
     [](SimFront& f, const Words& w) -> std::string {
         f.rejectNextInsert(joined(w, 1));
         return "OK";
     }},
    {"sys-id-byte", "<hex>",
     [](SimFront& f, const Words& w) -> std::string {
         // Exactly two hex digits are required, so stoi below cannot throw and its result lies
         // between 0 and 255, which fits an unsigned char. "7f" gives 127; "0x" is refused because
         // x is not a hex digit.
         if (w.size() != 2 || w[1].size() != 2 ||
             w[1].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
             return {};
         }
         const auto byte = static_cast<unsigned char>(std::stoi(w[1], nullptr, 16));
         return ok(f.putByteInNextOrderSysId(byte), "byte 00 cannot stand in an id");
     }},
    {"delay", "<ms>",
     [](SimFront& f, const Words& w) -> std::string {
         long n = 0;
         // A negative delay is treated as malformed; 0 is accepted.
         if (w.size() != 2 || !toInt(w[1], n) || n < 0) return {};
         f.setAnswerDelay(std::chrono::milliseconds(n));
         return "OK";
     }},
    {"rtn-before-return", "",
     [](SimFront& f, const Words&) -> std::string {
         std::string error;
         // Same effect as "answer-before-return ReqOrderInsert" with no session. It calls
         // answerBeforeReturn() and not the shorthand method, so that the broker's reason for a
         // refusal can go into the reply.
         return armReply(f.answerBeforeReturn("ReqOrderInsert", 0, &error), error);
     }},
    {"hold", "<Request>",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() != 2) return {};
         f.holdNextAnswers(w[1]);
         return "OK";
     }},
    {"release-held", "[Request]",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() > 2) return {};
         // Without a request word the broker is handed an empty name.
         f.releaseHeld(w.size() == 2 ? w[1] : std::string());
         return "OK";
     }},
    {"drop-held", "",
     [](SimFront& f, const Words&) -> std::string {
         f.dropHeld();
         return "OK";
     }},
    {"answer-before-return", "<Request> [session=<id>]",
     [](SimFront& f, const Words& words) -> std::string {
         Words w = words;
         int session = 0;
         if (!takeSession(w, session) || w.size() != 2) return {};
         std::string error;
         return armReply(f.answerBeforeReturn(w[1], session, &error), error);
     }},
    {"hold-call", "<Request> [letThrough] [session=<id>]",
     [](SimFront& f, const Words& words) -> std::string {
         Words w = words;
         long pass = 0;
         int session = 0;
         if (!takeSession(w, session)) return {};
         // One word fewer than in "fail-call", since there is no return code: name, request and an
         // optional letThrough.
         if (w.size() < 2 || w.size() > 3) return {};
         if (w.size() == 3 && (!toInt(w[2], pass) || pass < 0)) return {};
         std::string error;
         return armReply(f.holdNextCallReturn(w[1], static_cast<int>(pass), session, &error),
                         error);
     }},
    {"release-calls", "",
     [](SimFront& f, const Words&) -> std::string {
         f.releaseHeldCalls();
         return "OK";
     }},
    {"reject-next-cancel", "[reason]",
     [](SimFront& f, const Words& w) -> std::string {
         f.rejectNextCancel(joined(w, 1));
         return "OK";
     }},
    {"night-session", "<on|off>",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return {};
         f.setNightSession(w[1] == "on");
         return "OK";
     }},
    {"exercise", "",
     [](SimFront& f, const Words&) -> std::string {
         // The number of executed orders follows the OK, so having nothing to execute is still a
         // success, "OK 0".
         return "OK " + std::to_string(f.executeExerciseOrders());
     }},
    {"price", "<instrument> <price>",
     [](SimFront& f, const Words& w) -> std::string {
         double d = 0;
         if (w.size() != 3 || !toDouble(w[2], d)) return {};
         return ok(f.setLastPrice(w[1], d), "unknown instrument or bad price");
     }},
    {"ticks", "<perSecond>",
     [](SimFront& f, const Words& w) -> std::string {
         double d = 0;
         // A rate of 0 is accepted; a negative one is malformed.
         if (w.size() != 2 || !toDouble(w[1], d) || d < 0) return {};
         f.setTicksPerSecond(d);
         return "OK";
     }},
    {"fill", "<orderSysId> <volume> [price]",
     [](SimFront& f, const Words& w) -> std::string {
         long n = 0;
         if (w.size() < 3 || !toInt(w[2], n)) return {};
         // An omitted price reaches the broker as 0.
         double price = 0;
         if (w.size() == 4 && !toDouble(w[3], price)) return "ERR bad price";
         return ok(f.fillResting(w[1], static_cast<int>(n), price),
                   "no such resting order or bad volume");
     }},
    {"exchange-cancel", "<orderSysId> [reason]",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() < 2) return {};
         return ok(f.cancelAtExchange(w[1], joined(w, 2)), "no such resting order");
     }},
    {"next-day", "<YYYYMMDD>",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() != 2) return {};
         std::string error;
         // The broker explains a refused day itself, so its text goes into the reply unchanged.
         return f.advanceTradingDay(w[1], &error) ? "OK" : "ERR " + error;
     }},
    {"next-day-live", "<YYYYMMDD>",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() != 2) return {};
         std::string error;
         return f.advanceTradingDayLive(w[1], &error) ? "OK" : "ERR " + error;
     }},
    {"status", "<instrument|exchange> <statusChar>",
     [](SimFront& f, const Words& w) -> std::string {
         // The status must be a single character, as it is passed on as a char.
         if (w.size() != 3 || w[2].size() != 1) return {};
         int count = f.setInstrumentStatus(w[1], w[2][0]);
         return count > 0 ? "OK " + std::to_string(count) : "ERR no such instrument or exchange";
     }},
    {"repeal-next", "",
     [](SimFront& f, const Words&) -> std::string {
         f.repealNextTransfer();
         return "OK";
     }},
    {"repeal-notice", "<user> <b2f|f2b|bank-b2f|bank-f2b>",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() != 3) return {};
         // The words with "bank-" select the ByBank kinds and the short ones the ByFuture kinds. A
         // new kind needs a row here and a word in the usage text.
         static const std::pair<const char*, RepealNotice> kinds[] = {
             {"b2f", RepealNotice::BankToFutureByFuture},
             {"f2b", RepealNotice::FutureToBankByFuture},
             {"bank-b2f", RepealNotice::BankToFutureByBank},
             {"bank-f2b", RepealNotice::FutureToBankByBank}};
         for (const auto& k : kinds)
             if (w[2] == k.first)
                 return ok(f.sendRepealNotice(w[1], k.second), "no transfer to repeal");
         return "ERR unknown repeal kind";
     }},
    {"bank-transfer", "<user> <to-futures|to-bank> <amount>",
     [](SimFront& f, const Words& w) -> std::string {
         double d = 0;
         // The amount is checked before the direction, so a line with both wrong gets the
         // malformed reply and not the one about the direction.
         if (w.size() != 4 || !toDouble(w[3], d)) return {};
         bool toFutures = w[2] == "to-futures";
         if (!toFutures && w[2] != "to-bank") return "ERR direction must be to-futures or to-bank";
         return ok(f.bankInitiatedTransfer(w[1], toFutures, d),
                   "unknown user, no bank account or bad amount");
     }},
    {"resend-transfer-notice", "<plateSerial>",
     [](SimFront& f, const Words& w) -> std::string {
         double d = 0;
         if (w.size() != 2 || !toDouble(w[1], d)) return {};
         return ok(f.resendTransferNotice(static_cast<int>(d)), "no notice with that plate serial");
     }},
    {"rewind-private", "[count]",
     [](SimFront& f, const Words& w) -> std::string {
         double d = 0;
         // The count may be left out and is then 0.
         if (w.size() > 2 || (w.size() == 2 && (!toDouble(w[1], d) || d < 0))) return {};
         f.rewindNextPrivateResume(static_cast<int>(d));
         return "OK";
     }},
    {"replay-later", "<ms>",
     [](SimFront& f, const Words& w) -> std::string {
         long n = 0;
         if (w.size() != 2 || !toInt(w[1], n) || n < 0) return {};
         f.delayNextPrivateReplay(std::chrono::milliseconds(n));
         return "OK";
     }},
    {"balance", "<user>",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() != 2) return {};
         std::ostringstream out;
         // Fixed notation with two decimals. The stream's default of six significant digits would
         // turn 1234567.891 into 1.23457e+06; this gives 1234567.89.
         out.setf(std::ios::fixed);
         out.precision(2);
         out << "OK " << f.accountBalance(w[1]);
         return out.str();
     }},
    {"listing", "<user>",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() != 2) return {};
         const std::string listed = f.listing(w[1]);
         // An empty listing can only mean an unknown user: for a known one the broker returns a
         // JSON object even if there are no orders or trades.
         return listed.empty() ? "ERR unknown user" : "OK " + listed;
     }},
    {"instrument-status", "<instrument>",
     [](SimFront& f, const Words& w) -> std::string {
         if (w.size() != 2) return {};
         const char status = f.instrumentStatus(w[1]);
         // The zero character is the broker's answer for an unknown instrument, so it must not be
         // put into the reply.
         return status ? "OK " + std::string(1, status) : "ERR no such instrument";
     }},
    {"md-subscriptions", "",
     [](SimFront& f, const Words&) -> std::string {
         std::string out = "OK";
         // The ids come from a std::set, so they are in sorted order without duplicates. With no
         // subscriptions the reply is a bare "OK".
         for (const auto& id : f.mdSubscribed()) out += " " + id;
         return out;
     }},
    {"info", "",
     [](SimFront& f, const Words&) -> std::string {
         // Each figure comes from its own call, so with clients active they may belong to slightly
         // different moments. Readers pick values out by the key before "=", and the flag of
         // wrongPasswordLogins() separates market data logins from trading ones.
         return "OK trader=" + f.traderAddress() + " md=" + f.mdAddress() +
                " trading_day=" + f.tradingDay() +
                " trader_connections=" + std::to_string(f.traderConnectionCount()) +
                " md_connections=" + std::to_string(f.mdConnectionCount()) +
                " logins=" + std::to_string(f.loginCount()) +
                " logouts=" + std::to_string(f.logoutCount()) +
                " faults_answered=" + std::to_string(f.faultsAnswered()) +
                " wrong_password_logins=" + std::to_string(f.wrongPasswordLogins(false)) +
                " md_wrong_password_logins=" + std::to_string(f.wrongPasswordLogins(true));
     }},
};

// Built from the table in row order, so it begins "OK commands: drop [reason] | refuse <ms> | ".
// The separator is a plain space for the first entry and a bar afterwards, which avoids a trailing
// bar.
std::string helpText() {
    std::string out = "OK commands:";
    const char* sep = " ";
    for (const auto& c : kCommands) {
        out += sep;
        out += c.name;
        // Commands without arguments have an empty usage, tested by its first character, and get
        // no extra space.
        if (*c.usage) out += std::string(" ") + c.usage;
        sep = " | ";
    }
    return out;
}

}  // namespace

// Runs one command line and returns one reply, which begins with OK or ERR. Words are split at
// white space and there is no quoting, so only a trailing message or reason can contain spaces,
// and runs of spaces inside it shrink to one. Names are matched exactly, including case.
std::string SimFront::control(const std::string& line) {
    std::istringstream in(line);
    Words w;
    for (std::string t; in >> t;) w.push_back(t);
    if (w.empty()) return "ERR empty command";
    if (w[0] == "help") return helpText();
    for (const auto& c : kCommands) {
        if (w[0] != c.name) continue;
        std::string reply = c.run(*this, w);
        // This is where a handler's empty text becomes the malformed reply; a handler's own "ERR
        // ..." passes through.
        return reply.empty() ? kMalformed : reply;
    }
    return kMalformed;
}

}  // namespace ctpsim
