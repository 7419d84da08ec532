#include "ctp_sim/sim_front.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim_broker.h"
#include "sim_net.h"

namespace ctpsim {

struct SimFront::Impl {
    SimFrontOptions options;
    Broker broker;
    Listener trader{ctpwire::ApiKind::Trader, broker};
    Listener md{ctpwire::ApiKind::Md, broker};
    bool started = false;
};

SimFront::SimFront(SimFrontOptions options) : impl_(new Impl) {
    impl_->options = std::move(options);
}

SimFront::~SimFront() { stop(); }

bool SimFront::start(std::string* error) {
    if (impl_->started) return true;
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
    if (!impl_->broker.load(text, error)) return false;
    impl_->broker.setListeners(&impl_->trader, &impl_->md);
    if (!impl_->trader.start(impl_->options.host, impl_->options.traderPort, error)) return false;
    if (!impl_->md.start(impl_->options.host, impl_->options.mdPort, error)) {
        impl_->trader.stop();
        return false;
    }
    impl_->broker.startMarket(impl_->options.ticksPerSecond);
    impl_->started = true;
    return true;
}

void SimFront::stop() {
    if (!impl_ || !impl_->started) return;
    impl_->started = false;
    impl_->broker.stopMarket();
    impl_->trader.stop();
    impl_->md.stop();
}

uint16_t SimFront::traderPort() const { return impl_->trader.port(); }
uint16_t SimFront::mdPort() const { return impl_->md.port(); }
std::string SimFront::traderAddress() const {
    return "tcp://" + impl_->options.host + ":" + std::to_string(traderPort());
}
std::string SimFront::mdAddress() const {
    return "tcp://" + impl_->options.host + ":" + std::to_string(mdPort());
}
std::string SimFront::tradingDay() const { return impl_->broker.tradingDay(); }

void SimFront::dropAllConnections(int reason) {
    impl_->trader.dropAll(reason);
    impl_->md.dropAll(reason);
}

void SimFront::refuseConnectionsFor(std::chrono::milliseconds duration) {
    auto until = Clock::now() + duration;
    impl_->trader.refuseUntil(until);
    impl_->md.refuseUntil(until);
}

size_t SimFront::traderConnectionCount() const { return impl_->trader.connectionCount(); }
size_t SimFront::mdConnectionCount() const { return impl_->md.connectionCount(); }

void SimFront::failNextResponse(const std::string& request, int errorId,
                                const std::string& message) {
    Fault f;
    f.kind = Fault::Response;
    f.code = errorId;
    f.message = message;
    impl_->broker.addFault(request, f);
}

void SimFront::failNextCall(const std::string& request, int returnCode) {
    Fault f;
    f.kind = Fault::Call;
    f.code = returnCode;
    impl_->broker.addFault(request, f);
}

void SimFront::throwNextCall(const std::string& request) {
    Fault f;
    f.kind = Fault::Throw;
    impl_->broker.addFault(request, f);
}

void SimFront::rejectNextInsert(const std::string& reason) {
    impl_->broker.rejectNextInsert(reason);
}
void SimFront::setAnswerDelay(std::chrono::milliseconds delay) {
    impl_->broker.setAnswerDelay(delay);
}
void SimFront::setQueryRateLimit(double perSecond) { impl_->broker.setQueryRateLimit(perSecond); }
void SimFront::deliverReturnBeforeNextInsertReturns() {
    impl_->broker.deliverReturnBeforeNextInsertReturns();
}
bool SimFront::setLastPrice(const std::string& instrumentId, double price) {
    return impl_->broker.setLastPrice(instrumentId, price);
}
bool SimFront::injectTick(const CThostFtdcDepthMarketDataField& tick) {
    return impl_->broker.injectTick(tick);
}
void SimFront::setTicksPerSecond(double rate) { impl_->broker.setTicksPerSecond(rate); }
bool SimFront::advanceTradingDay(const std::string& newDay, std::string* error) {
    return impl_->broker.advanceTradingDay(newDay, error);
}
bool SimFront::fillResting(const std::string& orderSysId, int volume, double price) {
    return impl_->broker.fillResting(orderSysId, volume, price);
}
bool SimFront::cancelAtExchange(const std::string& orderSysId, const std::string& reason) {
    return impl_->broker.cancelAtExchange(orderSysId, reason);
}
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
int SimFront::loginCount() const { return impl_->broker.loginCount(); }

namespace {
bool toInt(const std::string& s, long& out) {
    try {
        size_t pos = 0;
        out = std::stol(s, &pos);
        return pos == s.size();
    } catch (...) {
        return false;
    }
}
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

std::string SimFront::control(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    if (w.empty()) return "ERR empty command";
    const std::string& cmd = w[0];
    long n = 0;
    double d = 0;
    auto rest = [&](size_t from) {
        std::string out;
        for (size_t i = from; i < w.size(); ++i) out += (i > from ? " " : "") + w[i];
        return out;
    };
    if (cmd == "help") {
        return "OK commands: drop [reason] | refuse <ms> | fail-response <Request> <errorId> "
               "[message] | "
               "fail-call <Request> <code> | throw <Request> | reject-next-insert [reason] | delay "
               "<ms> | "
               "rtn-before-return | price <instrument> <price> | ticks <perSecond> | "
               "fill <orderSysId> <volume> [price] | exchange-cancel <orderSysId> [reason] | "
               "next-day <YYYYMMDD> | query-limit <perSecond> | "
               "status <instrument|exchange> <statusChar> | repeal-next | "
               "repeal-notice <user> <b2f|f2b|bank-b2f|bank-f2b> | bank-transfer <user> "
               "<to-futures|to-bank> <amount> | "
               "balance <user> | info";
    }
    if (cmd == "drop") {
        long reason = 0x1001;
        if (w.size() > 1 && !toInt(w[1], reason)) return "ERR bad reason";
        dropAllConnections(static_cast<int>(reason));
        return "OK";
    }
    if (cmd == "refuse" && w.size() == 2 && toInt(w[1], n)) {
        refuseConnectionsFor(std::chrono::milliseconds(n));
        return "OK";
    }
    if (cmd == "fail-response" && w.size() >= 3 && toInt(w[2], n)) {
        failNextResponse(w[1], static_cast<int>(n), rest(3));
        return "OK";
    }
    if (cmd == "fail-call" && w.size() == 3 && toInt(w[2], n)) {
        failNextCall(w[1], static_cast<int>(n));
        return "OK";
    }
    if (cmd == "throw" && w.size() == 2) {
        throwNextCall(w[1]);
        return "OK";
    }
    if (cmd == "reject-next-insert") {
        rejectNextInsert(rest(1));
        return "OK";
    }
    if (cmd == "delay" && w.size() == 2 && toInt(w[1], n) && n >= 0) {
        setAnswerDelay(std::chrono::milliseconds(n));
        return "OK";
    }
    if (cmd == "rtn-before-return") {
        deliverReturnBeforeNextInsertReturns();
        return "OK";
    }
    if (cmd == "price" && w.size() == 3 && toDouble(w[2], d)) {
        return setLastPrice(w[1], d) ? "OK" : "ERR unknown instrument or bad price";
    }
    if (cmd == "fill" && w.size() >= 3 && toInt(w[2], n)) {
        double price = 0;
        if (w.size() == 4 && !toDouble(w[3], price)) return "ERR bad price";
        return fillResting(w[1], static_cast<int>(n), price)
                   ? "OK"
                   : "ERR no such resting order or bad volume";
    }
    if (cmd == "exchange-cancel" && w.size() >= 2) {
        return cancelAtExchange(w[1], rest(2)) ? "OK" : "ERR no such resting order";
    }
    if (cmd == "query-limit" && w.size() == 2 && toDouble(w[1], d) && d >= 0) {
        setQueryRateLimit(d);
        return "OK";
    }
    if (cmd == "next-day" && w.size() == 2) {
        std::string error;
        return advanceTradingDay(w[1], &error) ? "OK" : "ERR " + error;
    }
    if (cmd == "ticks" && w.size() == 2 && toDouble(w[1], d) && d >= 0) {
        setTicksPerSecond(d);
        return "OK";
    }
    if (cmd == "status" && w.size() == 3 && w[2].size() == 1) {
        int count = setInstrumentStatus(w[1], w[2][0]);
        return count > 0 ? "OK " + std::to_string(count) : "ERR no such instrument or exchange";
    }
    if (cmd == "repeal-next") {
        repealNextTransfer();
        return "OK";
    }
    if (cmd == "repeal-notice" && w.size() == 3) {
        RepealNotice k;
        if (w[2] == "b2f")
            k = RepealNotice::BankToFutureByFuture;
        else if (w[2] == "f2b")
            k = RepealNotice::FutureToBankByFuture;
        else if (w[2] == "bank-b2f")
            k = RepealNotice::BankToFutureByBank;
        else if (w[2] == "bank-f2b")
            k = RepealNotice::FutureToBankByBank;
        else
            return "ERR unknown repeal kind";
        return sendRepealNotice(w[1], k) ? "OK" : "ERR no transfer to repeal";
    }
    if (cmd == "bank-transfer" && w.size() == 4 && toDouble(w[3], d)) {
        bool toFutures = w[2] == "to-futures";
        if (!toFutures && w[2] != "to-bank") return "ERR direction must be to-futures or to-bank";
        return bankInitiatedTransfer(w[1], toFutures, d)
                   ? "OK"
                   : "ERR unknown user, no bank account or bad amount";
    }
    if (cmd == "balance" && w.size() == 2) {
        std::ostringstream out;
        out.setf(std::ios::fixed);
        out.precision(2);
        out << "OK " << accountBalance(w[1]);
        return out.str();
    }
    if (cmd == "info") {
        return "OK trader=" + traderAddress() + " md=" + mdAddress() +
               " trading_day=" + tradingDay() +
               " trader_connections=" + std::to_string(traderConnectionCount()) +
               " md_connections=" + std::to_string(mdConnectionCount());
    }
    return "ERR unknown or malformed command (try: help)";
}

}  // namespace ctpsim
