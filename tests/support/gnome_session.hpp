#pragma once
// The GNOME proxy settings of a session of the test's own: a private session bus whose dconf service (started
// by the bus on the first write) keeps its database in private folders, so that the user's own settings are
// never read or written. Programs started with environment() use these settings and this bus.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/reporting_child.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class GnomeSession {
 public:
  GnomeSession();
  // False when gsettings, dbus-daemon or the proxy schema is missing; why() says which.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, GSETTINGS_BACKEND and DBUS_SESSION_BUS_ADDRESS of this session.
  std::vector<std::string> variables() const;
  // Ours without those and without `drop` (names), with them and `extra` (later entries win).
  std::vector<std::string> environment(const std::vector<std::string>& extra = {},
                                       const std::vector<std::string>& drop = {}) const;
  // What gsettings prints for the key ("<failed>" when it cannot), and a write.
  std::string get(const std::string& schema, const std::string& key) const;
  bool set(const std::string& schema, const std::string& key, const std::string& value) const;
  // The dconf service's process, -1 when it is not on the bus.
  pid_t settings_service() const;
  // The bus goes away, as at a logout or a crash of the bus; a new one comes for the same settings.
  void end_bus() { bus_.reset(); }
  bool start_bus();

 private:
  TempDir dir_;
  std::unique_ptr<ReportingChild> bus_;
  std::string address_;
  bool ready_ = false;
  std::string why_;
};

}  // namespace testsupport
