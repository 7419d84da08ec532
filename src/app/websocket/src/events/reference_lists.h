#pragma once

// The exchange, product and instrument lists: rows of the gateway's reference queries are
// collected here and leave as whole lists, "exchange.list" and "product.list" when the last
// row of a query arrives and "instrument.list" in batches of at most 500 kept instruments.
// CZCE option products of one underlying are merged into one; instruments that are neither
// futures, options nor combinations are dropped.
//
// Each add* call returns the message texts to send now (in order), built outside the lock.
// The collections are emptied by a last row, by the query that refills them, and by reset()
// when a session is lost or a new bootstrap begins, so rows of a query that never delivered
// its last row never reach a later session's list.

#include <cstddef>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "gateway/types_reference.h"

namespace ws_lists {

constexpr std::size_t kInstrumentBatchSize = 500;

// {"data":data,"req_id":null,"type":type}, compact.
std::string metaMessage(const std::string& type, const nlohmann::json& data);
// The data of one "instrument.list" message; identity, source, session generation and
// query phase come from `meta`.
nlohmann::json instrumentListData(const gateway::types::InstrumentInfoEvent& meta, int count,
                                  bool isLast, int batchOffset, int batchCount,
                                  nlohmann::json items);
nlohmann::json instrumentItem(const gateway::types::InstrumentInfoEvent& row);
// ports::trading::ProductClass as the broker's class code: "1", "2", "6", "3", else "".
const char* productClassText(ports::trading::ProductClass value);

class ReferenceListCollector {
  public:
    std::vector<std::string> addExchange(const gateway::types::ExchangeInfoEvent& row);
    std::vector<std::string> addProduct(const gateway::types::ProductInfoEvent& row);
    std::vector<std::string> addInstrument(const gateway::types::InstrumentInfoEvent& row);

    void clearExchanges();
    void clearProducts();
    // The instrument rows and all five counters.
    void clearInstruments();
    // Everything: a session was lost or a bootstrap begins.
    void reset();

    // Views for tests.
    std::size_t pendingExchangeCount() const;
    std::size_t pendingProductCount() const;
    std::size_t pendingInstrumentCount() const;

  private:
    struct InstrumentCounters {
        int total = 0;
        int keep = 0;
        int keepOptions = 0;
        int keepFutures = 0;
        int drop = 0;
    };

    mutable std::mutex metaMutex;  // guards every member below; never held while sending
    std::vector<gateway::types::ExchangeInfoEvent> pendingExchanges;
    std::vector<gateway::types::ProductInfoEvent> pendingProducts;
    std::vector<gateway::types::InstrumentInfoEvent> pendingInstruments;
    InstrumentCounters instrumentCounters;
};

}  // namespace ws_lists
