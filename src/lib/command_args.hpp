#pragma once
// Reads a call's arguments by key into the wire types of the command table. Every failure is the full
// argument-error text the front end receives.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.hpp"

namespace app_lib {

template <class T>
using Decoded = std::expected<T, std::string>;

class CommandArgs {
 public:
  CommandArgs(const shell::Invoke& call);  // copies the body: task commands decode after the call returned
  // Reads the call's own body, which must outlive it: for sync commands, which decode before the call returns
  // (a body can be tens of MiB).
  static CommandArgs borrowing(const shell::Invoke& call);

  Decoded<std::string> string(std::string_view key) const;
  Decoded<std::optional<std::string>> optional_string(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  Decoded<std::uint16_t> u16(std::string_view key) const;
  Decoded<std::optional<std::uint16_t>> optional_u16(std::string_view key) const;
  Decoded<std::uint32_t> u32(std::string_view key) const;
  Decoded<std::uint64_t> u64(std::string_view key) const;
  Decoded<std::vector<std::string>> string_list(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  // The value under key; nullptr when absent (or the body is not an object); an error for a bytes body.
  Decoded<const shell::Json*> find(std::string_view key) const;
  std::string fail(std::string_view key, const std::string& message) const;
  template <class T>
  Decoded<T> unsigned_value(std::string_view key, const char* type_name, std::uint64_t max) const;

  CommandArgs() = default;
  const shell::Json& body() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }

  std::string command_;
  shell::Json owned_;
  const shell::Json* borrowed_ = nullptr;
  bool bytes_ = false;
};

// The JSON reader's wording for a value of the wrong kind: "invalid type: string \"7\", expected u32".
std::string unexpected_value(const shell::Json& value, std::string_view expected);

}  // namespace app_lib
