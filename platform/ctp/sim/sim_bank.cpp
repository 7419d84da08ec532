// Bank-futures business of the simulated front: contract banks, signed
// accounts, transfer serials, transfers, bank balance, repeals and
// bank-initiated transfers.
#include <cstring>

#include "sim_broker.h"

namespace ctpsim {

using ctpwire::Msg;

namespace {

// The fields a transfer notice shares with its request.
template <class Dst, class Src>
void copyTransferFields(Dst& d, const Src& s) {
    // Each length is the destination's, so the source array must be at least as long. The set also
    // covers dates, times, serial numbers, session and request ids, so a caller that assigns its
    // own values must do so after this call. Amounts, status, error fields and passwords are not
    // copied.
    std::memcpy(d.TradeCode, s.TradeCode, sizeof(d.TradeCode));
    std::memcpy(d.BankID, s.BankID, sizeof(d.BankID));
    std::memcpy(d.BankBranchID, s.BankBranchID, sizeof(d.BankBranchID));
    std::memcpy(d.BrokerID, s.BrokerID, sizeof(d.BrokerID));
    std::memcpy(d.BrokerBranchID, s.BrokerBranchID, sizeof(d.BrokerBranchID));
    std::memcpy(d.TradeDate, s.TradeDate, sizeof(d.TradeDate));
    std::memcpy(d.TradeTime, s.TradeTime, sizeof(d.TradeTime));
    std::memcpy(d.BankSerial, s.BankSerial, sizeof(d.BankSerial));
    std::memcpy(d.TradingDay, s.TradingDay, sizeof(d.TradingDay));
    d.PlateSerial = s.PlateSerial;
    d.LastFragment = s.LastFragment;
    d.SessionID = s.SessionID;
    std::memcpy(d.CustomerName, s.CustomerName, sizeof(d.CustomerName));
    d.IdCardType = s.IdCardType;
    std::memcpy(d.IdentifiedCardNo, s.IdentifiedCardNo, sizeof(d.IdentifiedCardNo));
    d.CustType = s.CustType;
    std::memcpy(d.BankAccount, s.BankAccount, sizeof(d.BankAccount));
    std::memcpy(d.AccountID, s.AccountID, sizeof(d.AccountID));
    d.FutureSerial = s.FutureSerial;
    std::memcpy(d.UserID, s.UserID, sizeof(d.UserID));
    std::memcpy(d.CurrencyID, s.CurrencyID, sizeof(d.CurrencyID));
    d.BankAccType = s.BankAccType;
    d.RequestID = s.RequestID;
    d.TID = s.TID;
    std::memcpy(d.LongCustomerName, s.LongCustomerName, sizeof(d.LongCustomerName));
}

// Moves money between the bank account and the futures account; a negative amount undoes an
// earlier move.
void moveMoney(User& u, BankAccount* acct, bool toFutures, double amount) {
    // Reversal goes back through the same total instead of booking the opposite one: after moving
    // 100 to futures, a call with -100 gives the bank its 100 back and lowers deposit by 100,
    // leaving withdraw alone. With a null acct only the futures side changes.
    if (toFutures) {
        if (acct) acct->balance -= amount;
        u.deposit += amount;
    } else {
        if (acct) acct->balance += amount;
        u.withdraw += amount;
    }
}

// There is one slot per user, so each transfer replaces the one before it and sendRepealNotice can
// only act on the latest.
void rememberTransfer(User& u, const CThostFtdcRspTransferField& rec, bool toFutures) {
    u.lastTransfer.valid = true;
    u.lastTransfer.rec = rec;
    u.lastTransfer.toFutures = toFutures;
}

// The bank platform's record of a transfer, as the serial query lists it.
CThostFtdcTransferSerialField serialRow(const CThostFtdcRspTransferField& n,
                                        const std::string& brokerId, const std::string& investorId,
                                        char availability) {
    // Zero initialisation leaves the fields not assigned below empty. The notice must be complete
    // before this call, because its serials, dates and amount are copied here and later changes to
    // it do not reach the row.
    CThostFtdcTransferSerialField row{};
    row.PlateSerial = n.PlateSerial;
    std::memcpy(row.TradeDate, n.TradeDate, sizeof(row.TradeDate));
    std::memcpy(row.TradingDay, n.TradingDay, sizeof(row.TradingDay));
    std::memcpy(row.TradeTime, n.TradeTime, sizeof(row.TradeTime));
    std::memcpy(row.TradeCode, n.TradeCode, sizeof(row.TradeCode));
    row.SessionID = n.SessionID;
    std::memcpy(row.BankID, n.BankID, sizeof(row.BankID));
    std::memcpy(row.BankBranchID, n.BankBranchID, sizeof(row.BankBranchID));
    row.BankAccType = n.BankAccType;
    std::memcpy(row.BankAccount, n.BankAccount, sizeof(row.BankAccount));
    std::memcpy(row.BankSerial, n.BankSerial, sizeof(row.BankSerial));
    // Broker and investor come from the arguments, not from the notice, whose BrokerID and
    // AccountID may be whatever the client's request held.
    setText(row.BrokerID, brokerId);
    std::memcpy(row.BrokerBranchID, n.BrokerBranchID, sizeof(row.BrokerBranchID));
    setText(row.AccountID, investorId);
    setText(row.InvestorID, investorId);
    row.FutureSerial = n.FutureSerial;
    std::memcpy(row.CurrencyID, n.CurrencyID, sizeof(row.CurrencyID));
    row.TradeAmount = n.TradeAmount;
    row.AvailabilityFlag = availability;
    return row;
}

}  // namespace

// Reaches every logged-in trader session of the user, not just the one that made a request. It
// takes no lock itself: its callers in this file already hold mu_, and locking a std::mutex again
// on the same thread would not work.
void Broker::noticeUserSessions(const std::string& userId, Msg msg, const void* rec, size_t len) {
    for (auto& kv : sessions_) {
        Session& s = kv.second;
        if (s.kind == ctpwire::ApiKind::Trader && s.loggedIn && s.userId == userId)
            send(s, msg, 0, false, rec, len, nullptr);
    }
}

// Both the bank id and the account number must match, and only registrations marked open count.
// The loop runs to the end, so the last match wins. The result points into u.banks, and is null
// when nothing matches.
BankAccount* Broker::findBankAccount(User& u, const char* bankId, const char* bankAccount) {
    BankAccount* acct = nullptr;
    for (auto& b : u.banks)
        if (b.rec.OpenOrDestroy == THOST_FTDC_OOD_Open && getText(b.rec.BankID) == bankId &&
            getText(b.rec.BankAccount) == bankAccount)
            acct = &b;
    return acct;
}

int Broker::reqQryContractBank(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryContractBankField>(f);
    std::vector<CThostFtdcContractBankField> list;
    // An empty BankID in the query selects every contract bank.
    for (const auto& b : contractBanks_)
        if (!q.BankID[0] || getText(q.BankID) == getText(b.BankID)) list.push_back(b);
    rows(s, Msg::RspQryContractBank, f.h.requestId, list);
    return 0;
}

int Broker::reqQryAccountregister(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryAccountregisterField>(f);
    // The session must already have a user behind it, since the result is dereferenced at once.
    const User& u = *userOf(s);
    // An empty AccountID means the user's own account. Naming another one is answered with an
    // error instead of an empty list, and the handler still returns 0 because the refusal travels
    // in the response.
    if (q.AccountID[0] && getText(q.AccountID) != u.investorId) {
        sendError(s, Msg::RspQryAccountregister, f.h.requestId, kErrWrongInvestor);
        return 0;
    }
    std::vector<CThostFtdcAccountregisterField> list;
    // There is no check of OpenOrDestroy here, so registrations that findBankAccount would pass
    // over are listed too.
    for (const auto& b : u.banks)
        if (!q.BankID[0] || getText(q.BankID) == getText(b.rec.BankID)) list.push_back(b.rec);
    rows(s, Msg::RspQryAccountregister, f.h.requestId, list);
    return 0;
}

int Broker::reqQryTransferSerial(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryTransferSerialField>(f);
    const User& u = *userOf(s);
    if (q.AccountID[0] && getText(q.AccountID) != u.investorId) {
        sendError(s, Msg::RspQryTransferSerial, f.h.requestId, kErrWrongInvestor);
        return 0;
    }
    std::vector<CThostFtdcTransferSerialField> list;
    // The two filters combine, and an empty one lets everything through. Rows come out in the
    // order the transfers were recorded.
    for (const auto& t : u.serials) {
        if (q.BankID[0] && getText(q.BankID) != getText(t.BankID)) continue;
        if (q.CurrencyID[0] && getText(q.CurrencyID) != getText(t.CurrencyID)) continue;
        list.push_back(t);
    }
    rows(s, Msg::RspQryTransferSerial, f.h.requestId, list);
    return 0;
}

// Both directions of a transfer started at the futures side.
int Broker::reqTransfer(Session& s, const ctpwire::Frame& f) {
    // The message id alone decides the direction; everything after it works from this flag.
    const bool toFutures = f.msg() == Msg::ReqFromBankToFutureByFuture;
    const Msg rspMsg =
        toFutures ? Msg::RspFromBankToFutureByFuture : Msg::RspFromFutureToBankByFuture;
    auto req = bodyOr<CThostFtdcReqTransferField>(f);
    User& u = *userOf(s);
    // The echo never carries the passwords back.
    CThostFtdcReqTransferField echo = req;
    // Only the echo is wiped. The password checks further down still read req.
    std::memset(echo.BankPassWord, 0, sizeof(echo.BankPassWord));
    std::memset(echo.Password, 0, sizeof(echo.Password));
    BankAccount* acct = findBankAccount(u, req.BankID, req.BankAccount);
    const double amount = req.TradeAmount;
    int refused = 0;
    // The first failing test decides the code: investor, then signed bank account, then amount.
    // Writing the last test as a negated comparison also turns away a NaN amount. Past this point
    // acct is known to be non-null.
    if (getText(req.AccountID) != u.investorId)
        refused = kErrWrongInvestor;
    else if (!acct)
        refused = kErrBankNotSigned;
    else if (!(amount > 0))
        refused = kErrBadAmount;
    // Refused at once, or accepted for processing: the outcome follows as a notice or an
    // error return.
    auto answer = info(refused);
    // This goes out in both cases, with code 0 when accepted, so the client sees the answer before
    // the outcome.
    rsp(s, rspMsg, f.h.requestId, true, &echo, &answer);
    if (refused) return 0;
    int err = 0;
    // An account with an empty stored password skips the bank password check, while the fund
    // password is always compared. The 1e-9 absorbs floating-point residue: 1.0 less 0.9 leaves
    // 0.09999999999999998, which must still cover a transfer of 0.1. The bank balance limits money
    // going to futures, the withdraw quota limits money coming back.
    if (!acct->password.empty() && getText(req.BankPassWord) != acct->password)
        err = kErrBankPassword;
    else if (getText(req.Password) != u.fundPassword)
        err = kErrFundPassword;
    else if (toFutures && acct->balance + 1e-9 < amount)
        err = kErrBankBalance;
    else if (!toFutures && accountRecord(u).WithdrawQuota + 1e-9 < amount)
        err = kErrWithdrawQuota;
    // A failure here moves no money, uses up no serial numbers and leaves repealNext_ set for the
    // next transfer that gets through.
    if (err != 0) {
        auto i = info(err);
        send(s, toFutures ? Msg::ErrRtnBankToFutureByFuture : Msg::ErrRtnFutureToBankByFuture, 0,
             false, &echo, sizeof(echo), &i);
        return 0;
    }
    completeTransfer(s, u, *acct, req, toFutures);
    return 0;
}

// Expects reqTransfer to have checked passwords, amount and funds already, as nothing is tested
// again here.
void Broker::completeTransfer(Session& s, User& u, BankAccount& acct,
                              const CThostFtdcReqTransferField& req, bool toFutures) {
    const double amount = req.TradeAmount;
    // The flag works once: it is read and cleared together, so just one transfer completes as
    // repealed. That transfer moves no money but still gets its serials, its row and its notice.
    const bool repealed = repealNext_;
    repealNext_ = false;
    if (!repealed) moveMoney(u, &acct, toFutures, amount);
    CThostFtdcRspTransferField n{};
    // Has to come before the assignments below, which replace the serials, dates and session id
    // taken from the request.
    copyTransferFields(n, req);
    n.TradeAmount = amount;
    n.FutureFetchAmount = req.FutureFetchAmount;
    // Transfers, balance queries and repeals all draw on this counter, so a user's transfer rows
    // can have gaps: transfer 5, query 6, transfer 7.
    n.PlateSerial = ++nextPlateSerial_;
    n.FutureSerial = ++nextFutureSerial_;
    char serial[16];
    // Plate serial 7 gives "880007". Sixteen bytes hold any 32-bit int with its sign and
    // terminator.
    std::snprintf(serial, sizeof(serial), "%d", 880000 + n.PlateSerial);
    setText(n.BankSerial, serial);
    setText(n.TradeDate, tradingDay_);
    setText(n.TradingDay, tradingDay_);
    setText(n.TradeTime, nowTime());
    n.SessionID = s.sessionId;
    n.RequestID = req.RequestID;
    // sendRepealNotice reads this status later; a transfer stored as repealed has no money to give
    // back.
    n.TransferStatus = repealed ? THOST_FTDC_TRFS_Repealed : THOST_FTDC_TRFS_Normal;
    n.ErrorID = 0;
    // CTP text fields carry Chinese text as GBK, hence the conversion from the UTF-8 literal.
    setText(n.ErrorMsg, utf8ToGbk(repealed ? "转账已冲正" : "正确"));
    u.serials.push_back(serialRow(n, brokerId_, u.investorId,
                                  repealed ? THOST_FTDC_AVAF_Repeal : THOST_FTDC_AVAF_Valid));
    rememberTransfer(u, n, toFutures);
    const Msg msg = toFutures ? Msg::RtnFromBankToFutureByFuture : Msg::RtnFromFutureToBankByFuture;
    // The notice is kept with its message id so that resendTransferNotice can repeat it exactly as
    // first sent.
    u.transferNotices.push_back({n, msg});
    // Only the requesting session gets this first delivery.
    send(s, msg, 0, false, &n, sizeof(n), nullptr);
}

int Broker::reqQueryBankAccountMoney(Session& s, const ctpwire::Frame& f) {
    auto req = bodyOr<CThostFtdcReqQueryAccountField>(f);
    User& u = *userOf(s);
    CThostFtdcReqQueryAccountField echo = req;
    std::memset(echo.BankPassWord, 0, sizeof(echo.BankPassWord));
    std::memset(echo.Password, 0, sizeof(echo.Password));
    BankAccount* acct = findBankAccount(u, req.BankID, req.BankAccount);
    const bool refused = !acct || getText(req.AccountID) != u.investorId;
    // With no open account the bank error wins even if the investor is wrong as well, the reverse
    // of the order in reqTransfer.
    auto answer = info(refused ? (acct ? kErrWrongInvestor : kErrBankNotSigned) : 0);
    rsp(s, Msg::RspQueryBankAccountMoneyByFuture, f.h.requestId, true, &echo, &answer);
    if (refused) return 0;
    int err = 0;
    if (!acct->password.empty() && getText(req.BankPassWord) != acct->password)
        err = kErrBankPassword;
    else if (getText(req.Password) != u.fundPassword)
        err = kErrFundPassword;
    if (err != 0) {
        auto i = info(err);
        send(s, Msg::ErrRtnQueryBankBalanceByFuture, 0, false, &echo, sizeof(echo), &i);
        return 0;
    }
    // A balance query adds no serial row and does not touch lastTransfer, so a repeal after it
    // still applies to the last transfer.
    CThostFtdcNotifyQueryAccountField n{};
    copyTransferFields(n, req);
    n.PlateSerial = ++nextPlateSerial_;
    n.FutureSerial = ++nextFutureSerial_;
    setText(n.TradeDate, tradingDay_);
    setText(n.TradingDay, tradingDay_);
    setText(n.TradeTime, nowTime());
    n.SessionID = s.sessionId;
    n.RequestID = req.RequestID;
    // Nothing is held back from the account, so the usable and the fetchable amount are both the
    // full balance.
    n.BankUseAmount = acct->balance;
    n.BankFetchAmount = acct->balance;
    setText(n.ErrorMsg, utf8ToGbk("正确"));
    send(s, Msg::RtnQueryBankBalanceByFuture, 0, false, &n, sizeof(n), nullptr);
    return 0;
}

bool Broker::sendRepealNotice(const std::string& userId, RepealNotice kind) {
    std::lock_guard<std::mutex> lock(mu_);
    User* u = findUser(userId);
    if (!u || !u->lastTransfer.valid) return false;
    // This is a reference to the stored record, not a copy, so the status change below is seen by
    // the next call.
    const auto& t = u->lastTransfer.rec;
    CThostFtdcRspRepealField r{};
    r.RepealTimeInterval = 0;
    r.RepealedTimes = 1;
    r.BankRepealFlag = '0';
    r.BrokerRepealFlag = '0';
    // The original serials go into the repeal fields, while the notice gets a plate serial of its
    // own. Repealing transfer 7 with the counter at 7 gives PlateRepealSerial 7 and PlateSerial 8.
    r.PlateRepealSerial = t.PlateSerial;
    std::memcpy(r.BankRepealSerial, t.BankSerial, sizeof(r.BankRepealSerial));
    r.FutureRepealSerial = t.FutureSerial;
    copyTransferFields(r, t);
    // Must follow copyTransferFields, which has just written the original plate serial here.
    r.PlateSerial = ++nextPlateSerial_;
    r.TradeAmount = t.TradeAmount;
    r.FutureFetchAmount = t.FutureFetchAmount;
    r.TransferStatus = THOST_FTDC_TRFS_Repealed;
    setText(r.ErrorMsg, utf8ToGbk("转账已冲正"));
    // A repeal undoes the money movement of the transfer.
    if (t.TransferStatus == THOST_FTDC_TRFS_Normal) {
        // The status test and the update after this call make the reversal happen once; a second
        // call sends another notice but moves nothing. If the account is no longer open the lookup
        // gives null, and only the futures side is undone.
        moveMoney(*u, findBankAccount(*u, t.BankID, t.BankAccount), u->lastTransfer.toFutures,
                  -t.TradeAmount);
        u->lastTransfer.rec.TransferStatus = THOST_FTDC_TRFS_Repealed;
    }
    Msg msg = Msg::RtnRepealFromBankToFutureByFuture;
    // The kind selects just the message to send. The money above followed the direction stored
    // with the transfer.
    switch (kind) {
        case RepealNotice::BankToFutureByFuture:
            msg = Msg::RtnRepealFromBankToFutureByFuture;
            break;
        case RepealNotice::FutureToBankByFuture:
            msg = Msg::RtnRepealFromFutureToBankByFuture;
            break;
        case RepealNotice::BankToFutureByBank:
            msg = Msg::RtnRepealFromBankToFutureByBank;
            break;
        case RepealNotice::FutureToBankByBank:
            msg = Msg::RtnRepealFromFutureToBankByBank;
            break;
    }
    noticeUserSessions(userId, msg, &r, sizeof(r));
    return true;
}

bool Broker::bankInitiatedTransfer(const std::string& userId, bool toFutures, double amount) {
    std::lock_guard<std::mutex> lock(mu_);
    User* u = findUser(userId);
    BankAccount* open = nullptr;
    // Takes the first open account. An unknown user leaves open null, so the one test below covers
    // both cases.
    if (u)
        for (auto& b : u->banks)
            if (!open && b.rec.OpenOrDestroy == THOST_FTDC_OOD_Open) open = &b;
    if (!open || !(amount > 0)) return false;
    BankAccount& acct = *open;
    // No password, balance or quota is consulted on this path; an open account and a positive
    // amount are the only conditions.
    moveMoney(*u, &acct, toFutures, amount);
    CThostFtdcRspTransferField n{};
    setText(n.TradeCode, toFutures ? "102001" : "102002");
    std::memcpy(n.BankID, acct.rec.BankID, sizeof(n.BankID));
    std::memcpy(n.BankBranchID, acct.rec.BankBranchID, sizeof(n.BankBranchID));
    setText(n.BrokerID, brokerId_);
    std::memcpy(n.BrokerBranchID, acct.rec.BrokerBranchID, sizeof(n.BrokerBranchID));
    setText(n.TradeDate, tradingDay_);
    setText(n.TradeTime, nowTime());
    setText(n.TradingDay, tradingDay_);
    n.PlateSerial = ++nextPlateSerial_;
    n.FutureSerial = ++nextFutureSerial_;
    std::memcpy(n.BankAccount, acct.rec.BankAccount, sizeof(n.BankAccount));
    setText(n.AccountID, u->investorId);
    std::memcpy(n.CurrencyID, acct.rec.CurrencyID, sizeof(n.CurrencyID));
    n.TradeAmount = amount;
    n.TransferStatus = THOST_FTDC_TRFS_Normal;
    u->serials.push_back(serialRow(n, brokerId_, u->investorId, THOST_FTDC_AVAF_Valid));
    // Makes this the transfer that the next sendRepealNotice undoes. It is not added to
    // transferNotices, so resendTransferNotice will not find it.
    rememberTransfer(*u, n, toFutures);
    noticeUserSessions(userId,
                       toFutures ? Msg::RtnFromBankToFutureByBank : Msg::RtnFromFutureToBankByBank,
                       &n, sizeof(n));
    return true;
}

bool Broker::resendTransferNotice(int plateSerial) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& kv : users_) {
        for (const auto& sent : kv.second.transferNotices) {
            if (sent.rec.PlateSerial != plateSerial) continue;
            // The repeat goes to all of the owner's logged-in trader sessions, unlike the first
            // delivery. No money moves and no new serial is drawn.
            noticeUserSessions(kv.first, sent.msg, &sent.rec, sizeof(sent.rec));
            // True means the notice was found, even if no session was logged in to receive it.
            return true;
        }
    }
    return false;
}

}  // namespace ctpsim
