#include "lan_storage/environment.hpp"

#include <asio/ip/address_v4.hpp>

#include "lan_storage/http_request.hpp"

namespace app_lib::lan_storage {

namespace {

class Reader {
 public:
  Reader(const EnvironmentLookup& lookup, std::vector<std::string>* problems) : lookup_(lookup), problems_(problems) {}

  void port(const char* name, std::uint16_t& out) {
    const char* value = lookup_(name);
    if (value == nullptr) return;
    const auto number = parse_decimal_u64(value);
    if (!number || *number > 65535) return complain(name, value, "not a port from 0 to 65535");
    out = static_cast<std::uint16_t>(*number);
  }

  void ipv4(const char* name, std::string& out) {
    const char* value = lookup_(name);
    if (value == nullptr) return;
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(value, ec);
    if (ec) return complain(name, value, "not an IPv4 address");
    out = address.to_string();
  }

 private:
  void complain(const char* name, const char* value, const char* why) {
    if (problems_) problems_->push_back(std::string("ignoring ") + name + "=\"" + value + "\": " + why);
  }

  const EnvironmentLookup& lookup_;
  std::vector<std::string>* problems_;
};

}  // namespace

LanLockerOptions locker_options_from_environment(const EnvironmentLookup& lookup, std::vector<std::string>* problems) {
  LanLockerOptions options;
  Reader read(lookup, problems);
  read.port("VORNA_LAN_SERVER_PORT", options.server.default_port);
  read.port("VORNA_LAN_BEACON_PORT", options.discovery.listen_port);
  read.port("VORNA_LAN_BEACON_TARGET_PORT", options.discovery.target_port);
  read.ipv4("VORNA_LAN_BROADCAST_ADDRESS", options.discovery.broadcast_address);
  return options;
}

}  // namespace app_lib::lan_storage
