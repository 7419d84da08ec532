// Settlement statement chunks of the CTP trading adapter.

#include <utility>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_trading_adapter_internal.h"

namespace adapters::ctp {

namespace pt = ports::trading;
using namespace trading_adapter_detail;

// The broker cuts the statement into fixed-size chunks without regard to GBK characters, so a
// chunk may end in the first byte of a double-byte character. That byte is held back and put
// in front of the next chunk of the same statement, so the joined texts equal the conversion
// of the whole statement. A new request id starts afresh; the last row ends the statement.
void CTPTradingApiAdapter::handleSettlementInfo(const CThostFtdcSettlementInfoField& info,
                                                bool is_last, std::int32_t request_id) {
    std::string bytes;
    pt::SettlementInfoUpdateCallback raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request_id != settlement_carry_request_id_) {
            settlement_carry_.clear();
            settlement_carry_request_id_ = request_id;
        }
        bytes = std::move(settlement_carry_);
        settlement_carry_.clear();
        bytes += fieldText(info.Content);
        const std::size_t complete = completeGbkPrefix(bytes);
        if (is_last) {
            // A lone lead byte at the very end is no character; the converter drops it too.
            settlement_carry_request_id_ = 0;
        } else {
            settlement_carry_.assign(bytes, complete, std::string::npos);
        }
        bytes.resize(complete);
        raw = raw_settlement_info_callback_;
    }
    if (!raw) return;
    pt::SettlementInfoUpdate update;
    update.content = CTPProtocolConverter::gbkToUtf8(bytes);
    update.is_last = is_last;
    update.request_id = request_id;
    raw(update);
}

}  // namespace adapters::ctp
