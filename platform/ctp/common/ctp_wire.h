// Wire format between the API stand-in and the simulated front (both ends are
// this code, built by the same compiler, so records travel as their bytes).
//
// A frame is a fixed header followed by `length` body bytes:
//   body = [record bytes, when kHasRecord] [CThostFtdcRspInfoField, when kHasRspInfo]
// Subscription requests carry the instrument ids as zero-terminated texts.
//
// A request is never acknowledged: the client library returns from the call once the frame
// is handed to its writer. Call faults a test arms at the front travel to the client
// libraries ahead of the call (Arm, or the HelloOk of a library connecting later); the
// library that takes one tells the front (FaultTaken), and the front disarms the others.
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
    // request flag: the front follows the request's answers with Answered (same seq)
    kWantsAnswered = 4,
};

// A call fault armed in the client libraries.
enum class CallFault : uint8_t {
    Fail = 1,         // the call returns the arm's code; the request is not sent
    Throw = 2,        // the call throws inside the API; the request is not sent
    HoldCall = 3,     // the call returns only when the front releases held calls
    AnswerFirst = 4,  // the call returns after the request's answers were delivered
    DropAfterQueue = 5,  // the call queues the request, returns 0, and the connection is lost
                         // before the request leaves
};

enum class Msg : uint16_t {
    // handshake and control
    Hello = 1,       // client -> front: HelloBody
    HelloOk = 2,     // front -> client: the call faults armed for every library, ArmBody each
    Disconnect = 4,  // front -> client: aux = reason, the front closes next
    Heartbeat = 5,
    TradingDay = 6,     // front -> client: the new trading day (9 bytes, zero-terminated)
    Arm = 7,            // front -> client: ArmBody; an arm already held takes the new count
    ArmOk = 8,          // client -> front: arm `seq` is in place
    Disarm = 9,         // front -> client: arm `seq` is gone (another library took it)
    FaultTaken = 10,    // client -> front: a call took arm `seq`; aux = its CallFault
    FaultPassed = 11,   // client -> front: a call of arm `seq` went through as usual
    ReleaseCalls = 12,  // front -> client: every held call returns
    Answered = 13,      // front -> client: the answers of request `seq` were all sent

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
    uint32_t seq;       // client request sequence (requests, Answered) or arm id
    int32_t requestId;  // the caller's request id
    int32_t aux;        // disconnect reason, private-topic sequence, taken call fault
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

// One armed call fault: calls of `request` (a request Msg) let `letThrough` calls through,
// then the next one takes the fault.
struct ArmBody {
    uint32_t id;
    uint16_t request;
    uint8_t fault;  // CallFault
    uint8_t reserved;
    int32_t code;  // the return code of a Fail
    int32_t letThrough;
};
static_assert(sizeof(ArmBody) == 16, "ArmBody travels as its bytes");

struct Frame {
    FrameHeader h{};
    std::vector<char> body;

    Msg msg() const { return static_cast<Msg>(h.msg); }
};

// Blocking socket helpers; false on any failure.
bool sendAll(int fd, const void* data, size_t len);
bool recvAll(int fd, void* data, size_t len);
bool readFrame(int fd, Frame& out);
// Reads the frames of one stream socket through a buffer: a burst of frames costs one recv,
// not two per frame. Owns nothing but the buffer; the socket stays the caller's.
class FrameReader {
  public:
    explicit FrameReader(int fd) : fd_(fd), buf_(kChunk) {}
    // The next frame; false on a closed or failed socket or a malformed header.
    bool next(Frame& out);

  private:
    static constexpr size_t kChunk = 64 * 1024;
    bool fill(size_t need);  // at least `need` bytes buffered
    int fd_;
    std::vector<char> buf_;
    size_t begin_ = 0;
    size_t end_ = 0;
};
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
