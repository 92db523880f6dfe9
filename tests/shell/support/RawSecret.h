#pragma once
// Direct keyring access for tests, bypassing Keychain (which trims what it reads).
#include <optional>
#include <string>

namespace rawsecret {
std::optional<std::string> read(const std::string& service, const std::string& account);
bool write(const std::string& service, const std::string& account, const std::string& value);
void remove(const std::string& service, const std::string& account);
}  // namespace rawsecret
