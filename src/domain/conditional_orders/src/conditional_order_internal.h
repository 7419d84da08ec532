#pragma once

#include <string>

#include "conditional_orders/ConditionalOrderEngine.h"

// Texts and checks shared by the engine's source files. Statuses and user texts are exact: the
// client and the saved files rely on them.
namespace conditional_orders_detail {

inline const char* const kWaiting = "WAITING";
inline const char* const kTriggering = "TRIGGERING";
inline const char* const kTriggered = "TRIGGERED";
inline const char* const kPartFilled = "PART_FILLED";
inline const char* const kFilled = "FILLED";
inline const char* const kCanceled = "CANCELED";
inline const char* const kRejected = "REJECTED";
inline const char* const kExpired = "EXPIRED";
inline const char* const kRecoveryRequired = "RECOVERY_REQUIRED";

inline const char* const kMsgPlaced = "条件单已预埋";
inline const char* const kMsgStoppedStartByHand = "条件单已停止，请手动启动";
inline const char* const kMsgPhaseClosed = "非连续交易阶段，暂不触发";
inline const char* const kMsgPhaseUnknown = "等待交易阶段确认，暂不触发";
// The broker refused the instrument's market-data subscription: no tick will come.
inline const char* const kMsgNoSubscription = "行情订阅被拒绝，条件单暂不触发";
inline const char* const kMsgPhaseRefused = "非交易时段报单被拒，等待连续交易后再触发";
// Refused for the phase while continuous trading was reported: held a few seconds only.
inline const char* const kMsgPhaseRefusedBriefly = "非交易时段报单被拒，数秒后再触发";
// Refused again soon after: a halt the status reports do not show.
inline const char* const kMsgPhaseRefusedAgain =
    "非交易时段报单再次被拒，等待交易所报告连续交易后再触发";
// The API's flow control refused the real order; nothing was sent.
// A save of the stops file failed: an armed stop could not save its trigger, so it is stopped.
inline const char* const kMsgStoppedUnsaved = "条件单文件无法保存，已停止，存储恢复后请手动启动";
inline const char* const kMsgFlowControlWait = "交易服务请求过多，真实委托未发出，等待下一次触发";

// The texts a stop shows while a trading phase holds it. Run for every armed stop of every tick:
// the lengths are compared first, not measured again at each call.
inline bool isPhaseText(const std::string& text) {
    static const std::string kTexts[] = {kMsgPhaseClosed, kMsgPhaseUnknown, kMsgPhaseRefused,
                                         kMsgPhaseRefusedBriefly, kMsgPhaseRefusedAgain};
    for (const std::string& t : kTexts) {
        if (text == t) return true;
    }
    return false;
}
inline const char* const kErrEmptyId = "条件单标识不能为空";
inline const char* const kErrNotFound = "未找到对应的条件单";
inline const char* const kErrEmptySnapshotPath = "条件单快照路径为空";
inline const char* const kErrSnapshotNotWritten = "条件单保存失败，请稍后重试";

// The draft checks in their fixed order. `has_tick` false means the instrument has no metadata.
bool validateDraftWithTick(const ConditionalOrderEngine::Draft& draft, bool has_tick,
                           double tick, std::string* error);

// The stored order as a draft, to check it again before it may trigger.
ConditionalOrderEngine::Draft draftFromOrder(const ConditionalOrderEngine::Order& order);

inline void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

}  // namespace conditional_orders_detail
