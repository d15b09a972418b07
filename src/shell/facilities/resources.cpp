/*
 * Keeps the per-application table of objects that pages make. reserve() checks the shared
 * ResourceBudget against the limits and hands out a Ticket, whose constructor adds one object and
 * its image bytes and whose destructor takes them back. add() then files the object under a fresh
 * id with its owning window. find, kind_of and close treat an id from another window the same as
 * an absent one, and the "resources" facility's "close" frees an id and, for a tray icon, also
 * takes the icon off the desktop.
 */
#include "shell/facilities/resources.hpp"

#include "shell/facilities/args.hpp"

namespace shell::facilities {

std::string_view kind_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Image: return "image";
    case ResourceKind::Menu: return "menu";
    case ResourceKind::Submenu: return "submenu";
    case ResourceKind::MenuItem: return "normal item";
    case ResourceKind::CheckMenuItem: return "check item";
    case ResourceKind::IconMenuItem: return "icon item";
    case ResourceKind::PredefinedMenuItem: return "predefined item";
    case ResourceKind::Tray: return "tray icon";
  }
  // Reached only for a value outside the enumerators, since every named kind returns above.
  return "resource";
}

bool is_menu_entry(ResourceKind kind) {
  return kind == ResourceKind::Submenu || kind == ResourceKind::MenuItem || kind == ResourceKind::CheckMenuItem ||
         kind == ResourceKind::IconMenuItem || kind == ResourceKind::PredefinedMenuItem;
}

bool is_menu(ResourceKind kind) { return kind == ResourceKind::Menu || kind == ResourceKind::Submenu; }

std::string unknown_resource(std::uint64_t rid) { return "unknown resource id " + std::to_string(rid); }

Ticket::Ticket(std::shared_ptr<ResourceBudget> budget, std::uint64_t image_bytes)
    : budget_(std::move(budget)), image_bytes_(image_bytes) {
  // The budget is shared, so a Ticket that outlives its table still counts down into the same
  // counters.
  budget_->objects += 1;
  budget_->image_bytes += image_bytes_;
}

Ticket::~Ticket() {
  budget_->objects -= 1;
  budget_->image_bytes -= image_bytes_;
}

ResourceTable::ResourceTable(ResourceLimits limits) : limits_(limits) {}

Result<std::unique_ptr<Ticket>> ResourceTable::reserve(std::uint64_t image_bytes) {
  // Counts live tickets, not ids: with the default 10,000, a 10,001st reserve fails even when some
  // of those objects' ids were closed but the objects are still held by a menu or tray.
  if (budget_->objects >= limits_.objects)
    return error("too many objects: a page may hold at most " + std::to_string(limits_.objects) +
                 " images, menus, menu items and tray icons; close some with plugin:resources|close");
  // Compared against the room left instead of adding image_bytes to the live total; e.g. with 64
  // MiB allowed and 60 MiB live, a 5 MiB image fails because 5 > 4.
  if (image_bytes > limits_.image_bytes - budget_->image_bytes)
    return error("too much image data: the images of all pages may hold at most " +
                 std::to_string(limits_.image_bytes) + " bytes of pixels");
  return std::make_unique<Ticket>(budget_, image_bytes);
}

std::uint64_t ResourceTable::add(const std::string& owner, ResourceKind kind, std::shared_ptr<void> object) {
  // Ids start at 1 and only count up, so a closed id is never handed out again by this table.
  const std::uint64_t rid = next_rid_++;
  entries_.emplace(rid, Entry{owner, kind, std::move(object)});
  return rid;
}

Result<std::shared_ptr<void>> ResourceTable::find(const std::string& owner, std::uint64_t rid,
                                                  std::initializer_list<ResourceKind> kinds,
                                                  std::string_view wanted) const {
  auto it = entries_.find(rid);
  // An id of another window's page reads as unknown, so a page cannot tell someone else's id from
  // one never made.
  if (it == entries_.end() || it->second.owner != owner) return error(unknown_resource(rid));
  for (ResourceKind k : kinds)
    if (k == it->second.kind) return it->second.object;
  const std::string_view name = kind_name(it->second.kind);
  // Among the kind names only "image" and "icon item" start with a vowel, so checking for 'i'
  // picks the article; e.g. rid 7 holding an image, asked for as a menu, gives "resource 7 is an
  // image, not a menu or submenu".
  const bool vowel = name.front() == 'i';  // "image", "icon item"
  return error("resource " + std::to_string(rid) + " is " + (vowel ? "an " : "a ") + std::string(name) + ", not " +
               std::string(wanted));
}

std::optional<ResourceKind> ResourceTable::kind_of(const std::string& owner, std::uint64_t rid) const {
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner) return std::nullopt;
  return it->second.kind;
}

Result<std::shared_ptr<void>> ResourceTable::close(const std::string& owner, std::uint64_t rid) {
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner) return error(unknown_resource(rid));
  // The object is moved out before the erase so the caller gets it; whatever else still holds it
  // keeps it alive, and its ticket gives back its share only when the last reference goes.
  auto object = std::move(it->second.object);
  entries_.erase(it);
  return object;
}

Facility resources_facility(std::shared_ptr<ObjectsState> state) {
  return Facility{
      "resources", {}, [state](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
        if (command != "close") return false;
        auto rid = required_id(call, command, "rid");
        if (!rid) {
          r.reject(rid.error());
          return true;
        }
        // Read before close because close erases the entry, after which the id no longer resolves.
        auto kind = state->table.kind_of(call.window_label, *rid);
        auto closed = state->table.close(call.window_label, *rid);
        if (!closed) {
          r.reject(closed.error());
          return true;
        }
        // A tray icon has no use once its page let it go: it leaves the desktop with its id.
        if (kind == ResourceKind::Tray) {
          // Entries of kind Tray are added with a TrayObject, so the cast matches what add
          // received.
          auto tray = std::static_pointer_cast<TrayObject>(*closed);
          // Both the facility's map by tray id and the desktop icon go, freeing the tray id for a
          // later "new".
          state->trays.erase(tray->id);
          app.remove_tray(tray->id);
        }
        r.resolve(nullptr);
        return true;
      }};
}

}  // namespace shell::facilities
