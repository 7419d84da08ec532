// Wire format between the API stand-in and the simulated front (both ends are
// this code, built by the same compiler, so records travel as their bytes).
//
// A frame is a fixed header followed by `length` body bytes:
//   body = [record bytes, when kHasRecord] [CThostFtdcRspInfoField, when kHasRspInfo]
// Subscription requests carry the instrument ids as zero-terminated texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ctpwire {

constexpr uint32_t kMagic = 0x4f525658;  // "ORVX"
constexpr uint32_t kMaxBody = 1u << 20;

enum Flags : uint8_t {
    kHasRecord = 1,
    kHasRspInfo = 2,
    // ack flags
    kAckThrow = 4,          // the request call throws instead of returning
    kAckAfterDelivery = 8,  // the call returns only after earlier frames were delivered
};

enum class Msg : uint16_t {
    // handshake and control
    Hello = 1,       // client -> front: HelloBody
    HelloOk = 2,     // front -> client
    Ack = 3,         // front -> client: aux = return code of request `seq`
    Disconnect = 4,  // front -> client: aux = reason, the front closes next
    Heartbeat = 5,
    TradingDay = 6,  // front -> client: the new trading day (9 bytes, zero-terminated)

    // trader requests (client -> front); the answer uses the Rsp id of the same name
    ReqAuthenticate = 100,
    ReqUserLogin,
    ReqUserLogout,
    ReqUserPasswordUpdate,
    ReqSettlementInfoConfirm,
    ReqQrySettlementInfoConfirm,
    ReqQrySettlementInfo,
    ReqOrderInsert,
    ReqOrderAction,
    ReqExecOrderInsert,
    ReqExecOrderAction,
    ReqQryOrder,
    ReqQryTrade,
    ReqQryExecOrder,
    ReqQryInvestorPosition,
    ReqQryInvestorPositionDetail,
    ReqQryInvestorPositionCombineDetail,
    ReqQryTradingAccount,
    ReqQryInvestor,
    ReqQryInstrument,
    ReqQryExchange,
    ReqQryProduct,
    ReqQryBrokerTradingParams,
    ReqQryInstrumentCommissionRate,
    ReqQryOptionInstrCommRate,
    ReqQryInstrumentMarginRate,
    ReqQryOptionInstrTradeCost,
    ReqQryContractBank,
    ReqQryAccountregister,
    ReqQryTransferSerial,
    ReqFromBankToFutureByFuture,
    ReqFromFutureToBankByFuture,
    ReqQueryBankAccountMoneyByFuture,

    // market-data requests
    MdReqUserLogin = 200,
    MdReqUserLogout,
    MdSubscribe,
    MdUnsubscribe,
    MdSubscribeForQuote,
    MdUnsubscribeForQuote,

    // trader answers and returns (front -> client)
    RspAuthenticate = 300,
    RspUserLogin,
    RspUserLogout,
    RspUserPasswordUpdate,
    RspError,
    RspSettlementInfoConfirm,
    RspQrySettlementInfoConfirm,
    RspQrySettlementInfo,
    RspOrderInsert,
    RspOrderAction,
    RspExecOrderInsert,
    RspExecOrderAction,
    RtnOrder,
    RtnTrade,
    RtnExecOrder,
    RtnInstrumentStatus,
    ErrRtnOrderInsert,
    ErrRtnOrderAction,
    ErrRtnExecOrderInsert,
    ErrRtnExecOrderAction,
    RspQryOrder,
    RspQryTrade,
    RspQryExecOrder,
    RspQryInvestorPosition,
    RspQryInvestorPositionDetail,
    RspQryInvestorPositionCombineDetail,
    RspQryTradingAccount,
    RspQryInvestor,
    RspQryInstrument,
    RspQryExchange,
    RspQryProduct,
    RspQryBrokerTradingParams,
    RspQryInstrumentCommissionRate,
    RspQryOptionInstrCommRate,
    RspQryInstrumentMarginRate,
    RspQryOptionInstrTradeCost,
    RspQryContractBank,
    RspQryAccountregister,
    RspQryTransferSerial,
    RspFromBankToFutureByFuture,
    RspFromFutureToBankByFuture,
    RspQueryBankAccountMoneyByFuture,
    RtnFromBankToFutureByFuture,
    RtnFromFutureToBankByFuture,
    ErrRtnBankToFutureByFuture,
    ErrRtnFutureToBankByFuture,
    RtnQueryBankBalanceByFuture,
    ErrRtnQueryBankBalanceByFuture,
    RtnFromBankToFutureByBank,
    RtnFromFutureToBankByBank,
    RtnRepealFromBankToFutureByFuture,
    RtnRepealFromFutureToBankByFuture,
    RtnRepealFromBankToFutureByBank,
    RtnRepealFromFutureToBankByBank,

    // market-data answers
    MdRspUserLogin = 400,
    MdRspUserLogout,
    MdRspError,
    MdRspSubMarketData,
    MdRspUnSubMarketData,
    MdRspSubForQuoteRsp,
    MdRspUnSubForQuoteRsp,
    MdRtnDepthMarketData,
};

#pragma pack(push, 1)
struct FrameHeader {
    uint32_t magic;
    uint32_t length;  // body bytes
    uint16_t msg;
    uint8_t flags;
    uint8_t isLast;
    uint32_t seq;       // client request sequence (requests and their ack)
    int32_t requestId;  // the caller's request id
    int32_t aux;        // ack code, disconnect reason, private-topic sequence
};
#pragma pack(pop)

enum class ApiKind : uint8_t { Trader = 1, Md = 2 };

struct HelloBody {
    uint8_t kind;  // ApiKind
    uint8_t privateResume;
    uint8_t publicResume;
    uint8_t productionMode;
    int32_t lastPrivateSeq;  // last private-topic sequence this API object saw
};

struct Frame {
    FrameHeader h{};
    std::vector<char> body;

    Msg msg() const { return static_cast<Msg>(h.msg); }
};

// Blocking socket helpers; false on any failure.
bool sendAll(int fd, const void* data, size_t len);
bool recvAll(int fd, void* data, size_t len);
bool readFrame(int fd, Frame& out);
// Builds header + body into `out`, reusing its storage.
void encodeInto(std::vector<char>& out, Msg msg, uint32_t seq, int32_t requestId, int32_t aux,
                bool isLast, uint8_t flags, const void* record, size_t recordLen,
                const void* rspInfo, size_t rspInfoLen);
// Builds header + body into one buffer.
std::vector<char> encode(Msg msg, uint32_t seq, int32_t requestId, int32_t aux, bool isLast,
                         uint8_t flags, const void* record, size_t recordLen, const void* rspInfo,
                         size_t rspInfoLen);
// Parses "tcp://a.b.c.d:port"; false when malformed.
bool parseFront(const std::string& front, std::string& host, uint16_t& port);

}  // namespace ctpwire
