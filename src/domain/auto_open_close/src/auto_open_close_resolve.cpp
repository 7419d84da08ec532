#include <algorithm>
#include <cstdint>

#include "auto_open_close/auto_open_close_executor.h"
#include "infra/stable_hash.h"

namespace auto_open_close {

namespace {

using close_freeze::CloseBucket;
using close_freeze::PositionAvailability;
using close_freeze::VolumeByBucket;

void appendClose(ResolveResult& result, ResolvedOffset offset, CloseBucket bucket, int volume) {
    if (volume > 0) result.items.push_back(ClosePlanItem{offset, bucket, volume});
}

std::int64_t bucketOf(const VolumeByBucket& volumes, CloseBucket bucket) {
    switch (bucket) {
        case CloseBucket::TODAY: return volumes.today;
        case CloseBucket::YESTERDAY: return volumes.yesterday;
        default: return volumes.general;
    }
}

std::int64_t sumOf(const VolumeByBucket& volumes) {
    return std::int64_t{volumes.general} + volumes.today + volumes.yesterday;
}

// Wide arithmetic: broker figures are 32-bit and a sum of them must not wrap.
int freeVolume(std::int64_t capacity, std::int64_t frozen, std::int64_t reserved) {
    return static_cast<int>(std::clamp<std::int64_t>(capacity - frozen - reserved, 0, INT32_MAX));
}

int freeInBucket(const PositionAvailability& a, CloseBucket bucket) {
    const std::int64_t capacity = close_freeze::closableCapacity(a, bucket);
    const std::int64_t reserved = a.reserved ? bucketOf(*a.reserved, bucket) : 0;
    return freeVolume(capacity, bucketOf(a.frozen, bucket), reserved);
}

// On an exchange that does not split, every bucket's frozen and reserved volume lowers the one leg.
int freeInGeneral(const PositionAvailability& a) {
    return freeVolume(close_freeze::closableCapacity(a, CloseBucket::GENERAL), sumOf(a.frozen),
                      a.reserved ? sumOf(*a.reserved) : 0);
}

}  // namespace

ResolveResult resolve(const ResolveInput& input) {
    ResolveResult result;
    if (input.volume < 1) {
        result.error = kErrInvalidVolume;
        return result;
    }
    const PositionAvailability& a = input.availability;
    if (a.readiness != close_freeze::AvailabilityReadiness::READY) {
        result.error = kErrCloseAvailabilityUnavailable;
        return result;
    }
    result.ok = true;
    if (input.split_today_yesterday) {
        const bool todayFirst = input.close_order == 0;
        const CloseBucket firstBucket = todayFirst ? CloseBucket::TODAY : CloseBucket::YESTERDAY;
        const CloseBucket secondBucket = todayFirst ? CloseBucket::YESTERDAY : CloseBucket::TODAY;
        const ResolvedOffset firstOffset = todayFirst ? ResolvedOffset::CLOSE_TODAY : ResolvedOffset::CLOSE_YESTERDAY;
        const ResolvedOffset secondOffset = todayFirst ? ResolvedOffset::CLOSE_YESTERDAY : ResolvedOffset::CLOSE_TODAY;
        // A day's close is also a close of the whole position: what a plain close has reserved
        // (the exchange takes it from yesterday's lots) leaves that much less for both days, as
        // the ledger counts it.
        const int whole = freeVolume(close_freeze::closableCapacity(a, CloseBucket::GENERAL),
                                     std::int64_t{a.frozen.today} + a.frozen.yesterday,
                                     a.reserved ? sumOf(*a.reserved) : 0);
        const int first = std::min({freeInBucket(a, firstBucket), input.volume, whole});
        const int second = std::min({freeInBucket(a, secondBucket), input.volume - first, whole - first});
        appendClose(result, firstOffset, firstBucket, first);
        appendClose(result, secondOffset, secondBucket, second);
    } else {
        appendClose(result, ResolvedOffset::CLOSE, CloseBucket::GENERAL, std::min(freeInGeneral(a), input.volume));
    }
    int closing = 0;
    for (const ClosePlanItem& item : result.items) closing += item.volume;
    result.open_volume = input.volume - closing;
    return result;
}

std::string AutoOpenCloseExecutor::childId(const std::string& parentId, const std::string& name,
                                           unsigned long index) {
    const std::string key = parentId + ":" + name + ":" + std::to_string(index);
    const std::uint64_t a = infra::fnv1a64(key);
    const std::uint64_t b = infra::fnv1a64(":child", a);
    // Shaped as a version-4 UUID so it passes the client order id check.
    return infra::toHex(a >> 32, 8) + "-" + infra::toHex((a >> 16) & 0xFFFFU, 4) + "-" +
           infra::toHex((a & 0xFFFU) | 0x4000U, 4) + "-" + infra::toHex(((b >> 48) & 0x3FFFU) | 0x8000U, 4) + "-" +
           infra::toHex(b & 0xFFFFFFFFFFFFULL, 12);
}

}  // namespace auto_open_close
