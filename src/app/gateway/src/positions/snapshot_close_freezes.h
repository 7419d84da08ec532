#pragma once

// The close freeze a position answer counted, and what of it has gone since. An answer shows
// the volume every working close holds frozen; when such a close then fills, part fills or
// ends, the broker frees that volume, but the answer still shows it until the next one. The
// closes working when an answer is swapped in are the ones it counted; the volume they give
// up afterwards is taken off the answer's freeze.
//
// Not thread-safe: the position book's mutex guards it.

#include <cstdint>
#include <map>
#include <string>

#include "orders/position_key.h"

namespace gateway_detail {

class SnapshotCloseFreezes {
  public:
    // A report of a close order: `remaining` still working, or none once it ended.
    void noteClose(const std::string& orderKey, const close_freeze::PositionKey& key,
                   std::int32_t remaining, bool working);
    // A position answer was swapped in: it counted the closes working now.
    void answerTaken();
    // The volume the last answer shows frozen that its closes have given up since.
    std::int32_t released(const close_freeze::PositionKey& key) const;
    void clear();

  private:
    struct Close {
        close_freeze::PositionKey key;
        std::int32_t remaining = 0;
    };
    std::map<std::string, Close> working_;  // by order key
    std::map<std::string, Close> counted_;  // the last answer's, by order key
    std::map<close_freeze::PositionKey, std::int32_t> released_;
};

}  // namespace gateway_detail
