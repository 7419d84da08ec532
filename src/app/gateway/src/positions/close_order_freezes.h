#pragma once

// The long lots each working sell close froze at the broker. Outside SHFE and INE the broker
// fixes which lots a plain close freezes when it takes the close (yesterday's free lots first)
// and keeps that freeze while the close works, whatever declarations come and go; a fill gives
// back yesterday's part first, and a close that trades past yesterday's free lots moves other
// closes' yesterday freeze to today's. An exercise declaration holds only lots no close froze,
// so the lots it holds follow from these freezes.
//
// A plain close first seen before the book can tell (a login's answer row) has an unknown
// freeze until a position answer shows it: the answer's close freeze beyond the known closes'
// fits into the free lots of each date in one way only, or it is shared out by the broker's
// rule (earliest close, yesterday's first) and marked guessed. A close-today or
// close-yesterday order's freeze is always known. Not thread-safe: the position book's mutex
// guards it.

#include <cstdint>
#include <map>
#include <string>

namespace gateway_detail {

class CloseOrderFreezes {
  public:
    enum class Rule { TODAY, YESTERDAY, YESTERDAY_FIRST };
    struct Lots {
        std::int32_t today = 0;
        std::int32_t yesterday = 0;
        std::int32_t unknown = 0;  // working volume of closes whose freeze is not known
    };

    bool knows(const std::string& orderKey) const { return closes_.count(orderKey) != 0; }
    // A working close first seen. With `known`, its `volume` froze by `rule` out of
    // `freeYesterday` yesterday lots, and what it `traded` since gave back yesterday's first.
    void noteWorking(const std::string& orderKey, const std::string& bookKey, Rule rule,
                     std::int32_t volume, std::int32_t traded, std::int32_t freeYesterday,
                     bool known);
    // The close works on with `remaining`: a fill gives back yesterday's part first.
    void noteRemaining(const std::string& orderKey, std::int32_t remaining);
    void noteEnded(const std::string& orderKey);
    Lots frozen(const std::string& bookKey) const;
    // A close took lots: the known closes' yesterday freeze beyond the yesterday lots left
    // (`freeYesterday`, less the unknown closes') moves to today's, earliest close first.
    void fitYesterday(const std::string& bookKey, std::int32_t freeYesterday);
    // A position answer of this moment: the long lots of each date no declaration holds, and
    // the close freeze it shows. Gives the unknown closes their freeze; false when the
    // answer does not decide it (then guessed) or does not match the closes (left unknown).
    struct Answer {
        std::int32_t freeToday = 0;
        std::int32_t freeYesterday = 0;
        std::int32_t closeFrozen = 0;
    };
    bool resolveUnknown(const std::string& bookKey, const Answer& answer);
    bool anyUnknown(const std::string& bookKey) const;
    bool anyGuessed(const std::string& bookKey) const;
    void clear() { closes_.clear(); }

  private:
    struct Close {
        std::uint64_t seq = 0;
        std::string bookKey;
        Rule rule = Rule::YESTERDAY_FIRST;
        bool known = false;
        bool guessed = false;
        std::int32_t today = 0;
        std::int32_t yesterday = 0;
        std::int32_t remaining = 0;
    };
    std::map<std::string, Close> closes_;  // by order key
    std::uint64_t nextSeq_ = 0;
};

}  // namespace gateway_detail
