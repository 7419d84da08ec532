// Catalog publishing through a real server and client: the gateway's publish-catalog handler
// (installed by the server) sends the loaded catalog as "instrument.list" batches on the io
// thread; a publish waits a bounded time for a busy io thread; stop completes a queued publish.
// The io thread is kept busy the way a client can: a "user.logout" whose release waits for a
// gateway control thread that the test holds.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gateway_test_peer.h"
#include "metadata/InstrumentMetadataCache.h"
#include "websocket/query_trader_prepare_jobs.h"
#include "ws_event_fixture.h"

namespace {

namespace gt = gateway::types;
namespace imc = instrument_metadata_cache;
using json = nlohmann::json;
using Status = gt::CatalogPublishStatus;

std::vector<imc::Item> items(int n) {
    std::vector<imc::Item> out;
    for (int i = 0; i < n; ++i) {
        imc::Item item;
        item.instrument_id = "rb" + std::to_string(1000 + i);
        item.instrument_name = item.instrument_id;
        item.exchange_id = "SHFE";
        item.product_id = "rb";
        item.product_class = '1';
        item.volume_multiple = 10;
        item.price_tick = 1;
        out.push_back(item);
    }
    return out;
}

class CatalogPublishServer : public testutil::WsEventFixture {
  protected:
    // Holds the gateway's control thread until released.
    void holdControlThread() {
        ASSERT_TRUE(gateway_->postControlTask([this] { released_.get_future().wait(); }));
    }
    void releaseControlThread() { released_.set_value(); }
    // The io thread runs a logout that waits for the held control thread.
    void busyIoThread() {
        holdControlThread();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"busy"})"));
        ASSERT_TRUE(testutil::waitFor([&] {
            return logs_.contains("logout requested with no active provider APIs");
        }));
    }
    // The messages up to the logout's answer, and whether an instrument list came before it.
    bool listBeforeLogoutAck() {
        bool list = false;
        const auto ack = client_.receiveUntil([&](const std::string& m) {
            if (m.find("\"type\":\"instrument.list\"") != std::string::npos) list = true;
            return m.find("\"type\":\"user.logout.ack\"") != std::string::npos;
        });
        EXPECT_TRUE(ack.has_value());
        return list;
    }

    std::promise<void> released_;
};

TEST_F(CatalogPublishServer, TheLoadedCatalogReachesTheClientInBatches) {
    GatewayServiceTestPeer peer(*gateway_);
    peer.applyInstrumentMetadataCache(items(501));
    EXPECT_EQ(peer.publishLoadedInstrumentCatalog(5), Status::Delivered);
    std::vector<json> lists;
    for (int i = 0; i < 2; ++i) {
        const std::string m = next();
        lists.push_back(json::parse(m));
    }
    EXPECT_EQ(lists[0]["type"], "instrument.list");
    EXPECT_EQ(lists[0]["data"]["batch_count"], 500);
    EXPECT_EQ(lists[0]["data"]["is_last"], false);
    EXPECT_EQ(lists[1]["data"]["count"], 501);
    EXPECT_EQ(lists[1]["data"]["is_last"], true);
    EXPECT_EQ(lists[1]["data"]["source"], "cache");
    EXPECT_EQ(lists[1]["data"]["session_generation"], 5);
    // Catalog batches are not broadcasts: no "Broadcast" line for them.
    EXPECT_FALSE(logs_.contains("instrument.list"));

    // Without a client the publish says so.
    client_.close();
    ASSERT_TRUE(testutil::waitFor([&] { return server_->connectionCount() == 0; }));
    EXPECT_EQ(peer.publishLoadedInstrumentCatalog(5), Status::NoClient);
}

TEST_F(CatalogPublishServer, ABlockedIoThreadTimesThePublishOutAndTheJobThenDoesNothing) {
    server_->setCatalogPublishTimeout(std::chrono::milliseconds(300));
    busyIoThread();
    const auto start = std::chrono::steady_clock::now();
    auto published = server_->publishInstrumentCatalog({gt::InstrumentInfoEvent{}});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(published.get(), Status::IoStopped);
    EXPECT_TRUE(logs_.contains(
        "Instrument catalog publish timed out; stopping remaining cache batches"));
    releaseControlThread();
    EXPECT_FALSE(listBeforeLogoutAck());
    // The io thread serves on: a request after it is answered, still with no list before it.
    ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"again"})"));
    EXPECT_FALSE(listBeforeLogoutAck());
}

TEST_F(CatalogPublishServer, StopCompletesAQueuedPublish) {
    busyIoThread();
    auto publishing = std::async(std::launch::async, [&] {
        return server_->publishInstrumentCatalog({gt::InstrumentInfoEvent{}}).get();
    });
    std::thread stopping([&] { server_->stop(); });
    // Completed while the io thread is still held: the queued job was cancelled, or the
    // stopped server refused it.
    ASSERT_EQ(publishing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(publishing.get(), Status::IoStopped);
    releaseControlThread();
    stopping.join();
    EXPECT_EQ(server_->publishInstrumentCatalog({gt::InstrumentInfoEvent{}}).get(),
              Status::IoStopped);
}

TEST_F(CatalogPublishServer, APreparationWithoutALoginIsAnsweredByBroadcast) {
    server_->startQueryTraderPrepareAsync("p1");
    const std::string ack = next();
    EXPECT_EQ(ack,
              R"({"data":{"error":{"code":"QUERY_TRADER_PREPARE_FAILED","message":"交易服务尚未登录，请先登录"},"success":false},"req_id":"p1","type":"query_trader.prepare.ack"})");
}

}  // namespace
