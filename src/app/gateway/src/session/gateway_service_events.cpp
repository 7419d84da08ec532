// The event bus: producers on any thread queue events; one dispatch thread delivers them in
// push order to the one handler per kind. Session filters run at delivery, not at push.

#include <exception>

#include "gateway/gateway_service.h"
#include "infra/logger.h"

namespace gt = gateway::types;

namespace {

// Bit n stands for the event type whose integer value is n. A set bit makes deliverEvent drop
// events of that type once their session is no longer current; bit 7, for example, is clear, so
// type value 7 skips that filter. If an enumerator's number changes, this mask has to change with
// it.
constexpr std::uint32_t kScopedEventMask =
    (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 20) |
    (1u << 21) | (1u << 22) | (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26);

// The cast is unchecked: the producer must have pushed exactly the record type that belongs to the
// event's type, and the payload must not be null. deliverEvent tests for null before it gets here.
// The reference is valid only while the event holds its payload.
template <typename T>
const T& payloadAs(const GatewayService::Event& event) {
    return *static_cast<const T*>(event.payload.get());
}

// T is deduced from the handler, so the slot named in the switch decides how the payload is read.
// A kind whose handler is not set is skipped silently.
template <typename T>
void callHandler(const GatewayService::EventHandler<T>& handler,
                 const GatewayService::Event& event) {
    if (handler) handler(payloadAs<T>(event));
}

}  // namespace

// The range test keeps the shift below the width of the mask and treats unknown values as
// unscoped. Value 8 gives true because bit 8 is set, value 7 gives false, and 27 is rejected
// before the shift.
bool GatewayService::isScopedEventType(Event::Type type) {
    const auto value = static_cast<std::int32_t>(type);
    if (value < 0 || value >= 27) return false;
    return (kScopedEventMask >> value) & 1u;
}

// Stamps the event with the generation current at the moment of the push. A producer working for a
// particular login should call pushScopedEvent with its own generation, or a late record would
// carry the stamp of the next session.
void GatewayService::pushEvent(Event::Type type, std::shared_ptr<void> payload) {
    pushScopedEvent(type, std::move(payload), currentSessionGen());
}

// Accepts any type, despite the name: whether the event is scoped follows from its type alone. For
// an unscoped type the generation is stored, but deliverEvent does not test it.
void GatewayService::pushScopedEvent(Event::Type type, std::shared_ptr<void> payload,
                                     std::uint64_t generation) {
    Event event;
    event.type = type;
    event.sessionGen = generation;
    event.scoped = isScopedEventType(type);
    event.payload = std::move(payload);
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        eventQueue.push_back(std::move(event));
    }
    // One waiter is enough, as there is a single dispatch thread. Notifying after the lock is
    // released lets that thread take the mutex without first waiting for this one.
    eventCondition.notify_one();
}

// The only consumer of the queue, which is what keeps delivery in push order. The lock is held
// whenever the queue is examined and released only around each delivery.
void GatewayService::eventDispatchThread() {
    LOG_INFO("Event dispatch thread started");
    std::unique_lock<std::mutex> lock(eventMutex);
    while (!dispatchStopFlag.load()) {
        // The predicate covers spurious wakeups, and also events pushed before this thread began
        // to wait, whose notify nobody heard.
        eventCondition.wait(lock,
                            [this] { return !eventQueue.empty() || dispatchStopFlag.load(); });
        // Events still queued when a stop is seen are not delivered.
        if (dispatchStopFlag.load()) break;
        // A batch runs until the queue is empty, including events pushed by its handlers, or
        // until a stop is seen between two events.
        while (!eventQueue.empty() && !dispatchStopFlag.load()) {
            // The event leaves the queue before it is delivered, so a handler that throws does not
            // get the same event again.
            Event event = std::move(eventQueue.front());
            eventQueue.pop_front();
            // Delivery runs unlocked so that producers are not held up by a slow handler, and so
            // that a handler can push events itself; with the lock held, its push would deadlock
            // on eventMutex.
            lock.unlock();
            try {
                // An exception costs only the rest of this one event's delivery. The catch blocks
                // fall through to the relock below, which the loop condition needs before it looks
                // at the queue again.
                deliverEvent(event);
            } catch (const std::exception& e) {
                LOG_ERROR(std::string("Exception in gateway event handler: ") + e.what());
            } catch (...) {
                LOG_ERROR("Exception in gateway event handler: unknown exception");
            }
            event.payload.reset();  // release the payload before taking the queue lock again
            lock.lock();
        }
    }
    lock.unlock();
    LOG_INFO("Event dispatch thread stopped");
}

// Filters in two stages: first by the generation stamped on the event, then, for some kinds, by
// the generation inside the record. The two can differ, because a record may have been filled for
// an older session than the one current when it was pushed.
void GatewayService::deliverEvent(const Event& event) {
    if (event.scoped && !isCurrentSession(event.sessionGen)) return;
    // A kind always carries its record; an empty payload has nothing to deliver.
    if (!event.payload) return;

    using Type = Event::Type;
    // Held while the handler runs, so once a setter returns, the replaced handler is neither
    // running nor called again. For the same reason a handler must not call one of these setters:
    // it would wait for a mutex its own thread holds.
    std::lock_guard<std::mutex> lock(handlerMutex);
    switch (event.type) {
        case Type::ConnectionStatus: {
            const auto& status = payloadAs<gt::ConnectionStatus>(event);
            // A status must match the current generation exactly, with no exemption for zero as
            // the rows below have. A status built for generation 4 is dropped once 5 is current,
            // so the client does not take an old session's state for the new one.
            if (status.session_generation != currentSessionGen()) return;
            callHandler(connectionStatusHandler, event);
            return;
        }
        case Type::OrderUpdate: {
            const auto& row = payloadAs<gt::OrderUpdateEvent>(event);
            // Generation 0 marks a row without a session of its own, which passes. Any other value
            // must belong to the current session, even if the event's own stamp passed.
            if (row.session_generation != 0 && !isCurrentSession(row.session_generation)) return;
            callHandler(orderUpdateHandler, event);
            // The completion mark follows the handler, so the client has been given the last row
            // before the recovery counts the order query as done. Live updates do not count, as
            // both flags are needed. With no handler set the mark is still made, but a handler
            // that throws skips it.
            if (row.is_query_response && row.is_last) {
                markSubmissionRecoveryQueryComplete(FactQueryKind::Orders, row.session_generation,
                                                    row.query_generation);
            }
            return;
        }
        case Type::ExecOrderUpdate: {
            const auto& row = payloadAs<gt::ExecOrderUpdateEvent>(event);
            // Same row filter as for orders, but exec orders take no part in the submission
            // recovery, so no completion is marked.
            if (row.session_generation != 0 && !isCurrentSession(row.session_generation)) return;
            callHandler(execOrderUpdateHandler, event);
            return;
        }
        case Type::TradeUpdate: {
            const auto& row = payloadAs<gt::TradeUpdateEvent>(event);
            if (row.session_generation != 0 && !isCurrentSession(row.session_generation)) return;
            callHandler(tradeUpdateHandler, event);
            // Trades are marked as their own query kind, with the session and query generations
            // taken from the row, so that the answer is credited to the query it belongs to.
            if (row.is_query_response && row.is_last) {
                markSubmissionRecoveryQueryComplete(FactQueryKind::Trades, row.session_generation,
                                                    row.query_generation);
            }
            return;
        }
        case Type::Position: {
            const auto& row = payloadAs<gt::PositionSnapshot>(event);
            if (row.session_generation != 0 && !isCurrentSession(row.session_generation)) return;
            callHandler(positionHandler, event);
            // Positions are the third and last kind reported to the submission recovery from here,
            // under the same rule: only the final row of a query answer counts.
            if (row.is_query_response && row.is_last) {
                markSubmissionRecoveryQueryComplete(FactQueryKind::Positions,
                                                    row.session_generation, row.query_generation);
            }
            return;
        }
        case Type::PositionCombine: {
            const auto& row = payloadAs<gt::PositionCombineSnapshot>(event);
            // Combined positions get the row filter but no completion mark, even though plain
            // positions have both.
            if (row.session_generation != 0 && !isCurrentSession(row.session_generation)) return;
            callHandler(positionCombineHandler, event);
            return;
        }
        // From here on the kinds have no check on a generation inside the record. Only the event's
        // own stamp filters them, and only where the type is scoped.
        case Type::PositionDetail:
            callHandler(positionDetailHandler, event);
            return;
        case Type::Account:
            callHandler(accountHandler, event);
            return;
        case Type::AccountDetail:
            callHandler(accountDetailHandler, event);
            return;
        case Type::InvestorInfo:
            callHandler(investorInfoHandler, event);
            return;
        case Type::MarketData:
            callHandler(marketDataHandler, event);
            return;
        case Type::Error:
            callHandler(errorHandler, event);
            return;
        case Type::SettlementConfirm:
            callHandler(settlementConfirmHandler, event);
            return;
        case Type::SettlementInfo:
            callHandler(settlementInfoHandler, event);
            return;
        case Type::PasswordUpdate:
            callHandler(passwordUpdateHandler, event);
            return;
        case Type::ExchangeInfo:
            callHandler(exchangeInfoHandler, event);
            return;
        case Type::ProductInfo:
            callHandler(productInfoHandler, event);
            return;
        case Type::InstrumentInfo:
            callHandler(instrumentInfoHandler, event);
            return;
        case Type::BrokerTradingParams:
            callHandler(brokerTradingParamsHandler, event);
            return;
        case Type::CommissionRateInfo:
            callHandler(commissionRateInfoHandler, event);
            return;
        case Type::BootstrapSnapshot:
            callHandler(bootstrapSnapshotHandler, event);
            return;
        case Type::ContractBank:
            callHandler(contractBankHandler, event);
            return;
        case Type::SignedBankAccount:
            callHandler(signedBankAccountHandler, event);
            return;
        case Type::TransferSerial:
            callHandler(transferSerialHandler, event);
            return;
        case Type::BankTransferResult:
            callHandler(bankTransferResultHandler, event);
            return;
        case Type::BankBalance:
            callHandler(bankBalanceHandler, event);
            return;
        case Type::AutoParentUpdate:
            callHandler(autoParentUpdateHandler, event);
            return;
    }
    // A value outside the enumeration: nothing to deliver.
}

// ---- Handler setters --------------------------------------------------------------------------

// The replaced function is destroyed after the lock is released, in case its captures
// reach back into the service.
#define ORVEX_GATEWAY_SETTER(Name, Record, Slot)                  \
    void GatewayService::Name(EventHandler<gt::Record> handler) { \
        EventHandler<gt::Record> previous;                        \
        std::lock_guard<std::mutex> lock(handlerMutex);           \
        previous.swap(Slot);                                      \
        Slot = std::move(handler);                                \
    }

// Each line ties a record type to its slot, and the type has to be the one producers push for that
// kind, because payloadAs does not check it. Passing an empty handler switches the kind off. A
// setter blocks while any event handler is running, since deliverEvent holds the same mutex.
ORVEX_GATEWAY_SETTER(setConnectionStatusHandler, ConnectionStatus, connectionStatusHandler)
ORVEX_GATEWAY_SETTER(setOrderUpdateHandler, OrderUpdateEvent, orderUpdateHandler)
ORVEX_GATEWAY_SETTER(setExecOrderUpdateHandler, ExecOrderUpdateEvent, execOrderUpdateHandler)
ORVEX_GATEWAY_SETTER(setTradeUpdateHandler, TradeUpdateEvent, tradeUpdateHandler)
ORVEX_GATEWAY_SETTER(setPositionHandler, PositionSnapshot, positionHandler)
ORVEX_GATEWAY_SETTER(setPositionCombineHandler, PositionCombineSnapshot, positionCombineHandler)
ORVEX_GATEWAY_SETTER(setPositionDetailHandler, PositionDetailStatusEvent, positionDetailHandler)
ORVEX_GATEWAY_SETTER(setAccountHandler, AccountSnapshot, accountHandler)
ORVEX_GATEWAY_SETTER(setAccountDetailHandler, AccountDetailEvent, accountDetailHandler)
ORVEX_GATEWAY_SETTER(setInvestorInfoHandler, InvestorInfoEvent, investorInfoHandler)
ORVEX_GATEWAY_SETTER(setMarketDataHandler, MarketDataEvent, marketDataHandler)
ORVEX_GATEWAY_SETTER(setErrorHandler, ErrorEvent, errorHandler)
ORVEX_GATEWAY_SETTER(setSettlementConfirmHandler, SettlementConfirmEvent, settlementConfirmHandler)
ORVEX_GATEWAY_SETTER(setSettlementInfoHandler, SettlementInfoEvent, settlementInfoHandler)
ORVEX_GATEWAY_SETTER(setPasswordUpdateHandler, PasswordUpdateEvent, passwordUpdateHandler)
ORVEX_GATEWAY_SETTER(setExchangeInfoHandler, ExchangeInfoEvent, exchangeInfoHandler)
ORVEX_GATEWAY_SETTER(setProductInfoHandler, ProductInfoEvent, productInfoHandler)
ORVEX_GATEWAY_SETTER(setInstrumentInfoHandler, InstrumentInfoEvent, instrumentInfoHandler)
ORVEX_GATEWAY_SETTER(setBrokerTradingParamsHandler, BrokerTradingParamsEvent,
                     brokerTradingParamsHandler)
ORVEX_GATEWAY_SETTER(setCommissionRateInfoHandler, InstrumentCommissionRateEvent,
                     commissionRateInfoHandler)
ORVEX_GATEWAY_SETTER(setBootstrapSnapshotHandler, BootstrapSnapshot, bootstrapSnapshotHandler)
ORVEX_GATEWAY_SETTER(setContractBankHandler, ContractBankEvent, contractBankHandler)
ORVEX_GATEWAY_SETTER(setSignedBankAccountHandler, SignedBankAccountEvent, signedBankAccountHandler)
ORVEX_GATEWAY_SETTER(setTransferSerialHandler, TransferSerialEvent, transferSerialHandler)
ORVEX_GATEWAY_SETTER(setBankTransferResultHandler, BankTransferResultEvent,
                     bankTransferResultHandler)
ORVEX_GATEWAY_SETTER(setBankBalanceHandler, BankBalanceEvent, bankBalanceHandler)
ORVEX_GATEWAY_SETTER(setAutoParentUpdateHandler, AutoParentUpdateEvent, autoParentUpdateHandler)

#undef ORVEX_GATEWAY_SETTER

void GatewayService::setPublishInstrumentCatalogHandler(PublishInstrumentCatalogHandler handler) {
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
    // mutex is released first and the old handler is destroyed after it.
    PublishInstrumentCatalogHandler previous;
    // This handler has its own mutex because it is not called through the event queue, so
    // replacing it does not wait for a running event handler.
    std::lock_guard<std::mutex> lock(directHandlerMutex);
    previous.swap(publishInstrumentCatalogHandler);
    publishInstrumentCatalogHandler = std::move(handler);
}

// Hands out a copy instead of making the call, so the handler may take its time or call back into
// the service. The copy is empty when none was set, which the caller has to test. A copy taken
// before a replacement can still run after it.
GatewayService::PublishInstrumentCatalogHandler
GatewayService::copyPublishInstrumentCatalogHandler() const {
    // The caller runs the copy after this returns, outside every gateway lock.
    std::lock_guard<std::mutex> lock(directHandlerMutex);
    // The return value is copied before the guard is destroyed, so the copy is still made under
    // the lock.
    return publishInstrumentCatalogHandler;
}
