#pragma once

// What the investor rows record for the threshold rule file's header, per account.
//
// Lock: the service's accountMutex guards `thresholdAccountMetadata` (it also guards the login
// account the rows are compared with); nothing else is taken under it.

#include <map>
#include <string>

namespace gateway_detail {

struct ThresholdAccountMetadata {
    std::string user_id;
    std::string broker_id;
    std::string investor_name;

    bool operator==(const ThresholdAccountMetadata& o) const {
        return user_id == o.user_id && broker_id == o.broker_id && investor_name == o.investor_name;
    }
};

struct ReferenceDataState {
    std::map<std::string, ThresholdAccountMetadata> thresholdAccountMetadata;  // by account id
};

}  // namespace gateway_detail
