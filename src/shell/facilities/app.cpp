#include "shell/facilities/app.hpp"

#include "shell/core_commands.hpp"

namespace shell::facilities {

Facility app_facility() {
  return Facility{"app", {}, [](std::string_view command, const Invoke&, const Resolver& r, const App& app) {
                    const Context& c = app.context();
                    if (command == "name") r.resolve(c.product_name);
                    else if (command == "version") r.resolve(c.version);
                    else if (command == "identifier") r.resolve(c.identifier);
                    else if (command == "toolkit_version") r.resolve(std::string(kToolkitVersion));
                    else return false;
                    return true;
                  }};
}

}  // namespace shell::facilities
