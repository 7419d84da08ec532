// The submission gate every order-side operation asks first, and the user texts of the
// order road's refusals.

#include "gateway/gateway_service.h"
#include "orders/order_entry_codes.h"

namespace gateway_detail {

// Looks the code up by exact, case-sensitive text. A code can have a user text below and still no
// row here: SESSION_RESET, for instance, comes back as NotReady.
SubmissionGateReject submissionGateRejectFor(const std::string& gateCode) {
    struct Row {
        const char* code;
        SubmissionGateReject value;
    };
    static const Row rows[] = {
        {"SESSION_ENDING", SubmissionGateReject::SessionEnding},
        {"RECOVERY_REQUIRED", SubmissionGateReject::RecoveryRequired},
        {"BOOTSTRAP_IN_PROGRESS", SubmissionGateReject::BootstrapInProgress},
        {"PERSISTENCE_NOT_READY", SubmissionGateReject::PersistenceNotReady},
        {"TRADING_DAY_RECONCILING", SubmissionGateReject::TradingDayReconciling},
    };
    for (const auto& row : rows) {
        if (gateCode == row.code) return row.value;
    }
    // A gate code without a row is still refused, so a new one needs a row only when callers must
    // tell it apart from NotReady.
    return SubmissionGateReject::NotReady;
}

std::string userFacingSubmissionMessage(const std::string& code) {
    // Shared by four rows below, so codes that call for the same user action keep identical
    // wording.
    static const char* const kReconciling = "交易状态正在核对，请先刷新后重试";
    static const char* const kSwitching = "交易会话正在切换，请稍后重试";
    struct Row {
        const char* code;
        const char* text;
    };
    static const Row rows[] = {
        {"MD_NOT_READY", "行情尚未连接，请稍后重试"},
        {"SESSION_RESET", kSwitching},
        {"SESSION_ENDING", kSwitching},
        {"TRADER_NOT_READY", "交易服务尚未就绪，请稍后重试"},
        {"RECOVERY_REQUIRED", kReconciling},
        {"TRADING_DAY_RECONCILING", "交易日切换核对中，请稍后重试"},
        {"VOLATILE_MODE_NOT_READY", kReconciling},
        {"SUBMISSION_RECOVERY_REQUIRED", kReconciling},
        {"LOCK_INTENT_RECOVERY_REQUIRED", kReconciling},
        {"BOOTSTRAP_IN_PROGRESS", "会话初始化尚未完成，请稍后重试"},
        {"PERSISTENCE_NOT_READY", "交易状态保存未就绪，请稍后重试"},
        {"AUTO_DURABLE_UNSUPPORTED", "当前模式不支持自动开平，请切换交易模式后重试"},
        {"AUTO_REQUIRES_GFD_LIMIT", "自动开平仅支持当日有效限价单"},
        {"EXCHANGE_METADATA_MISSING", "合约交易信息未就绪，请刷新后重试"},
        {"CLOSE_AVAILABILITY_UNAVAILABLE", "平仓可用数量暂时无法确认，请刷新持仓后重试"},
        {"BUSINESS_LOCK_HELD", "交易请求正在处理中，请稍后重试"},
        {"LOCK_NOT_NEEDED", "当前无需锁仓"},
        {"LOCK_PLAN_STALE", "持仓计划已变化，请刷新持仓后重试"},
        {"LOCK_INTENT_DURABILITY_FAILED", "锁仓状态保存失败，请核对委托状态"},
        {"ORDER_SUBMISSION_UNKNOWN", "订单提交状态未知，请先核对委托状态"},
        {"CTP_API_REJECTED", "订单未被交易服务接受，请检查委托参数和交易规则"},
        // Not a code of its own: the text of CTP_API_REJECTED when flow control refused it.
        {"CTP_FLOW_CONTROL", "交易服务请求过多，订单未发出，请稍后使用新的订单标识重新下单"},
        {"SUBMISSION_NOT_AT_BROKER", "订单未送达交易服务，可使用新的订单标识重新下单"},
        {"INSTRUMENT_ID_TOO_LONG", "合约代码过长，无法报单"},
        {"COMBINATION_AUTO_UNSUPPORTED", "组合合约不支持自动开平，请改用开仓或平仓"},
    };
    for (const auto& row : rows) {
        if (code == row.code) return row.text;
    }
    // Also reached by an empty code and by pre-submit hook reasons without a row, such as
    // INVALID_ORDER_REF.
    return "订单提交失败，请检查委托状态后重试";
}

// Exact matches only: -1 or 0 gives false.
bool isApiFlowControl(int apiCode) { return apiCode == -2 || apiCode == -3; }

}  // namespace gateway_detail

// Returns 0 while the gate is open and leaves both outputs untouched, so a caller must not read
// them then. Either pointer may be null.
int GatewayService::submissionGateRejectCode(std::string* code, std::string* message) const {
    // Held locally because the text and the returned number both need the code even when the
    // caller passes no code pointer.
    std::string gateCode;
    if (isSubmissionGateOpen(&gateCode)) return 0;
    if (code) *code = gateCode;
    if (message) *message = gateway_detail::userFacingSubmissionMessage(gateCode);
    // The enum value goes out as a plain int, and 0 already means open, so no SubmissionGateReject
    // used here may equal 0.
    return static_cast<int>(gateway_detail::submissionGateRejectFor(gateCode));
}
