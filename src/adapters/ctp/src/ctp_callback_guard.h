#pragma once

// No exception may leave a broker callback: the broker's library calls us from its own thread
// and does not catch, so one escaping exception would end the process. Every On* override of
// the handlers is a function-try-block whose handler calls logCallbackException, and every
// adapter slot body runs inside guardedSlot; both log the failure and return, so the session
// stays up and the next callback is delivered.

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "infra/logger.h"

namespace ctp_callback_guard {

// Logs the exception being handled at ERROR with the callback's name. Call it only from inside
// a catch handler; it never throws.
inline void logCallbackException(const std::string& prefix, const char* callback) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            LOG_ERROR(prefix + "Exception in " + callback + ": " + e.what());
        } catch (...) {
            LOG_ERROR(prefix + "Exception in " + callback + ": unknown exception");
        }
    } catch (...) {
        // Logging itself failed (out of memory): nothing more can be done here.
    }
}

// The slot body wrapped so that whatever it (or the receiver it calls) throws is logged under
// `name` and swallowed.
template <typename... Args>
std::function<void(Args...)> guardedSlot(std::string prefix, const char* name,
                                         std::function<void(Args...)> body) {
    if (!body) return body;
    return [prefix = std::move(prefix), name, body = std::move(body)](Args... args) {
        try {
            body(std::forward<Args>(args)...);
        } catch (...) {
            logCallbackException(prefix, name);
        }
    };
}

// Calls one receiver; what it throws is logged and swallowed, so the work after the call (the
// next receiver, dropping a finished order's callback) still happens.
template <typename Receiver, typename Update>
void callReceiver(const std::string& prefix, const char* name, const Receiver& receiver,
                  const Update& update) noexcept {
    try {
        receiver(update);
    } catch (...) {
        logCallbackException(prefix, name);
    }
}

}  // namespace ctp_callback_guard
