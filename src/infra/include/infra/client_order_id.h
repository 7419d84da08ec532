#pragma once

#include <string>

// A new version-4 UUID in lower-case hex with hyphens (36 characters).
// One getrandom call per id; throws std::system_error when it fails and
// std::runtime_error on a short read.
std::string generateClientOrderId();

// True for 36-character UUID-shaped hex text or 32 bare hex digits, either case.
bool isValidClientOrderId(const std::string& id);
