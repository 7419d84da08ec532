// Loading the JSON fixture into the broker state. Texts in the fixture are
// UTF-8 (plain or \u escapes); names, messages and statements are converted to
// GBK here, as a broker sends them.
#include <iconv.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sim_broker.h"

namespace ctpsim {

using nlohmann::json;

// Reads a JSON fixture into the broker's tables and users. Broker::load parses the text, takes the
// broker's mutex and runs a FixtureLoader, which fills the sections in an order that matters:
// settings first, instruments before rates and users. The str, num and code helpers supply
// defaults, so most keys may be left out, while an instrument or user without an id, or a position
// in an unknown instrument, throws. Load turns exceptions into false and an error text. The
// encoding and clock helpers at the top are also used by the broker's exercise code.
std::string utf8ToGbk(const std::string& utf8) {
    if (utf8.empty()) return {};
    // With //IGNORE, iconv drops characters GBK cannot express instead of stopping at the first
    // one.
    iconv_t cd = iconv_open("GBK//IGNORE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    // A GBK character takes at most two bytes and a UTF-8 character at least one, so twice the
    // input is always enough room. Two Chinese characters are 6 bytes in UTF-8: the buffer gets 16
    // and 4 are used.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* o = out.data();
    size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    // outLeft is what iconv left unused, so this cuts the padding: 16 - 12 leaves the 4 bytes
    // written.
    out.resize(out.size() - outLeft);
    return out;
}

// Formats in the machine's local time zone. localtime_r fills the caller's own struct, so threads
// do not share a result.
std::string timeOfDay(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string nowTime() { return timeOfDay(std::time(nullptr)); }

// Steps back from a YYYYMMDD day to the nearest Monday to Friday: 20240304, a Monday, gives
// 20240301. Holidays are not known here. Text that is not numeric makes std::stoi throw, which
// load reports as a fixture error.
std::string previousWeekday(const std::string& day) {
    std::tm tm{};
    tm.tm_year = std::stoi(day.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(day.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(day.substr(6, 2));
    // Noon keeps a one-hour daylight saving shift from moving the result to another date.
    tm.tm_hour = 12;
    do {
        tm.tm_mday -= 1;
        // mktime normalises the struct and sets tm_wday, which the loop condition reads. Day 0 of
        // March becomes the last day of February, so month and year ends need no special case.
        std::mktime(&tm);
    } while (tm.tm_wday == 0 || tm.tm_wday == 6);
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

namespace {

std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// Values that are not strings come back as their JSON text, so an id written as the number 5 reads
// as "5". A missing key and an explicit null both give the default.
std::string str(const json& j, const char* key, const std::string& def = "") {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return def;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}
// Accepts JSON numbers only: a number written in quotes gives the default, not its value.
double num(const json& j, const char* key, double def = 0) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return def;
    return it->get<double>();
}
// Takes the first character of the text, so "1" and the number 1 both give '1'. A missing or empty
// value gives the default.
char code(const json& j, const char* key, char def) {
    std::string s = str(j, key);
    return s.empty() ? def : s[0];
}

// Understands words as well as the API's codes: '0' is a buy in trades and '2' a long position.
// Everything else, a misspelt word included, counts as short.
char directionCode(const std::string& d) {
    if (d == "long" || d == "buy" || d == "0" || d == "2") return THOST_FTDC_PD_Long;
    return THOST_FTDC_PD_Short;
}

// Fields both commission tables share: instrument, range, broker and the open/close ratios.
template <typename Rate>
void readCommission(Rate& r, const json& c, const std::string& id, const std::string& broker) {
    setText(r.InstrumentID, id);
    // The row applies to every investor; the fixture has no rates for single users. Ratios that
    // are left out read as 0, which means no charge for that part.
    r.InvestorRange = THOST_FTDC_IR_All;
    setText(r.BrokerID, broker);
    r.OpenRatioByMoney = num(c, "open_ratio_by_money");
    r.OpenRatioByVolume = num(c, "open_ratio_by_volume");
    r.CloseRatioByMoney = num(c, "close_ratio_by_money");
    r.CloseRatioByVolume = num(c, "close_ratio_by_volume");
    r.CloseTodayRatioByMoney = num(c, "close_today_ratio_by_money");
    r.CloseTodayRatioByVolume = num(c, "close_today_ratio_by_volume");
}

// A rate row takes its exchange from its instrument, when the fixture lists that instrument.
template <typename Rate, typename Instruments>
void copyExchange(Rate& r, const Instruments& instruments, const std::string& id) {
    auto inst = instruments.find(id);
    if (inst != instruments.end())
        std::memcpy(r.ExchangeID, inst->second.rec.ExchangeID, sizeof(r.ExchangeID));
}

}  // namespace

// Reads one fixture into the broker, one function per section. Runs under the
// broker's mutex; throws std::runtime_error on a fixture it cannot take.
class FixtureLoader {
  public:
    // Keeps references only, so the broker and the parsed JSON must outlive the loader. Load
    // creates it as a temporary and runs it at once.
    FixtureLoader(Broker& b, const json& j) : b_(b), j_(j) {}

    // Settings must come first because later sections copy the broker id, the trading day and the
    // default order reference. Rates look up the exchange of loaded instruments, and user
    // positions need the instrument's prices and margin ratios, so both follow the instruments.
    void run() {
        settings();
        exchanges();
        products();
        for (const auto& i : list("instruments")) instrument(i);
        rates();
        tradingParams();
        contractBanks();
        for (const auto& a : list("apps"))
            b_.apps_.emplace_back(str(a, "app_id"), str(a, "auth_code"));
        statusSchedule();
        for (const auto& u : list("users")) user(u);
    }

  private:
    // A missing section reads as an empty array, so its loop simply does nothing.
    json list(const char* key) const { return j_.value(key, json::array()); }

    void settings() {
        b_.brokerId_ = str(j_, "broker_id", "9999");
        b_.frontId_ = static_cast<int>(num(j_, "front_id", 1));
        b_.tradingDay_ = str(j_, "trading_day");
        // Only the length is checked: any text that is not 8 characters long, including none, is
        // replaced by the local date.
        if (b_.tradingDay_.size() != 8) b_.tradingDay_ = today();
        b_.systemName_ = str(j_, "system_name", "orvex-sim");
        b_.defaultMaxOrderRef_ = str(j_, "max_order_ref", "0");
        // Unlike num, value() does not fall back on a wrong type: a flag written as a string
        // throws, and the load fails.
        b_.requireAuth_ = j_.value("require_authentication", true);
        b_.requireDailyConfirm_ = j_.value("require_daily_confirm", false);
        b_.commissionByProduct_ = j_.value("commission_rates_by_product", false);
        b_.nightSession_ = j_.value("night_session", false);
        for (const auto& e : list("night_session_trading_day_exchanges"))
            b_.nightTradingDayExchanges_.insert(e.get<std::string>());
        // The seed is 7 both without a market section and with one that names no seed, so the same
        // fixture repeats the same random sequence.
        uint64_t seed = 7;
        if (j_.contains("market")) {
            seed = static_cast<uint64_t>(num(j_["market"], "seed", 7));
            b_.ticksPerSecond_ = num(j_["market"], "ticks_per_second", 2);
        }
        b_.rng_.seed(seed);
        std::random_device rd;
        // Session ids start between 100000 and 899999 and are drawn from the random device, not
        // from rng_. A fixed market seed therefore does not make them repeat.
        b_.nextSessionId_ = 100000 + static_cast<int>(rd() % 800000);
    }

    void exchanges() {
        for (const auto& e : list("exchanges")) {
            CThostFtdcExchangeField r{};
            setText(r.ExchangeID, str(e, "exchange_id"));
            setText(r.ExchangeName, utf8ToGbk(str(e, "name")));
            r.ExchangeProperty = code(e, "exchange_property", THOST_FTDC_EXP_Normal);
            b_.exchanges_.push_back(r);
        }
    }

    void products() {
        for (const auto& p : list("products")) {
            // Value-initialised, so fields the fixture does not set stay zero. Instruments do not
            // inherit from these rows: the multiplier, tick and volume limits must be given again
            // for each instrument, or its own defaults apply.
            CThostFtdcProductField r{};
            setText(r.ProductID, str(p, "product_id"));
            setText(r.ProductName, utf8ToGbk(str(p, "name")));
            setText(r.ExchangeID, str(p, "exchange_id"));
            r.ProductClass = code(p, "product_class", THOST_FTDC_PC_Futures);
            r.VolumeMultiple = static_cast<int>(num(p, "volume_multiple", 1));
            r.PriceTick = num(p, "price_tick", 1);
            r.MaxMarketOrderVolume = static_cast<int>(num(p, "max_market_order_volume", 100));
            r.MinMarketOrderVolume = 1;
            r.MaxLimitOrderVolume = static_cast<int>(num(p, "max_limit_order_volume", 500));
            r.MinLimitOrderVolume = 1;
            r.PositionType = code(p, "position_type", THOST_FTDC_PT_Gross);
            r.PositionDateType = code(p, "position_date_type", THOST_FTDC_PDT_UseHistory);
            setText(r.TradeCurrencyID, str(p, "currency_id", "CNY"));
            r.UnderlyingMultiple = num(p, "underlying_multiple", 1);
            b_.products_.push_back(r);
        }
    }

    void instrument(const json& i) {
        InstrumentState s;
        auto& r = s.rec;
        std::string id = str(i, "instrument_id");
        // The id is the key of the instrument map, and a later instrument with the same id
        // replaces the earlier one.
        if (id.empty()) throw std::runtime_error("an instrument without instrument_id");
        setText(r.InstrumentID, id);
        setText(r.ExchangeID, str(i, "exchange_id"));
        setText(r.InstrumentName, utf8ToGbk(str(i, "name")));
        setText(r.ExchangeInstID, id);
        setText(r.ProductID, str(i, "product_id"));
        r.ProductClass = code(i, "product_class", THOST_FTDC_PC_Futures);
        r.DeliveryYear = static_cast<int>(num(i, "delivery_year", 0));
        r.DeliveryMonth = static_cast<int>(num(i, "delivery_month", 0));
        r.MaxMarketOrderVolume = static_cast<int>(num(i, "max_market_order_volume", 100));
        r.MinMarketOrderVolume = 1;
        r.MaxLimitOrderVolume = static_cast<int>(num(i, "max_limit_order_volume", 500));
        r.MinLimitOrderVolume = 1;
        r.VolumeMultiple = static_cast<int>(num(i, "volume_multiple", 1));
        r.PriceTick = num(i, "price_tick", 1);
        setText(r.CreateDate, str(i, "create_date"));
        setText(r.OpenDate, str(i, "open_date"));
        setText(r.ExpireDate, str(i, "expire_date"));
        setText(r.StartDelivDate, str(i, "start_deliv_date"));
        setText(r.EndDelivDate, str(i, "end_deliv_date"));
        r.InstLifePhase = THOST_FTDC_IP_Started;
        r.IsTrading = i.value("is_trading", true) ? 1 : 0;
        r.PositionType = THOST_FTDC_PT_Gross;
        r.PositionDateType = THOST_FTDC_PDT_UseHistory;
        // These ratios, 10% unless given, are what position() uses for the starting margin; it
        // does not look at the margin_rates rows.
        r.LongMarginRatio = num(i, "long_margin_ratio", 0.1);
        r.ShortMarginRatio = num(i, "short_margin_ratio", 0.1);
        setText(r.UnderlyingInstrID, str(i, "underlying_instrument_id"));
        r.StrikePrice = num(i, "strike_price", 0);
        r.OptionsType = code(i, "options_type", 0);
        // The default depends on the class read above: 1 for an option, 0 for anything else.
        // executeExercise treats both as one lot of the underlying per option lot.
        r.UnderlyingMultiple =
            num(i, "underlying_multiple", r.ProductClass == THOST_FTDC_PC_Options ? 1 : 0);
        r.CombinationType = code(i, "combination_type", 0);
        // Must follow PriceTick, which prices() reads from the record to round the limits.
        prices(s, i);
        s.mdExchangeBlank = i.value("md_exchange_blank", false);
        s.status = code(i, "status", THOST_FTDC_IS_Continous);
        // The map stores a copy of s, so the book has to be refreshed before the assignment below.
        b_.refreshBook(s);
        b_.instruments_[id] = s;
    }

    // Last, previous and limit prices; the limits snap inside the tick grid.
    static void prices(InstrumentState& s, const json& i) {
        // Each price falls back on the one before it, so last_price alone is enough to fill all
        // three.
        s.last = num(i, "last_price", 0);
        s.preSettle = num(i, "pre_settlement_price", s.last);
        s.preClose = num(i, "pre_close_price", s.preSettle);
        double limit = num(i, "limit_ratio", 0.07);
        s.upper = num(i, "upper_limit_price", s.preSettle * (1 + limit));
        s.lower = num(i, "lower_limit_price", s.preSettle * (1 - limit));
        const double tick = s.rec.PriceTick;
        // A last price of 3500 at 7% gives about 3745 and 3255, which a tick of 10 turns into 3740
        // and 3260. The 1e-9 absorbs floating-point error: 0.3 / 0.1 comes out just under 3 and
        // would otherwise lose a whole tick. A tick of 0 skips the rounding and so the division.
        if (tick > 0) {
            s.upper = std::floor(s.upper / tick + 1e-9) * tick;
            s.lower = std::ceil(s.lower / tick - 1e-9) * tick;
        }
        // The day starts flat, with open, high and low all at the last price.
        s.open = s.high = s.low = s.last;
        s.openInterest = s.preOpenInterest = num(i, "open_interest", 10000);
    }

    void rates() {
        for (const auto& c : list("commission_rates")) {
            CThostFtdcInstrumentCommissionRateField r{};
            std::string id = str(c, "instrument_id");
            readCommission(r, c, id, b_.brokerId_);
            copyExchange(r, b_.instruments_, id);
            // Rows are keyed by the id as written, so a second row for the same id replaces the
            // first.
            b_.commission_[id] = r;
        }
        for (const auto& c : list("option_commission_rates")) {
            CThostFtdcOptionInstrCommRateField r{};
            std::string id = str(c, "instrument_id");
            readCommission(r, c, id, b_.brokerId_);
            // Only option rows have the strike ratios; executeExercise charges its fee from them.
            r.StrikeRatioByMoney = num(c, "strike_ratio_by_money");
            r.StrikeRatioByVolume = num(c, "strike_ratio_by_volume");
            copyExchange(r, b_.instruments_, id);
            b_.optionCommission_[id] = r;
        }
        for (const auto& c : list("margin_rates")) marginRate(c);
        for (const auto& c : list("option_trade_costs")) tradeCost(c);
    }

    void marginRate(const json& c) {
        CThostFtdcInstrumentMarginRateField r{};
        std::string id = str(c, "instrument_id");
        setText(r.InstrumentID, id);
        r.InvestorRange = THOST_FTDC_IR_All;
        setText(r.BrokerID, b_.brokerId_);
        r.HedgeFlag = code(c, "hedge_flag", THOST_FTDC_HF_Speculation);
        r.LongMarginRatioByMoney = num(c, "long_margin_ratio_by_money");
        r.LongMarginRatioByVolume = num(c, "long_margin_ratio_by_volume");
        r.ShortMarginRatioByMoney = num(c, "short_margin_ratio_by_money");
        r.ShortMarginRatioByVolume = num(c, "short_margin_ratio_by_volume");
        r.IsRelative = static_cast<int>(num(c, "is_relative", 0));
        copyExchange(r, b_.instruments_, id);
        // The key joins instrument and hedge flag, such as "rb2405|1" for speculation, so each
        // hedge flag can have its own ratios. Trade costs use the same form.
        b_.margin_[id + "|" + std::string(1, r.HedgeFlag)] = r;
    }

    void tradeCost(const json& c) {
        CThostFtdcOptionInstrTradeCostField r{};
        std::string id = str(c, "instrument_id");
        setText(r.BrokerID, b_.brokerId_);
        setText(r.InstrumentID, id);
        r.HedgeFlag = code(c, "hedge_flag", THOST_FTDC_HF_Speculation);
        r.FixedMargin = num(c, "fixed_margin");
        r.MiniMargin = num(c, "mini_margin");
        r.Royalty = num(c, "royalty");
        r.ExchFixedMargin = num(c, "exch_fixed_margin");
        r.ExchMiniMargin = num(c, "exch_mini_margin");
        copyExchange(r, b_.instruments_, id);
        b_.tradeCost_[id + "|" + std::string(1, r.HedgeFlag)] = r;
    }

    void tradingParams() {
        // Without this section p is an empty object and every parameter still gets its default.
        json p = j_.value("broker_trading_params", json::object());
        auto& t = b_.tradingParams_;
        setText(t.BrokerID, b_.brokerId_);
        t.MarginPriceType = code(p, "margin_price_type", THOST_FTDC_MPT_PreSettlementPrice);
        t.Algorithm = code(p, "algorithm", THOST_FTDC_AG_All);
        t.AvailIncludeCloseProfit = code(p, "avail_include_close_profit", THOST_FTDC_ICP_Include);
        setText(t.CurrencyID, str(p, "currency_id", "CNY"));
        t.OptionRoyaltyPriceType =
            code(p, "option_royalty_price_type", THOST_FTDC_ORPT_PreSettlementPrice);
    }

    void contractBanks() {
        for (const auto& b : list("contract_banks")) {
            CThostFtdcContractBankField r{};
            setText(r.BrokerID, b_.brokerId_);
            setText(r.BankID, str(b, "bank_id"));
            // The same default branch as in bankAccount(), so a bank and an account that both
            // leave it out still match.
            setText(r.BankBrchID, str(b, "bank_branch_id", "0000"));
            setText(r.BankName, utf8ToGbk(str(b, "name")));
            b_.contractBanks_.push_back(r);
        }
    }

    void statusSchedule() {
        // Steps are kept in the order of the fixture and are not sorted by after_ms.
        for (const auto& step : list("instrument_status_schedule")) {
            Broker::StatusStep s;
            s.afterMs = static_cast<int>(num(step, "after_ms", 0));
            s.target = str(step, "target");
            s.status = code(step, "status", THOST_FTDC_IS_Continous);
            b_.statusSchedule_.push_back(s);
        }
    }

    void user(const json& ju) {
        User u;
        u.userId = str(ju, "user_id");
        if (u.userId.empty()) throw std::runtime_error("a user without user_id");
        u.password = str(ju, "password");
        // The fallbacks build on each other: the investor id is the user id unless given, and the
        // fund password is the login password. investor() and bankAccount() copy investorId, so it
        // has to be settled before they run.
        u.investorId = str(ju, "investor_id", u.userId);
        u.appId = str(ju, "app_id");
        u.authCode = str(ju, "auth_code");
        u.fundPassword = str(ju, "fund_password", u.password);
        u.maxOrderRef = str(ju, "max_order_ref", b_.defaultMaxOrderRef_);
        investor(u, ju.value("investor", json::object()));
        json acc = ju.value("account", json::object());
        u.preBalance = num(acc, "pre_balance", 1000000);
        u.currency = str(acc, "currency_id", "CNY");
        u.reserve = num(acc, "reserve", 0);
        u.credit = num(acc, "credit", 0);
        for (const auto& p : ju.value("positions", json::array())) position(u, p);
        for (const auto& c : ju.value("combination_details", json::array())) combination(u, c);
        settlement(u, ju.value("settlement", json::object()));
        for (const auto& b : ju.value("bank_accounts", json::array())) bankAccount(u, b);
        // std::move is only a cast, so userId is still intact when it is read for the key; the
        // contents move in the assignment after that. A repeated user_id replaces the earlier
        // user.
        b_.users_[u.userId] = std::move(u);
    }

    void investor(User& u, const json& inv) {
        auto& r = u.investor;
        setText(r.InvestorID, u.investorId);
        setText(r.BrokerID, b_.brokerId_);
        setText(r.InvestorGroupID, str(inv, "investor_group_id", "default"));
        // Only the name and address are converted to GBK; the other texts are copied as they
        // stand.
        setText(r.InvestorName, utf8ToGbk(str(inv, "name")));
        r.IdentifiedCardType = code(inv, "identified_card_type", THOST_FTDC_ICT_IDCard);
        setText(r.IdentifiedCardNo, str(inv, "identified_card_no"));
        r.IsActive = 1;
        setText(r.Telephone, str(inv, "telephone"));
        setText(r.Address, utf8ToGbk(str(inv, "address")));
        setText(r.OpenDate, str(inv, "open_date"));
        setText(r.Mobile, str(inv, "mobile"));
    }

    // One lot of a starting position; its margin counts as yesterday's and today's.
    void position(User& u, const json& p) {
        std::string id = str(p, "instrument_id");
        auto inst = b_.instruments_.find(id);
        if (inst == b_.instruments_.end())
            throw std::runtime_error("position in unknown instrument " + id);
        char dir = directionCode(str(p, "direction", "long"));
        char hedge = code(p, "hedge_flag", THOST_FTDC_HF_Speculation);
        Lot lot;
        lot.volume = static_cast<int>(num(p, "volume", 0));
        // A lot without a positive volume is dropped without an error, before it can create a book
        // or use up a trade id.
        if (lot.volume <= 0) return;
        const std::string& day = b_.tradingDay_;
        lot.today = p.value("today", false);
        lot.openDate = str(p, "open_date", lot.today ? day : previousWeekday(day));
        lot.openPrice = num(p, "open_price", inst->second.preSettle);
        // The default argument is evaluated even when the fixture gives a trade_id, so the counter
        // advances for each lot that gets this far.
        lot.tradeId = str(p, "trade_id", std::to_string(++b_.nextTradeId_));
        // The key is the instrument plus direction and hedge flag, the same form
        // reqExecOrderInsert looks up. Several lots with the same key collect in one book.
        auto& book = u.positions[{id, std::string{dir, hedge}}];
        book.lots.push_back(lot);
        if (!lot.today) book.ydStart += lot.volume;
        const auto& rec = inst->second.rec;
        double ratio = dir == THOST_FTDC_PD_Long ? rec.LongMarginRatio : rec.ShortMarginRatio;
        // Two lots at a settlement price of 3500, multiplier 10 and ratio 0.1 give 7000. A long
        // option carries no margin, since its holder has nothing left to owe beyond the premium; a
        // short one uses the same formula as a future.
        double m = inst->second.preSettle * rec.VolumeMultiple * ratio * lot.volume;
        if (inst->second.isOption()) m = dir == THOST_FTDC_PD_Short ? m : 0;
        u.preMargin += m;
        u.currMargin += m;
    }

    void combination(User& u, const json& c) {
        // Only the detail record is stored: the legs do not create lots or change the user's
        // margin, so they must also be listed under positions to be held.
        CThostFtdcInvestorPositionCombineDetailField r{};
        setText(r.TradingDay, b_.tradingDay_);
        setText(r.OpenDate, str(c, "open_date", previousWeekday(b_.tradingDay_)));
        setText(r.ExchangeID, str(c, "exchange_id"));
        setText(r.BrokerID, b_.brokerId_);
        setText(r.InvestorID, u.investorId);
        setText(r.ComTradeID, str(c, "com_trade_id"));
        setText(r.TradeID, str(c, "trade_id"));
        setText(r.InstrumentID, str(c, "instrument_id"));
        r.HedgeFlag = code(c, "hedge_flag", THOST_FTDC_HF_Speculation);
        r.Direction = code(c, "direction", THOST_FTDC_D_Buy);
        r.TotalAmt = static_cast<int>(num(c, "total_amt", 1));
        r.Margin = num(c, "margin");
        r.LegID = static_cast<int>(num(c, "leg_id"));
        r.LegMultiple = static_cast<int>(num(c, "leg_multiple", 1));
        setText(r.CombInstrumentID, str(c, "comb_instrument_id"));
        u.combDetails.push_back(r);
    }

    void settlement(User& u, const json& st) {
        // Statements without a day of their own belong to the previous weekday, as a statement
        // covers a day that has ended.
        const std::string previous = previousWeekday(b_.tradingDay_);
        for (const auto& s : st.value("statements", json::array())) {
            std::string day = str(s, "trading_day");
            u.statements.emplace_back(day.empty() ? previous : day, utf8ToGbk(str(s, "text")));
        }
        std::string confirmed = str(st, "confirmed_trading_day");
        // The words "current" and "previous" follow the trading day, so a fixture need not name
        // fixed dates. Other text is taken as the day itself, and an empty one leaves the
        // settlement unconfirmed with no confirm time set.
        if (confirmed == "current") confirmed = b_.tradingDay_;
        if (confirmed == "previous") confirmed = previous;
        u.confirmedDay = confirmed;
        if (!confirmed.empty()) u.confirmTime = "08:30:00";
    }

    void bankAccount(User& u, const json& b) {
        BankAccount a;
        auto& r = a.rec;
        setText(r.TradeDay, b_.tradingDay_);
        setText(r.BankID, str(b, "bank_id"));
        setText(r.BankBranchID, str(b, "bank_branch_id", "0000"));
        setText(r.BankAccount, str(b, "bank_account"));
        setText(r.BrokerID, b_.brokerId_);
        setText(r.BrokerBranchID, str(b, "broker_branch_id", "0000"));
        setText(r.AccountID, u.investorId);
        r.IdCardType = code(b, "id_card_type", THOST_FTDC_ICT_IDCard);
        setText(r.IdentifiedCardNo, str(b, "identified_card_no"));
        setText(r.CustomerName, utf8ToGbk(str(b, "customer_name")));
        setText(r.CurrencyID, str(b, "currency_id", "CNY"));
        r.OpenOrDestroy = code(b, "open_or_destroy", THOST_FTDC_OOD_Open);
        setText(r.RegDate, str(b, "reg_date", "20240102"));
        r.CustType = code(b, "cust_type", THOST_FTDC_CUSTT_Person);
        r.BankAccType = code(b, "bank_acc_type", THOST_FTDC_BAT_BankBook);
        // The same customer name fills both the short and the long field.
        setText(r.LongCustomerName, utf8ToGbk(str(b, "customer_name")));
        a.password = str(b, "password");
        a.balance = num(b, "balance", 0);
        u.banks.push_back(a);
    }

    Broker& b_;
    const json& j_;
};

// Returns false with a reason on failure; error may be null if the caller does not want the text.
// Parsing happens before the lock is taken, so a large or broken text does not hold up the broker.
bool Broker::load(const std::string& text, std::string* error) {
    json j;
    try {
        j = json::parse(text);
    } catch (const std::exception& e) {
        if (error) *error = std::string("fixture is not valid JSON: ") + e.what();
        return false;
    }
    // Valid JSON may still be an array or a plain value, and value() throws on those. Checking
    // here gives a clearer message.
    if (!j.is_object()) {
        if (error) *error = "fixture must be a JSON object";
        return false;
    }
    // The loader takes no lock of its own and relies on this one, which is held until load
    // returns.
    std::lock_guard<std::mutex> lock(mu_);
    try {
        FixtureLoader(*this, j).run();
    } catch (const std::exception& e) {
        if (error) *error = std::string("fixture: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace ctpsim
