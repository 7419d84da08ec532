// Exchange, product and instrument lists: the collector and the server's three handlers.

#include <nlohmann/json.hpp>
#include <utility>

#include "events/event_messages.h"
#include "gateway/types_reference.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "events/reference_lists.h"
#include "server/server_impl.h"

namespace gt = gateway::types;
using ports::trading::ProductClass;
using ws_events::flagText;

namespace ws_lists {

namespace {

using json = nlohmann::json;

// Identity of the row that closed the list, its items and their count.
json listData(const std::string& providerId, const std::string& providerSessionId,
              const std::string& accountId, json items) {
    // count has to be read before items is moved from, since a moved-from json value is null and
    // has size 0. is_last is fixed at true because exchange and product lists go out whole, in one
    // message.
    json d = json::object();
    d["provider_id"] = providerId;
    d["provider_session_id"] = providerSessionId;
    d["account_id"] = accountId;
    d["count"] = items.size();
    d["is_last"] = true;
    d["items"] = std::move(items);
    return d;
}

json exchangeItem(const gt::ExchangeInfoEvent& e) {
    return json{{"exchange_id", e.exchange_id},
                {"exchange_name", e.exchange_name},
                {"exchange_property", flagText(e.exchange_property)}};
}

json productItem(const gt::ProductInfoEvent& p) {
    return json{{"product_id", p.product_id},
                {"product_name", p.product_name},
                {"exchange_id", p.exchange_id},
                {"product_class", productClassText(p.product_class)},
                {"volume_multiple", p.volume_multiple},
                {"price_tick", p.price_tick},
                {"position_type", flagText(p.position_type)}};
}

// Spelled as UTF-8 bytes, so matching against product names does not depend on the encoding the
// compiler assumes for the source.
const std::string kCall = "\xE7\x9C\x8B\xE6\xB6\xA8";     // 看涨
const std::string kPut = "\xE7\x9C\x8B\xE8\xB7\x8C";      // 看跌
const std::string kOption = "\xE6\x9C\x9F\xE6\x9D\x83";   // 期权

// Removes one occurrence at most and leaves the text alone when the part is absent.
void eraseFirst(std::string& text, const std::string& part) {
    const auto at = text.find(part);
    if (at != std::string::npos) text.erase(at, part.size());
}

// The length test comes first: without it the unsigned subtraction would wrap for a text shorter
// than the tail, and compare would throw.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// CZCE lists the call and the put series of one underlying as two option products ("SRC",
// "SRP"); the client sees one, "SR_O", named after the first series to arrive.
void mergeCzceOptionProduct(gt::ProductInfoEvent& p) {
    if (p.exchange_id != "CZCE") return;
    if (p.product_class != ProductClass::OPTIONS && p.product_class != ProductClass::SPOT_OPTION) {
        return;
    }
    // A one-letter id is left alone, as cutting its letter would leave nothing before "_O".
    if (p.product_id.size() < 2) return;
    const char last = p.product_id.back();
    if (last != 'P' && last != 'p' && last != 'C' && last != 'c') return;
    // "SRC" and "SRP" both lose their last letter and become "SR_O", which lets addProduct
    // recognise the second as a duplicate.
    p.product_id = p.product_id.substr(0, p.product_id.size() - 1) + "_O";
    eraseFirst(p.product_name, kCall);
    eraseFirst(p.product_name, kPut);
    // The name ends in 期权 exactly once whether or not the broker wrote it: "SR看涨期权" and "SR看跌"
    // both become "SR期权".
    if (!endsWith(p.product_name, kOption)) p.product_name += kOption;
}

// Either sign is enough: an options_type of '1' or '2' makes the row an option even when its
// product class says otherwise.
bool isOptionRow(const gt::InstrumentInfoEvent& row) {
    return row.options_type == '1' || row.options_type == '2' ||
           row.product_class == ProductClass::OPTIONS ||
           row.product_class == ProductClass::SPOT_OPTION;
}

}  // namespace

// req_id is present but null, so a client sees the same outer shape as in an answer to a request.
std::string metaMessage(const std::string& type, const json& data) {
    json message = json::object();
    message["type"] = type;
    message["req_id"] = nullptr;
    message["data"] = data;
    // As every event: a byte of a broker field that is not UTF-8 goes out as U+FFFD.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A class outside these four gives an empty text. A product of such a class is still listed, with
// "", whereas addInstrument drops an instrument of it unless its options_type marks it as an
// option.
const char* productClassText(ProductClass value) {
    switch (value) {
        case ProductClass::FUTURES:
            return "1";
        case ProductClass::OPTIONS:
            return "2";
        case ProductClass::SPOT_OPTION:
            return "6";
        case ProductClass::COMBINATION:
            return "3";
        default:
            return "";
    }
}

json instrumentItem(const gt::InstrumentInfoEvent& row) {
    json item = json::object();
    item["instrument_id"] = row.instrument_id;
    item["instrument_name"] = row.instrument_name;
    item["exchange_id"] = row.exchange_id;
    item["product_id"] = row.product_id;
    item["product_class"] = productClassText(row.product_class);
    item["options_type"] = flagText(row.options_type);
    item["volume_multiple"] = row.volume_multiple;
    item["price_tick"] = row.price_tick;
    item["expire_date"] = row.expire_date;
    item["underlying_instrument_id"] = row.underlying_instrument_id;
    item["strike_price"] = row.strike_price;
    item["is_trading"] = row.is_trading;
    item["max_limit_order_volume"] = row.max_limit_order_volume;
    return item;
}

// count is the running total of kept instruments, not the size of this message; batchOffset plus
// batchCount equals it as addInstrument calls this. query_phase is left out for the source
// "cache", and an empty source is sent as "query".
json instrumentListData(const gt::InstrumentInfoEvent& meta, int count, bool isLast,
                        int batchOffset, int batchCount, json items) {
    json d = json::object();
    d["provider_id"] = meta.provider_id;
    d["provider_session_id"] = meta.provider_session_id;
    d["account_id"] = meta.account_id;
    const std::string source = meta.source.empty() ? std::string("query") : meta.source;
    d["source"] = source;
    d["session_generation"] = meta.session_generation;
    d["count"] = count;
    d["is_last"] = isLast;
    d["batch_offset"] = batchOffset;
    d["batch_count"] = batchCount;
    d["items"] = std::move(items);
    if (source != "cache") {
        d["query_phase"] = meta.query_phase.empty() ? std::string("bootstrap") : meta.query_phase;
    }
    return d;
}

// Gathers rows until one has is_last, then returns a single message; before that the result is
// empty. The closing row may be an entry itself or, with an empty exchange_id, a bare end mark, so
// a query without entries still yields a list with count 0.
std::vector<std::string> ReferenceListCollector::addExchange(const gt::ExchangeInfoEvent& row) {
    std::vector<gt::ExchangeInfoEvent> rows;
    {
        std::lock_guard<std::mutex> lock(metaMutex);
        if (!row.exchange_id.empty()) pendingExchanges.push_back(row);
        if (!row.is_last) return {};
        // The swap empties the pending list for the next query and lets the JSON be built after
        // the lock is released.
        rows.swap(pendingExchanges);
    }
    json items = json::array();
    for (const auto& e : rows) items.push_back(exchangeItem(e));
    LOG_INFO_AS(kServerLogSource, "Broadcast exchange.list, count=" + std::to_string(rows.size()));
    return {metaMessage("exchange.list", listData(row.provider_id, row.provider_session_id,
                                                  row.account_id, std::move(items)))};
}

std::vector<std::string> ReferenceListCollector::addProduct(const gt::ProductInfoEvent& row) {
    std::vector<gt::ProductInfoEvent> rows;
    {
        std::lock_guard<std::mutex> lock(metaMutex);
        if (!row.product_id.empty()) {
            gt::ProductInfoEvent copy = row;
            mergeCzceOptionProduct(copy);
            bool known = false;
            // Compares the merged id, so of "SRC" and "SRP" only the first is kept. The exchange
            // is compared too, since two exchanges may use the same product id.
            for (const auto& p : pendingProducts) {
                if (p.product_id == copy.product_id && p.exchange_id == copy.exchange_id) {
                    known = true;
                    break;
                }
            }
            if (!known) pendingProducts.push_back(std::move(copy));
        }
        // Tested outside the block above, so a last row that is a duplicate or has no product_id
        // still closes the list.
        if (!row.is_last) return {};
        rows.swap(pendingProducts);
    }
    json items = json::array();
    for (const auto& p : rows) items.push_back(productItem(p));
    LOG_INFO_AS(kServerLogSource, "Broadcast product.list, count=" + std::to_string(rows.size()));
    return {metaMessage("product.list", listData(row.provider_id, row.provider_session_id,
                                                 row.account_id, std::move(items)))};
}

// Sends the list in parts as it arrives. With a batch size of 500 and 1200 kept rows, the messages
// have offsets 0, 500 and 1000, sizes 500, 500 and 200, and counts 500, 1000 and 1200; only the
// last has is_last. A bare end mark right after a full batch yields an empty closing message.
std::vector<std::string> ReferenceListCollector::addInstrument(const gt::InstrumentInfoEvent& row) {
    std::vector<gt::InstrumentInfoEvent> batch;
    bool haveBatch = false;
    InstrumentCounters counts;  // of the whole query, read at its last row
    int keptSoFar = 0;
    {
        std::lock_guard<std::mutex> lock(metaMutex);
        // A row lacking either id is not even counted in total, but its is_last is still honoured
        // below.
        if (!row.instrument_id.empty() && !row.product_id.empty()) {
            ++instrumentCounters.total;
            const bool option = isOptionRow(row);
            const bool keep = option || row.product_class == ProductClass::FUTURES ||
                              row.product_class == ProductClass::COMBINATION;
            if (Logger::instance().enabled(LogLevel::DEBUG)) {
                LOG_DEBUG_AS(kServerLogSource,
                             std::string("Instrument filter ") + (keep ? "KEEP" : "DROP") +
                                 ": instrument_id=" + row.instrument_id +
                                 ", exchange_id=" + row.exchange_id +
                                 ", product_id=" + row.product_id +
                                 ", product_class=" + productClassText(row.product_class) +
                                 ", options_type=" + flagText(row.options_type) +
                                 ", is_option=" + (option ? "true" : "false"));
            }
            if (!keep) {
                ++instrumentCounters.drop;
            } else {
                pendingInstruments.push_back(row);
                ++instrumentCounters.keep;
                // Combinations raise keep alone, so keep may exceed the sum of keepFutures and
                // keepOptions.
                if (option) {
                    ++instrumentCounters.keepOptions;
                } else if (row.product_class == ProductClass::FUTURES) {
                    ++instrumentCounters.keepFutures;
                }
            }
            if (pendingInstruments.size() >= kInstrumentBatchSize) {
                batch.swap(pendingInstruments);
                haveBatch = true;
            }
        }
        // Must be read before the counters are reset below; afterwards it would be 0 and the
        // offset of a closing batch would turn negative.
        keptSoFar = instrumentCounters.keep;
        if (!row.is_last) {
            if (!haveBatch) return {};
        } else {
            // When the last row has just filled a batch, that batch is the closing one and nothing
            // is left pending. Swapping again would put it back.
            if (!haveBatch) batch.swap(pendingInstruments);
            counts = instrumentCounters;
            instrumentCounters = InstrumentCounters{};
        }
    }

    // counts is filled only at the last row. A total of 0 there means that no row with both ids
    // came, and the plain batch line is logged instead of the summary.
    if (!row.is_last || counts.total == 0) {
        LOG_INFO_AS(kServerLogSource,
                    "Broadcast instrument.list batch, size=" + std::to_string(batch.size()));
    } else {
        LOG_INFO_AS(kServerLogSource,
                    "Instrument query complete: total=" + std::to_string(counts.total) +
                        ", keep=" + std::to_string(counts.keep) +
                        ", keep_futures=" + std::to_string(counts.keepFutures) +
                        ", keep_options=" + std::to_string(counts.keepOptions) +
                        ", drop=" + std::to_string(counts.drop) +
                        ". Broadcasting details in batches of 500.");
    }
    const int size = static_cast<int>(batch.size());
    json items = json::array();
    for (const auto& r : batch) items.push_back(instrumentItem(r));
    // Identity, source and phase come from the row that completed the batch. The offset is the
    // kept total less this batch: 1000 kept with 500 here gives 500.
    return {metaMessage("instrument.list", instrumentListData(row, keptSoFar, row.is_last,
                                                              keptSoFar - size, size,
                                                              std::move(items)))};
}

void ReferenceListCollector::clearExchanges() {
    std::lock_guard<std::mutex> lock(metaMutex);
    pendingExchanges.clear();
}

void ReferenceListCollector::clearProducts() {
    std::lock_guard<std::mutex> lock(metaMutex);
    pendingProducts.clear();
}

// Rows and counters go together. If 300 rows were dropped but keep stayed at 300, the next query's
// first full batch would claim offset 300 instead of 0.
void ReferenceListCollector::clearInstruments() {
    std::lock_guard<std::mutex> lock(metaMutex);
    pendingInstruments.clear();
    instrumentCounters = InstrumentCounters{};
}

// Clears everything under one lock, so no row can slip in between the lists. Calling the three
// clear methods while holding the lock would deadlock.
void ReferenceListCollector::reset() {
    std::lock_guard<std::mutex> lock(metaMutex);
    pendingExchanges.clear();
    pendingProducts.clear();
    pendingInstruments.clear();
    instrumentCounters = InstrumentCounters{};
}

std::size_t ReferenceListCollector::pendingExchangeCount() const {
    std::lock_guard<std::mutex> lock(metaMutex);
    return pendingExchanges.size();
}

std::size_t ReferenceListCollector::pendingProductCount() const {
    std::lock_guard<std::mutex> lock(metaMutex);
    return pendingProducts.size();
}

// Stays below the batch size, because addInstrument takes a full batch out under the same lock
// that added its last row.
std::size_t ReferenceListCollector::pendingInstrumentCount() const {
    std::lock_guard<std::mutex> lock(metaMutex);
    return pendingInstruments.size();
}

}  // namespace ws_lists

// The collector returns no text until the list is complete, so most rows of a long list broadcast
// nothing. It has logged the list by then, hence Quiet.
void WebSocketServer::onExchangeInfo(const gt::ExchangeInfoEvent& row) {
    for (const auto& text : impl->referenceLists.addExchange(row)) {
        broadcastMessage(text, BroadcastLogMode::Quiet);
    }
}

void WebSocketServer::onProductInfo(const gt::ProductInfoEvent& row) {
    for (const auto& text : impl->referenceLists.addProduct(row)) {
        broadcastMessage(text, BroadcastLogMode::Quiet);
    }
}

// The collector's lock is already released when a batch is sent, so batches keep their order only
// if rows are delivered here one after another.
void WebSocketServer::onInstrumentInfo(const gt::InstrumentInfoEvent& row) {
    for (const auto& text : impl->referenceLists.addInstrument(row)) {
        broadcastMessage(text, BroadcastLogMode::Quiet);
    }
}
