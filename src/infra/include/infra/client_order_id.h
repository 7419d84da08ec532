#pragma once

#include <string>

// A new version-4 UUID in lower-case hex with hyphens (36 characters).
// Throws what the random device throws when /dev/urandom cannot be used.
std::string generateClientOrderId();

// True for 36-character UUID-shaped hex text or 32 bare hex digits, either case.
bool isValidClientOrderId(const std::string& id);
