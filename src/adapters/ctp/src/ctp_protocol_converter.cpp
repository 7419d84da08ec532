/*
 * Translates between CTP's raw values and the port layer's types: GBK text becomes UTF-8, and
 * one-character codes become enums, texts or numbers, with a way back for codes that are sent out.
 * Both gbkToUtf8 overloads first settle the input length and then share one conversion routine,
 * which works on a converter kept per thread. The code functions hold no state, so their order of
 * calls does not matter. On the way in, a code without its own case falls to a fixed default; on
 * the way out, the caller supplies the character for an enum value that has none.
 */
#include "adapters/ctp/ctp_protocol_converter.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "ports/trading/text_parsers.h"

namespace adapters::ctp {

namespace pt = ports::trading;

namespace {

// One GBK-to-UTF-8 converter per thread, opened on first use and closed when the thread ends.
class ThreadConverter {
  public:
    ThreadConverter() : cd_(iconv_open("UTF-8//IGNORE", "GBK")) {}
    ~ThreadConverter() {
        if (ok()) iconv_close(cd_);
    }
    // Two copies would close the same descriptor twice, so copying is ruled out.
    ThreadConverter(const ThreadConverter&) = delete;
    ThreadConverter& operator=(const ThreadConverter&) = delete;

    // iconv_open signals failure with the value -1 cast to iconv_t, not with null. The constructor
    // runs once per thread, so a failed open is not retried and stays failed for that thread.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// Converts exactly length bytes, NUL bytes included. An empty result can mean empty input, a
// converter that did not open, or input with nothing convertible; the caller cannot tell these
// apart.
std::string convert(const char* gbk, std::size_t length) {
    if (length == 0) return std::string();

    // A descriptor carries conversion state and must not be used by two threads at once. Keeping
    // one per thread avoids a lock and also the cost of opening one for each call.
    thread_local ThreadConverter converter;
    if (!converter.ok()) return std::string();
    iconv_t cd = converter.get();
    // The previous call on this thread may have stopped in the middle of its text, and its
    // leftover state must not affect this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // start from the initial state

    // A GBK character never grows beyond three UTF-8 bytes; four times the input is ample.
    std::string out(length * 4, '\0');
    char* in_ptr = const_cast<char*>(gbk);  // iconv only reads the input
    std::size_t in_left = length;
    char* out_ptr = &out[0];
    std::size_t out_left = out.size();

    // Normally one call converts everything, skipping what cannot be converted. Should the
    // library stop at an invalid sequence instead, drop that byte and go on, so that only the
    // offending characters are lost. An incomplete character at the end ends the text.
    while (in_left > 0) {
        // iconv advances both pointers and lowers both counts as it works, so another round
        // resumes exactly where the last one stopped.
        const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        // An error return with no input left still means the end was reached, for instance when
        // skipped characters are reported only after the whole text was processed.
        if (rc != static_cast<std::size_t>(-1) || in_left == 0) break;
        // Errors other than an invalid sequence, such as EINVAL for a character cut off at the
        // end, stop the loop; the text converted so far is kept.
        if (errno != EILSEQ) break;
        ++in_ptr;
        --in_left;
    }

    // Cuts off the unused tail. One ASCII letter plus one two-byte Chinese character is 3 bytes
    // in, so the buffer has 12; 1 + 3 bytes are written, out_left is 8 and the result keeps 4.
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace

// Goes by the string's size and does not stop at a NUL, unlike the pointer overload.
std::string CTPProtocolConverter::gbkToUtf8(const std::string& gbk) {
    return convert(gbk.data(), gbk.size());
}

// Meant for fixed-size character fields: the text ends at the first NUL or, if the field is
// completely filled, at max_len. A null pointer gives an empty string.
std::string CTPProtocolConverter::gbkToUtf8(const char* gbk, std::size_t max_len) {
    if (gbk == nullptr || max_len == 0) return std::string();
    // strlen would run past a field that has no terminator; memchr stays within max_len. With "AB"
    // and a NUL in a field of 5, end - gbk is 2; with five letters, end is null and the length is
    // 5.
    const void* end = std::memchr(gbk, '\0', max_len);
    const std::size_t length =
        end == nullptr ? max_len : static_cast<std::size_t>(static_cast<const char*>(end) - gbk);
    return convert(gbk, length);
}

namespace ctp_codes {

pt::Direction directionFromCtp(char code) {
    switch (code) {
        case '0':
            return pt::Direction::BUY;
        case '1':
            return pt::Direction::SELL;
        default:
            return pt::Direction::UNKNOWN;
    }
}

// Force close and plain close stay apart: reading '2' as CLOSE would hide from the consumer that
// the offset was not an ordinary close.
pt::Offset offsetFromCtp(char code) {
    switch (code) {
        case '0':
            return pt::Offset::OPEN;
        case '1':
            return pt::Offset::CLOSE;
        case '3':
            return pt::Offset::CLOSE_TODAY;
        case '4':
            return pt::Offset::CLOSE_YESTERDAY;
        default:
            return pt::Offset::UNKNOWN;  // force close '2' included
    }
}

// Unrecognised codes stay visible as UNKNOWN here; execution orders use execHedgeFlagFromCtp,
// which has a different default.
pt::HedgeFlag hedgeFlagFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::HedgeFlag::SPECULATION;
        case '2':
            return pt::HedgeFlag::ARBITRAGE;
        case '3':
            return pt::HedgeFlag::HEDGE;
        default:
            return pt::HedgeFlag::UNKNOWN;
    }
}

// Same codes as hedgeFlagFromCtp except for the default: '1' and any unlisted character, a NUL
// included, become SPECULATION, so UNKNOWN is never returned.
pt::HedgeFlag execHedgeFlagFromCtp(char code) {
    switch (code) {
        case '2':
            return pt::HedgeFlag::ARBITRAGE;
        case '3':
            return pt::HedgeFlag::HEDGE;
        default:
            return pt::HedgeFlag::SPECULATION;
    }
}

pt::PriceType priceTypeFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::PriceType::MARKET;
        case '2':
            return pt::PriceType::LIMIT;
        case '3':
            return pt::PriceType::BEST;
        default:
            return pt::PriceType::UNKNOWN;
    }
}

pt::TimeInForce timeConditionFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::TimeInForce::IOC;
        case '3':
            return pt::TimeInForce::GFD;
        case '5':
            return pt::TimeInForce::GTC;
        default:
            return pt::TimeInForce::UNKNOWN;  // '2' and '4' included
    }
}

pt::VolumeCondition volumeConditionFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::VolumeCondition::ANY;
        case '2':
            return pt::VolumeCondition::MIN;
        case '3':
            return pt::VolumeCondition::ALL;
        default:
            return pt::VolumeCondition::UNKNOWN;
    }
}

pt::PositionDate positionDateFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::PositionDate::TODAY;
        case '2':
            return pt::PositionDate::HISTORY;
        default:
            return pt::PositionDate::UNKNOWN;
    }
}

pt::PositionDirection positionDirectionFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::PositionDirection::NET;
        case '2':
            return pt::PositionDirection::LONG;
        case '3':
            return pt::PositionDirection::SHORT;
        default:
            return pt::PositionDirection::UNKNOWN;
    }
}

// Does not return COMBINATION for '3', because the code alone does not settle it; toInstrumentInfo
// looks at further fields before it uses that class.
pt::ProductClass productClassFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::ProductClass::FUTURES;
        case '2':
            return pt::ProductClass::OPTIONS;
        case '6':
            return pt::ProductClass::SPOT_OPTION;
        default:
            return pt::ProductClass::OTHER;  // '3', '4', '5' included
    }
}

// Keeps queueing and not queueing apart, which orderStatusText merges.
pt::OrderStatus orderStatusFromCtp(char code) {
    switch (code) {
        case '0':
            return pt::OrderStatus::FILLED;
        case '1':
            return pt::OrderStatus::PART_FILLED;
        case '2':
            return pt::OrderStatus::PART_FILLED_NOT_QUEUEING;
        case '3':
            return pt::OrderStatus::SUBMITTED;
        case '4':
            return pt::OrderStatus::SUBMITTED_NOT_QUEUEING;
        case '5':
            return pt::OrderStatus::CANCELED;
        case 'b':
            return pt::OrderStatus::NOT_TOUCHED;
        case 'c':
            return pt::OrderStatus::TOUCHED;
        default:
            return pt::OrderStatus::UNKNOWN;
    }
}

// Coarser than orderStatusFromCtp: '1' and '2' share a text, as do '3' and '4'. Whether the order
// can still trade must therefore come from isTerminalOrderStatus and not from this text.
const char* orderStatusText(char code) {
    switch (code) {
        case '0':
            return "FILLED";
        case '1':
        case '2':
            return "PART_FILLED";
        case '3':
        case '4':
            return "SUBMITTED";
        case '5':
            return "CANCELED";
        case 'b':
            return "NOT_TOUCHED";
        case 'c':
            return "TOUCHED";
        default:
            return "UNKNOWN";
    }
}

// Besides filled '0' and canceled '5', an order that has left the queue, '2' or '4', counts as
// finished. Unlisted codes count as still alive, so an unclear status does not end an order.
bool isTerminalOrderStatus(char code) {
    return code == '0' || code == '2' || code == '4' || code == '5';
}

// Digits map to their own number, so '4' gives 4. Anything else, a NUL included, gives 7, one past
// the valid range.
std::int32_t submitStatusFromCtp(char code) {
    if (code >= '0' && code <= '6') return code - '0';
    return 7;
}

const char* tradeTypeText(char code) {
    switch (code) {
        case '#':
            return "SPLIT_COMBINATION";
        case '0':
            return "COMMON";
        case '1':
            return "OPTIONS_EXECUTION";
        case '2':
            return "OTC";
        case '3':
            return "EFP_DERIVED";
        case '4':
            return "COMBINATION_DERIVED";
        case '5':
            return "BLOCK_TRADE";
        default:
            return "UNKNOWN";
    }
}

// Every code other than '2' reads as NON_CONTINUOUS, unknown ones included, so a doubtful state is
// not reported as continuous trading.
const char* instrumentStatusText(char code) {
    return code == '2' ? "CONTINUOUS" : "NON_CONTINUOUS";
}

pt::ExecActionType execActionTypeFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::ExecActionType::EXEC;
        case '2':
            return pt::ExecActionType::ABANDON;
        default:
            return pt::ExecActionType::UNKNOWN;
    }
}

pt::ReservePositionFlag reservePositionFlagFromCtp(char code) {
    switch (code) {
        case '0':
            return pt::ReservePositionFlag::RESERVE;
        case '1':
            return pt::ReservePositionFlag::UNRESERVE;
        default:
            return pt::ReservePositionFlag::UNKNOWN;
    }
}

// The numbering runs against intuition: '0' means close automatically and '1' means do not close.
// execCloseFlagToCtp must mirror it.
pt::ExecCloseFlag execCloseFlagFromCtp(char code) {
    switch (code) {
        case '1':
            return pt::ExecCloseFlag::NOT_TO_CLOSE;
        case '0':
            return pt::ExecCloseFlag::AUTO_CLOSE;
        default:
            return pt::ExecCloseFlag::UNKNOWN;
    }
}

// '5' has no case and falls to UNKNOWN, like any other unlisted code.
const char* execResultText(char code) {
    switch (code) {
        case 'n':
            return "NO_EXEC";
        case 'c':
            return "CANCELED";
        case '0':
            return "OK";
        case '1':
            return "NO_POSITION";
        case '2':
            return "NO_DEPOSIT";
        case '3':
            return "NO_PARTICIPANT";
        case '4':
            return "NO_CLIENT";
        case '6':
            return "NO_INSTRUMENT";
        case '7':
            return "NO_RIGHT";
        case '8':
            return "INVALID_VOLUME";
        case '9':
            return "NO_ENOUGH_HISTORY_TRADE";
        default:
            return "UNKNOWN";
    }
}

// Takes the route over the text, so the strings in execResultText must stay spelled as
// execOrderResultFromString expects them; changing one there can change the enum returned here.
pt::ExecOrderResult execResultFromCtp(char code) {
    return pt::execOrderResultFromString(execResultText(code));
}

// Inverse of directionFromCtp. Like the other ToCtp functions, it returns otherwise for UNKNOWN,
// so the caller decides what is sent when no direction was given.
char directionToCtp(pt::Direction value, char otherwise) {
    switch (value) {
        case pt::Direction::BUY:
            return '0';
        case pt::Direction::SELL:
            return '1';
        default:
            return otherwise;
    }
}

// Not a full round trip: '2' comes in as UNKNOWN and goes out as whatever otherwise holds.
char offsetToCtp(pt::Offset value, char otherwise) {
    switch (value) {
        case pt::Offset::OPEN:
            return '0';
        case pt::Offset::CLOSE:
            return '1';
        case pt::Offset::CLOSE_TODAY:
            return '3';
        case pt::Offset::CLOSE_YESTERDAY:
            return '4';
        default:
            return otherwise;
    }
}

char hedgeFlagToCtp(pt::HedgeFlag value, char otherwise) {
    switch (value) {
        case pt::HedgeFlag::SPECULATION:
            return '1';
        case pt::HedgeFlag::ARBITRAGE:
            return '2';
        case pt::HedgeFlag::HEDGE:
            return '3';
        default:
            return otherwise;
    }
}

char priceTypeToCtp(pt::PriceType value, char otherwise) {
    switch (value) {
        case pt::PriceType::LIMIT:
            return '2';
        case pt::PriceType::MARKET:
            return '1';
        case pt::PriceType::BEST:
            return '3';
        default:
            return otherwise;
    }
}

// '2' and '4' are read as UNKNOWN by timeConditionFromCtp, so they cannot be sent back from the
// enum; they leave only if passed as otherwise.
char timeConditionToCtp(pt::TimeInForce value, char otherwise) {
    switch (value) {
        case pt::TimeInForce::GFD:
            return '3';
        case pt::TimeInForce::IOC:
            return '1';
        case pt::TimeInForce::GTC:
            return '5';
        default:
            return otherwise;
    }
}

char volumeConditionToCtp(pt::VolumeCondition value, char otherwise) {
    switch (value) {
        case pt::VolumeCondition::ANY:
            return '1';
        case pt::VolumeCondition::MIN:
            return '2';
        case pt::VolumeCondition::ALL:
            return '3';
        default:
            return otherwise;
    }
}

char positionDirectionToCtp(pt::PositionDirection value, char otherwise) {
    switch (value) {
        case pt::PositionDirection::LONG:
            return '2';
        case pt::PositionDirection::SHORT:
            return '3';
        case pt::PositionDirection::NET:
            return '1';
        default:
            return otherwise;
    }
}

char execActionTypeToCtp(pt::ExecActionType value, char otherwise) {
    switch (value) {
        case pt::ExecActionType::EXEC:
            return '1';
        case pt::ExecActionType::ABANDON:
            return '2';
        default:
            return otherwise;
    }
}

// '0' is a real value here, RESERVE, so passing '0' as otherwise would turn UNKNOWN into a reserve
// request.
char reservePositionFlagToCtp(pt::ReservePositionFlag value, char otherwise) {
    switch (value) {
        case pt::ReservePositionFlag::RESERVE:
            return '0';
        case pt::ReservePositionFlag::UNRESERVE:
            return '1';
        default:
            return otherwise;
    }
}

char execCloseFlagToCtp(pt::ExecCloseFlag value, char otherwise) {
    switch (value) {
        case pt::ExecCloseFlag::NOT_TO_CLOSE:
            return '1';
        case pt::ExecCloseFlag::AUTO_CLOSE:
            return '0';
        default:
            return otherwise;
    }
}

}  // namespace ctp_codes
}  // namespace adapters::ctp
