#pragma once

#include <exception>
#include <string>

#include "infra/logger.h"

namespace gateway_detail {

// Last line of defence at the top of every thread the service starts: the work loops catch
// their own task, handler and tick failures; anything that still escapes ends this thread's
// work with an ERROR line instead of taking the process down.
template <typename Body>
void runThreadBody(const char* threadName, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string(threadName) + " ended by exception: " + e.what());
    } catch (...) {
        LOG_ERROR(std::string(threadName) + " ended by unknown exception");
    }
}

}  // namespace gateway_detail
