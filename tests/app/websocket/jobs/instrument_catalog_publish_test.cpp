// The catalog publish job and its ticket, without a network: what publishSnapshots sends for a
// catalog and when it stops, and how postToIo settles its future on every road.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/instrument_catalog_publish.h"

namespace {

namespace gt = gateway::types;
namespace icp = instrument_catalog_publish;
using json = nlohmann::json;
using ports::trading::ProductClass;
using Status = gt::CatalogPublishStatus;

// The product id is the first two characters of the id: "rb1000" gives "rb", while "m2609-C-3000"
// gives "m2".
gt::InstrumentInfoEvent row(const std::string& id, ProductClass cls, char optionsType = 0) {
    gt::InstrumentInfoEvent r;
    r.provider_id = "ctp";
    r.provider_session_id = "sim:u1";
    r.account_id = "u1";
    r.instrument_id = id;
    r.product_id = id.empty() ? "" : id.substr(0, 2);
    r.exchange_id = "SHFE";
    r.product_class = cls;
    r.options_type = optionsType;
    r.volume_multiple = 10;
    r.price_tick = 1;
    r.source = "cache";
    r.session_generation = 7;
    return r;
}

std::vector<gt::InstrumentInfoEvent> futures(int n) {
    std::vector<gt::InstrumentInfoEvent> rows;
    for (int i = 0; i < n; ++i) rows.push_back(row("rb" + std::to_string(1000 + i), ProductClass::FUTURES));
    return rows;
}

// Collects what a publish sends, parsed. The callback from send() captures this object, so the
// object must outlive each use of the callback.
struct Sent {
    std::vector<json> messages;
    std::function<bool(const std::string&)> send(int failAt = -1, bool throwIt = false) {
        return [this, failAt, throwIt](const std::string& text) {
            // failAt is compared with the number of messages already stored: 1 lets the first
            // message through and fails the second, and the default -1 never matches. A failed
            // message is not stored, so messages.size() counts only successful sends.
            if (static_cast<int>(messages.size()) == failAt) {
                if (throwIt) throw std::runtime_error("connection gone");
                return false;
            }
            messages.push_back(json::parse(text));
            return true;
        };
    }
};

// The rows are the same sendable ones in both calls, so the status comes from the running flag or
// the client count alone.
TEST(CatalogPublish, NothingIsSentWithoutARunningServerOrAClient) {
    Sent sent;
    EXPECT_EQ(icp::publishSnapshots(futures(3), sent.send(), 1, false, nullptr), Status::IoStopped);
    EXPECT_EQ(icp::publishSnapshots(futures(3), sent.send(), 0, true, nullptr), Status::NoClient);
    EXPECT_TRUE(sent.messages.empty());
}

// An empty catalog still produces a message, so the client sees is_last and can tell an empty list
// from one that has not arrived. With no row to take it from, the source is still "cache".
TEST(CatalogPublish, AnEmptyCatalogIsOneEmptyLastMessage) {
    Sent sent;
    EXPECT_EQ(icp::publishSnapshots({}, sent.send(), 1, true, nullptr), Status::Delivered);
    ASSERT_EQ(sent.messages.size(), 1u);
    const json& m = sent.messages[0];
    EXPECT_EQ(m["type"], "instrument.list");
    EXPECT_TRUE(m["req_id"].is_null());
    EXPECT_EQ(m["data"]["count"], 0);
    EXPECT_EQ(m["data"]["is_last"], true);
    EXPECT_EQ(m["data"]["batch_offset"], 0);
    EXPECT_EQ(m["data"]["batch_count"], 0);
    EXPECT_EQ(m["data"]["items"], json::array());
    EXPECT_EQ(m["data"]["source"], "cache");
    EXPECT_FALSE(m["data"].contains("query_phase"));
}

// Unlike an empty catalog, this one has rows, but the keep rule drops both: one for its product
// class, one for its empty id. The result is SendFailed with no closing message.
TEST(CatalogPublish, ACatalogWithNothingToKeepSendsNothing) {
    Sent sent;
    std::vector<gt::InstrumentInfoEvent> catalog = {row("sc2612", ProductClass::OTHER),
                                                    row("", ProductClass::FUTURES)};
    EXPECT_EQ(icp::publishSnapshots(catalog, sent.send(), 1, true, nullptr), Status::SendFailed);
    EXPECT_TRUE(sent.messages.empty());
}

TEST(CatalogPublish, RowsGoInBatchesOfFiveHundredWithTheFirstRowsIdentity) {
    // The first row is dropped by the keep rule, yet names every message.
    auto first = row("xx0001", ProductClass::OTHER);
    first.provider_session_id = "sim:first";
    // An empty source in the first row must come out as "cache" in the messages, while its session
    // id and generation are passed on as they are.
    first.source.clear();
    first.session_generation = 42;
    // The catalog has 1002 rows: the dropped first one, 999 futures, the option and the
    // combination. The 1001 that are kept fill batches of 500, 500 and 1.
    std::vector<gt::InstrumentInfoEvent> catalog = {first};
    auto kept = futures(999);
    catalog.insert(catalog.end(), kept.begin(), kept.end());
    catalog.push_back(row("m2609-C-3000", ProductClass::OTHER, '1'));  // an option by its type
    catalog.push_back(row("SP rb&rb", ProductClass::COMBINATION));
    Sent sent;
    EXPECT_EQ(icp::publishSnapshots(catalog, sent.send(), 1, true, nullptr), Status::Delivered);
    ASSERT_EQ(sent.messages.size(), 3u);
    const int offsets[] = {0, 500, 1000};
    const int counts[] = {500, 500, 1};
    for (int i = 0; i < 3; ++i) {
        const json& d = sent.messages[i]["data"];
        EXPECT_EQ(d["batch_offset"], offsets[i]);
        EXPECT_EQ(d["batch_count"], counts[i]);
        // The count field is a running total up to the end of the batch, not the catalog's size:
        // 500, then 1000, then 1001.
        EXPECT_EQ(d["count"], offsets[i] + counts[i]);
        EXPECT_EQ(d["is_last"], i == 2);
        EXPECT_EQ(d["items"].size(), static_cast<std::size_t>(counts[i]));
        EXPECT_EQ(d["provider_session_id"], "sim:first");
        EXPECT_EQ(d["session_generation"], 42);
        EXPECT_EQ(d["source"], "cache");
    }
    // The dropped row takes no place in a batch: offset 0 is the first kept row, and the
    // combination, kept last, is alone at offset 1000.
    EXPECT_EQ(sent.messages[0]["data"]["items"][0]["instrument_id"], "rb1000");
    EXPECT_EQ(sent.messages[2]["data"]["items"][0]["instrument_id"], "SP rb&rb");
}

TEST(CatalogPublish, AFailedSendOrAStopEndsThePublishBeforeTheNextBatch) {
    struct Case {
        const char* name;
        int failAt;
        bool throwIt;
        int stopAfter;  // stop test fails once this many were sent; -1 never
        Status status;
        std::size_t sent;
    };
    // Each case publishes 1001 futures, which would make three batches if nothing ended the
    // publish early.
    const Case cases[] = {
        {"client leaves before the second batch", 1, false, -1, Status::SendFailed, 1},
        {"the send throws", 2, true, -1, Status::SendFailed, 2},
        {"the waiting side gives up after one batch", -1, false, 1, Status::IoStopped, 1},
        {"stopped before the first batch", -1, false, 0, Status::IoStopped, 0},
    };
    for (const auto& c : cases) {
        Sent sent;
        // The predicate returns true to go on and false to end the publish. With stopAfter 1 it
        // sees 0 < 1 and lets the first batch go, then 1 < 1 fails and the second is not sent.
        const auto stop = [&] {
            return c.stopAfter < 0 || static_cast<int>(sent.messages.size()) < c.stopAfter;
        };
        EXPECT_EQ(icp::publishSnapshots(futures(1001), sent.send(c.failAt, c.throwIt), 1, true,
                                        stop),
                  c.status)
            << c.name;
        EXPECT_EQ(sent.messages.size(), c.sent) << c.name;
    }
}

// ---- postToIo ----

struct FakeIo {
    // Posted functions wait here until the test calls runAll(), which runs them on the test's own
    // thread, so a test can act between the post and the run.
    std::vector<std::function<void()>> queued;
    bool accept = true;
    bool throwIt = false;
    std::function<bool(std::function<void()>)> post() {
        return [this](std::function<void()> fn) {
            // The throw is checked before the refusal, so throwIt takes effect even while accept
            // is false.
            if (throwIt) throw std::runtime_error("post failed");
            if (!accept) return false;
            queued.push_back(std::move(fn));
            return true;
        };
    }
    // The queue is not emptied, so a second call would run the same functions again.
    void runAll() {
        for (auto& fn : queued) fn();
    }
};

// A zero wait only polls, so the future stays valid for a later get().
bool ready(std::future<Status>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(CatalogPublishPost, RefusedPostsAreReadyAtOnceWithIoStopped) {
    int jobs = 0;
    const auto job = [&jobs] {
        ++jobs;
        return Status::Delivered;
    };
    FakeIo io;
    icp::CatalogPublishTicket ticket;
    auto notRunning = icp::postToIo(io.post(), false, job, &ticket);
    ASSERT_TRUE(ready(notRunning));
    EXPECT_EQ(notRunning.get(), Status::IoStopped);
    // With the server not running, the post function is not used to queue anything, and the ticket
    // ends as Cancelled rather than staying queued.
    EXPECT_TRUE(io.queued.empty());
    EXPECT_EQ(ticket.state(), icp::CatalogPublishTicket::Cancelled);
    io.accept = false;
    auto refused = icp::postToIo(io.post(), true, job, nullptr);
    EXPECT_EQ(refused.get(), Status::IoStopped);
    // accept is still false from the step before; the throw comes first, and it must turn into a
    // status instead of leaving postToIo.
    io.throwIt = true;
    auto thrown = icp::postToIo(io.post(), true, job, nullptr);
    EXPECT_EQ(thrown.get(), Status::IoStopped);
    EXPECT_EQ(jobs, 0);
}

// The counter is shared by the blocks below, so a job that ran in a later block would show up in
// the final count.
TEST(CatalogPublishPost, AJobRunsOnceOnTheIoThreadUnlessCancelledOrStoppedFirst) {
    int jobs = 0;
    const auto job = [&jobs] {
        ++jobs;
        return Status::NoClient;
    };
    {
        FakeIo io;
        icp::CatalogPublishTicket ticket;
        auto f = icp::postToIo(io.post(), true, job, &ticket);
        EXPECT_FALSE(ready(f));
        io.runAll();
        EXPECT_EQ(f.get(), Status::NoClient);
        // The ticket still reads Running after the job has finished, so this state means that the
        // job was started, not that it is still at work.
        EXPECT_EQ(ticket.state(), icp::CatalogPublishTicket::Running);
        ticket.cancelIfQueued();  // too late: nothing changes
        EXPECT_EQ(ticket.state(), icp::CatalogPublishTicket::Running);
    }
    EXPECT_EQ(jobs, 1);
    {
        FakeIo io;
        icp::CatalogPublishTicket ticket;
        auto f = icp::postToIo(io.post(), true, job, &ticket);
        // Cancelling settles the future by itself, before the io thread runs anything. The
        // function stays queued and must then neither run the job nor settle the promise a second
        // time.
        ticket.cancelIfQueued();
        ASSERT_TRUE(ready(f));
        EXPECT_EQ(f.get(), Status::IoStopped);
        io.runAll();  // the io thread gets to it: nothing happens
    }
    {
        FakeIo io;
        icp::CatalogPublishTicket ticket;
        auto f = icp::postToIo(io.post(), true, job, &ticket);
        // A stop requested while the job is still queued makes the queued function answer
        // IoStopped without running the job.
        ticket.requestStop();
        io.runAll();
        EXPECT_EQ(f.get(), Status::IoStopped);
    }
    // Still the one run from the first block: neither the cancelled nor the stopped job was
    // called.
    EXPECT_EQ(jobs, 1);
    {
        // An exception in the job arrives as the value SendFailed; get() does not rethrow it.
        FakeIo io;
        auto f = icp::postToIo(io.post(), true,
                               []() -> Status { throw std::runtime_error("boom"); }, nullptr);
        io.runAll();
        EXPECT_EQ(f.get(), Status::SendFailed);
    }
}

}  // namespace
