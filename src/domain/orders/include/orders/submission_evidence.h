#pragma once

// Shared words of the submission and intent registries: what is known of a broker call, where a
// registry keeps its records and how durable an answer is.

#include <cstdint>

namespace close_freeze {

enum class SubmitEvidence : std::int32_t {
    NOT_ATTEMPTED = 0,
    CALLING = 1,
    RETURNED_ACCEPTED = 2,
    RETURNED_NOT_ACCEPTED = 3,
    UNKNOWN = 4,
};

enum class SubmissionPersistenceMode : std::int32_t { DURABLE = 0, IN_MEMORY = 1 };

// Its text is what the order acknowledgement reports as submission persistence.
enum class SubmissionDurability : std::int32_t { DURABLE = 0, VOLATILE = 1, UNKNOWN = 2 };

const char* toString(SubmitEvidence evidence);
const char* toString(SubmissionDurability durability);

}  // namespace close_freeze
