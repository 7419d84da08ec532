// CTPProviderSessionFactory: how one site's settings and a connection config make a session.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "adapters/ctp/ctp_market_data_api_adapter.h"
#include "adapters/ctp/ctp_md_handler.h"
#include "adapters/ctp/ctp_provider_session_factory.h"
#include "adapters/ctp/ctp_trader_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "trader_handler_peer.h"

namespace {

using adapters::ctp::CTPMarketDataApiAdapter;
using adapters::ctp::CTPProviderSessionFactory;
using adapters::ctp::CTPTradingApiAdapter;
using ports::trading::ConnectionConfig;

// Leaves the user and investor empty, so that tests can see what the factory fills in and set them
// only where the site's own values matter. The fronts are mere text here, since no test connects.
CTPProviderConfig site() {
    CTPProviderConfig c;
    c.broker_id = "9999";
    c.password = "site-pw";
    c.td_front = "tcp://127.0.0.1:41205";
    c.md_front = "tcp://127.0.0.1:41213";
    return c;
}

// The settings each adapter of the session was built with.
struct Built {
    CTPProviderConfig trader;
    CTPProviderConfig md;
};

// Casts the session's interfaces back to the concrete adapters to read the settings their handlers
// hold. A failed cast yields null: the expectation reports it, and the checks below leave that
// side's config at its defaults instead of dereferencing null. The trader's config is read through
// the test peer, the market-data one through a snapshot.
Built built(const ports::trading::ProviderSession& s) {
    auto trading = std::dynamic_pointer_cast<CTPTradingApiAdapter>(s.trading);
    auto md = std::dynamic_pointer_cast<CTPMarketDataApiAdapter>(s.market_data);
    EXPECT_TRUE(trading && md);
    Built b;
    if (trading) b.trader = peer(*trading->handler()).config;
    if (md) b.md = md->handler()->configSnapshot();
    return b;
}

TEST(ProviderSessionFactory, FillsAnEmptySiteUserFromTheConnection) {
    CTPProviderConfig c = site();
    CTPProviderSessionFactory factory(c);
    auto s = factory.create(ConnectionConfig{"", "", "8001", ""});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->provider, "ctp");
    // With no session id given, one is made from the provider, a colon and the user: "ctp" and
    // "8001" give "ctp:8001". The empty provider has already become "ctp".
    EXPECT_EQ(s->session_id, "ctp:8001");
    EXPECT_EQ(s->account_id, "8001");
    ASSERT_TRUE(s->trading);
    ASSERT_TRUE(s->callbacks);
    ASSERT_TRUE(s->market_data);
    // One object seen through both trader interfaces, with one ownership count.
    EXPECT_EQ(dynamic_cast<CTPTradingApiAdapter*>(s->trading.get()),
              dynamic_cast<CTPTradingApiAdapter*>(s->callbacks.get()));
    // The two owners are s->trading and s->callbacks. The count must be read before the pointer
    // cast further down, which adds a third.
    EXPECT_EQ(s->trading.use_count(), 2);
    const Built b = built(*s);
    EXPECT_EQ(b.trader.user_id, "8001");
    EXPECT_EQ(b.trader.investor_id, "8001");
    EXPECT_EQ(b.md.user_id, "8001");
    EXPECT_EQ(b.md.investor_id, "8001");
    // The connection supplies only the user; the password still comes from the site.
    EXPECT_EQ(b.md.password, "site-pw");
    auto trading = std::dynamic_pointer_cast<CTPTradingApiAdapter>(s->trading);
    EXPECT_EQ(peer(*trading->handler()).instance_name, "main-td");
    // Nothing is connected by the factory.
    EXPECT_FALSE(s->trading->isConnected());
    EXPECT_FALSE(s->market_data->isConnected());
}

TEST(ProviderSessionFactory, ConnectionFrontFillsOnlyEmptyFronts) {
    struct Case {
        const char* name;
        std::string td, md, front, want_td, want_md;
    };
    const Case cases[] = {
        {"md empty", "tcp://td:1", "", "tcp://given:9", "tcp://td:1", "tcp://given:9"},
        {"td empty", "", "tcp://md:2", "tcp://given:9", "tcp://given:9", "tcp://md:2"},
        {"both set", "tcp://td:1", "tcp://md:2", "tcp://given:9", "tcp://td:1", "tcp://md:2"},
        {"empty front keeps empty", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        CTPProviderConfig cfg = site();
        // Overwrites the fronts from site() even with empty text, which is how a case leaves a
        // side unset.
        cfg.td_front = c.td;
        cfg.md_front = c.md;
        CTPProviderSessionFactory factory(cfg);
        auto s = factory.create(ConnectionConfig{"ctp", "", "8001", c.front});
        const Built b = built(*s);
        EXPECT_EQ(b.trader.td_front, c.want_td) << c.name;
        EXPECT_EQ(b.md.md_front, c.want_md) << c.name;
    }
}

// A user set by the site is kept for login on both sides, together with its investor. The session
// id is derived from that user, "ctp:A", while account_id still reports the connection's "B".
TEST(ProviderSessionFactory, SiteUserWins) {
    CTPProviderConfig cfg = site();
    cfg.user_id = "A";
    cfg.investor_id = "inv-A";
    CTPProviderSessionFactory factory(cfg);
    auto s = factory.create(ConnectionConfig{"", "", "B", ""});
    EXPECT_EQ(s->account_id, "B");
    EXPECT_EQ(s->session_id, "ctp:A");
    const Built b = built(*s);
    EXPECT_EQ(b.trader.user_id, "A");
    EXPECT_EQ(b.trader.investor_id, "inv-A");
    EXPECT_EQ(b.md.user_id, "A");
    EXPECT_EQ(b.md.investor_id, "inv-A");
}

// When the user comes from the connection, the investor follows it even if the site had set one:
// "9" becomes "B". This keeps the pair consistent, whereas a site with its own user keeps its own
// investor.
TEST(ProviderSessionFactory, FilledUserAlsoReplacesTheInvestor) {
    CTPProviderConfig cfg = site();
    cfg.investor_id = "9";
    CTPProviderSessionFactory factory(cfg);
    auto s = factory.create(ConnectionConfig{"", "", "B", ""});
    const Built b = built(*s);
    EXPECT_EQ(b.trader.user_id, "B");
    EXPECT_EQ(b.trader.investor_id, "B");
    EXPECT_EQ(b.md.investor_id, "B");
}

// Names that are given are taken unchanged, and the session id is not rebuilt from the user.
TEST(ProviderSessionFactory, NamedProviderAndSessionId) {
    CTPProviderSessionFactory factory(site());
    auto s = factory.create(ConnectionConfig{"broker-x", "site-1:8001", "8001", ""});
    EXPECT_EQ(s->provider, "broker-x");
    EXPECT_EQ(s->session_id, "site-1:8001");
    // With no user on either side the derived id ends at the colon. Creation still succeeds and
    // the account stays empty.
    auto t = factory.create(ConnectionConfig{"broker-x", "", "", ""});
    EXPECT_EQ(t->session_id, "broker-x:");
    EXPECT_EQ(t->account_id, "");
}

// One factory can serve many connections, so neither adapters nor handlers may be shared between
// its sessions.
TEST(ProviderSessionFactory, EachCallBuildsAnIndependentSession) {
    CTPProviderSessionFactory factory(site());
    auto a = factory.create(ConnectionConfig{"", "", "8001", ""});
    auto b = factory.create(ConnectionConfig{"", "", "8002", ""});
    EXPECT_NE(a->trading.get(), b->trading.get());
    EXPECT_NE(a->market_data.get(), b->market_data.get());
    auto ma = std::dynamic_pointer_cast<CTPMarketDataApiAdapter>(a->market_data);
    auto mb = std::dynamic_pointer_cast<CTPMarketDataApiAdapter>(b->market_data);
    EXPECT_NE(ma->handler().get(), mb->handler().get());
    auto ta = std::dynamic_pointer_cast<CTPTradingApiAdapter>(a->trading);
    auto tb = std::dynamic_pointer_cast<CTPTradingApiAdapter>(b->trading);
    EXPECT_NE(ta->handler().get(), tb->handler().get());
    // The user filled in for one call must not stay in the factory's settings. If it did, the
    // second session would see "8001" as the site's user and never take "8002".
    EXPECT_EQ(built(*a).md.user_id, "8001");
    EXPECT_EQ(built(*b).md.user_id, "8002");
    // Dropping one session leaves the other whole.
    a.reset();
    EXPECT_FALSE(b->market_data->isConnected());
    EXPECT_EQ(built(*b).trader.user_id, "8002");
}

}  // namespace
