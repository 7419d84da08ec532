/*
 * Drives a gateway service from a simulated trading front, so that position tests work on rows
 * that went through the real adapter. After ready() has logged in and hooked up the callbacks, a
 * query makes the front answer, the callback thread puts the rows in an inbox, and the query
 * method returns those of that answer once its last row is in. The test passes them on to the
 * snapshot or detail refresh and then reads copies of the books. Rows can also be built by hand
 * and applied without a query.
 */
#pragma once

// A gateway service whose main trader is a trading adapter logged in to the simulated front,
// and the position and position-detail rows that front answers, fed to the local position
// book the way the position handlers feed it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "positions/position_book_state.h"
#include "trading_adapter_sim.h"

namespace pbtest {

namespace pt = ports::trading;

// The same day as trading_day in bookFixture. Change both together, or handmade rows fall on
// another day than the front's.
constexpr const char* kTradingDay = "20261214";

// A long SHFE rb2610 detail row, as the front answers it on `tradingDay`.
inline pt::PositionDetailUpdate detailRow(const std::string& openDate, const std::string& tradeId,
                                          int volume, int closeVolume, std::uint64_t id,
                                          bool last = false,
                                          const std::string& tradingDay = kTradingDay) {
    // The id must be the same in all rows of one refresh, and the final row needs last set, since
    // both are handed to the book with each row.
    pt::PositionDetailUpdate r;
    r.instrument_id = "rb2610";
    r.exchange_id = "SHFE";
    r.trading_day = tradingDay;
    r.open_date = openDate;
    r.trade_id = tradeId;
    r.direction = pt::Direction::BUY;
    r.hedge_flag = pt::HedgeFlag::SPECULATION;
    r.volume = volume;
    r.close_volume = closeVolume;
    // The price is 3400 whatever the trade id, so a handmade T1 differs from the fixture's, which
    // opened at 3500. The settlement price is the fixture's 3450.
    r.open_price = 3400;
    r.last_settlement_price = 3450;
    r.is_last = last;
    r.request_id = id;
    return r;
}

// User "u1": SHFE rb2610 long 5 from Friday (trade Y1 at 3400) and 3 today (T1 at 3500): two
// rows, TODAY and HISTORY; DCE m2605 short 2 from Friday and 1 today: one row; the DCE call
// m2605-C-3000 long 2 from Friday.
inline std::string bookFixture() {
    // Five trades make four position rows, as the two m2605 shorts share one. The rb2610 long adds
    // up to 5 + 3 = 8 lots and the m2605 short to 2 + 1 = 3.
    return R"({
      "trading_day": "20261214",
      "broker_id": "9999",
      "require_authentication": false,
      "market": {"ticks_per_second": 0},
      "exchanges": [{"exchange_id": "SHFE", "name": "上海期货交易所"},
                    {"exchange_id": "DCE", "name": "大连商品交易所"}],
      "products": [
        {"product_id": "rb", "name": "螺纹钢", "exchange_id": "SHFE", "product_class": "1",
         "volume_multiple": 10, "price_tick": 1},
        {"product_id": "m", "name": "豆粕", "exchange_id": "DCE", "product_class": "1",
         "volume_multiple": 10, "price_tick": 1},
        {"product_id": "m_o", "name": "豆粕期权", "exchange_id": "DCE", "product_class": "2",
         "volume_multiple": 10, "price_tick": 0.5}],
      "instruments": [
        {"instrument_id": "rb2610", "exchange_id": "SHFE", "name": "螺纹钢2610",
         "product_id": "rb", "product_class": "1", "volume_multiple": 10, "price_tick": 1,
         "last_price": 3500, "pre_settlement_price": 3450,
         "upper_limit_price": 3800, "lower_limit_price": 3200},
        {"instrument_id": "m2605", "exchange_id": "DCE", "name": "豆粕2605",
         "product_id": "m", "product_class": "1", "volume_multiple": 10, "price_tick": 1,
         "last_price": 2950, "pre_settlement_price": 2940,
         "upper_limit_price": 3200, "lower_limit_price": 2700},
        {"instrument_id": "m2605-C-3000", "exchange_id": "DCE", "name": "豆粕购3000",
         "product_id": "m_o", "product_class": "2", "volume_multiple": 10, "price_tick": 0.5,
         "last_price": 48.5, "pre_settlement_price": 48.5, "expire_date": "20270408",
         "options_type": "1", "strike_price": 3000, "underlying_instrument_id": "m2605",
         "underlying_multiple": 1, "upper_limit_price": 248.5, "lower_limit_price": 0.5}],
      "users": [
        {"user_id": "u1", "password": "pw1",
         "account": {"pre_balance": 10000000},
         "positions": [
           {"instrument_id": "rb2610", "direction": "long", "volume": 5, "open_price": 3400,
            "open_date": "20261211", "trade_id": "Y1"},
           {"instrument_id": "rb2610", "direction": "long", "volume": 3, "open_price": 3500,
            "today": true, "trade_id": "T1"},
           {"instrument_id": "m2605", "direction": "short", "volume": 2, "open_price": 2900,
            "open_date": "20261211", "trade_id": "Y2"},
           {"instrument_id": "m2605", "direction": "short", "volume": 1, "open_price": 2960,
            "today": true, "trade_id": "T2"},
           {"instrument_id": "m2605-C-3000", "direction": "long", "volume": 2,
            "open_price": 40, "open_date": "20261211", "trade_id": "Y3"}]}
      ]
    })";
}

// A snapshot refresh of that answer, applied row by row; false when a row was refused.
inline bool applyPositionSnapshot(GatewayService& service,
                                  const std::vector<pt::PositionUpdate>& rows) {
    // Nothing to apply counts as a failure, and front() below needs at least one row.
    if (rows.empty()) return false;
    // The refresh is opened under the first row's request id, so the rows should come from a
    // single answer.
    service.beginLocalPositionBookRefresh(rows.front().request_id);
    bool all = true;
    for (const auto& row : rows) {
        // The call stands left of &&, so a refused row does not stop later ones from being
        // applied; with the operands swapped, the first refusal would skip the rest, including the
        // last row.
        all = service.applyPositionSnapshotToBook(row, row.is_last, row.request_id) && all;
    }
    return all;
}

// Ties one simulated front, one service and its peer together for a test. Call ready() first and
// check its result: the queries need the logged in adapter and its callbacks.
class BookSim {
  public:
    explicit BookSim(const std::string& fixture = bookFixture()) : sim(fixture), peer(service) {}


    // The service holds a pointer that does not own the adapter, so it is taken out before the
    // members are destroyed.
    ~BookSim() { peer.installAdapters(nullptr, nullptr); }

    // Logs the adapter in and makes it the service's main trader of site "sim", account u1.
    bool ready() {
        if (!sim.started || !sim.ready()) return false;
        // Both sinks are set before any query goes out, so no row of an answer can be missed.
        sim.adapter->setRawPositionCallback(positions.sink());
        sim.adapter->setRawPositionDetailCallback(details.sink());
        adapters::ctp::CTPTradingApiAdapter* raw = sim.adapter.get();
        // The deleter does nothing because sim owns the adapter. When the service drops its last
        // reference, the adapter lives on.
        peer.installAdapters(std::shared_ptr<pt::ITradingApi>(raw, [](pt::ITradingApi*) {}),
                             nullptr);
        peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        peer.setAccount("u1", "u1");
        return true;
    }

    // The rows of one position query, as the front answers it.
    std::vector<pt::PositionUpdate> positionRows() {
        // Taken before the query, as the callback thread may add rows at once. After a first
        // answer of 4 rows it is 4, and the second answer starts at index 4.
        const std::size_t before = positions.size();
        EXPECT_TRUE(sim.adapter->queryPositions(nullptr).success);
        return answer(positions, before);
    }
    std::vector<pt::PositionDetailUpdate> detailRows() {
        const std::size_t before = details.size();
        EXPECT_TRUE(sim.adapter->queryPositionDetails(nullptr).success);
        return answer(details, before);
    }

    bool applySnapshot(const std::vector<pt::PositionUpdate>& rows) {
        return applyPositionSnapshot(service, rows);
    }
    bool applyDetails(const std::vector<pt::PositionDetailUpdate>& rows,
                      std::uint64_t positionGeneration = 0) {
        if (rows.empty()) return false;
        // The reset comes before the first row and uses that row's request id, the id each row of
        // the answer is then applied with.
        service.resetPositionBookForDetailRefresh(rows.front().request_id, positionGeneration);
        bool all = true;
        for (const auto& row : rows) {
            all = service.applyPositionDetailToBook(row, row.is_last, row.request_id) && all;
        }
        return all;
    }

    // Returns a copy made under the book's mutex, so a test can read it without locking. It does
    // not follow later updates; call again after each change.
    gateway_detail::PositionBook liveBook() {
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        return b.localPositionBook;
    }
    // The detail rows' own book, kept apart from the live one, so a test can compare the two.
    gateway_detail::PositionBook detailBook() {
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        return b.detailPositionBook;
    }
    gateway_detail::CloseFreezeRows closeFreezeRows() {
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        return b.closeFreezePositionRows;
    }

    // The hedge flag is fixed to speculation, as in detailRow, so keys made here fit those rows.
    close_freeze::PositionKey key(const std::string& exchange, const std::string& instrument,
                                  close_freeze::PositionSide side) const {
        return service.makeAvailabilityKey(exchange, instrument, pt::HedgeFlag::SPECULATION,
                                           side);
    }

    // The inboxes outlive the adapter, whose callback thread fills them until it stops.
    adaptersim::Inbox<pt::PositionUpdate> positions;
    adaptersim::Inbox<pt::PositionDetailUpdate> details;
    adaptersim::SimAdapter sim;
    GatewayService service{GatewayConfig{}};
    // Built from service, so it must stay declared after it.
    GatewayServiceTestPeer peer;

  private:
    // Waits for a last row at index before or later. Rows of earlier answers stay in the inbox,
    // and their last rows would otherwise end the wait too soon.
    template <typename Row>
    static std::vector<Row> answer(adaptersim::Inbox<Row>& inbox, std::size_t before) {
        EXPECT_TRUE(inbox.waitFor([before](const std::vector<Row>& all) {
            for (std::size_t i = before; i < all.size(); ++i) {
                if (all[i].is_last) return true;
            }
            return false;
        }));
        const auto all = inbox.items();
        // Copies the tail only: with before at 4 and 8 rows in the inbox, rows 4 to 7. If the wait
        // failed, the test is marked failed but goes on with what arrived, and an empty result
        // makes the apply methods return false.
        std::vector<Row> rows(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        return rows;
    }
};

// Adds up the lots' volumes, for example 5 and 3 to 8; no lots give 0.
inline int sum(const std::deque<GatewayService::PositionDetail::Lot>& lots) {
    int total = 0;
    for (const auto& lot : lots) total += lot.volume;
    return total;
}

}  // namespace pbtest
