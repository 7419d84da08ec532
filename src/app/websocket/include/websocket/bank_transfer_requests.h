#pragma once

// "bank_transfer.deposit", "bank_transfer.withdraw" and "bank_transfer.bank_balance.query":
// checked on the io thread and handed to the gateway, which sends them to the broker without
// waiting for the bank. The reply only says whether the broker API took the request; the
// outcome follows as "bank_transfer.result" or "bank_transfer.bank_balance" events with the
// same req_id. Passwords are passed on unchanged and never logged.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

class GatewayService;

class BankTransferRequests {
  public:
    // (req_id, kind "deposit"/"withdraw"/"balance", bank id, bank account, currency id,
    // amount, fund password, bank password) -> the gateway's result code.
    using Submit = std::function<int(const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, double,
                                     const std::string&, const std::string&)>;

    // The gateway's submitBankTransfer; empty without a gateway.
    static Submit gatewaySubmit(const std::shared_ptr<GatewayService>& gateway);

    explicit BankTransferRequests(Submit submit);

    // The reply, always "<type>.ack". Without a gateway every request is "TRADER_NOT_READY".
    std::string handleBankTransferSubmit(const std::string& type, const nlohmann::json& request,
                                         const std::string& reqId) const;

  private:
    Submit submit;
};
