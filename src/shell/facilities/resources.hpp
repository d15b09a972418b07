#pragma once
// The objects pages make (images, menus and their items, tray icons), one table per application. Ids come
// from one counter and are never reused within a run; an id is typed (asking for a menu with an image's id is
// an error) and belongs to the window whose page made it: another window's page, like one that guessed, gets
// "unknown resource id". What a page may hold is bounded (ResourceLimits): over a bound the call fails and
// nothing is made. Main thread only, as every facility handler and menu or tray event runs there.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace runtime {
class Runtime;
}

namespace shell::facilities {

enum class ResourceKind { Image, Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem, Tray };

// "image", "menu", "submenu", "normal item", "check item", "icon item", "predefined item", "tray icon".
std::string_view kind_name(ResourceKind kind);
bool is_menu_entry(ResourceKind kind);  // anything a menu can hold: the item kinds and submenus
bool is_menu(ResourceKind kind);        // menus and submenus

struct ResourceLimits {
  std::size_t objects = 10'000;  // live objects of all kinds, closed ones still in use counted
  // Images are icons: one of a million pixels still answers "rgba" as a JSON array of 4 Mi numbers.
  std::uint32_t image_side = 4096;              // width or height
  std::uint64_t image_pixels = 1024ull * 1024;  // width x height of one image
  std::uint64_t image_bytes = 64ull << 20;      // RGBA bytes of all live images together
  std::size_t encoded_image_bytes = 16u << 20;  // from_bytes / from_path input
  // Decoding runs on the blocking pool; its work is bounded as well as its input. Each scan of a progressive
  // JPEG is decoded over the whole image, so a file of many small scans costs far more than its bytes.
  std::size_t jpeg_scans = 100;
  std::chrono::milliseconds decode_time{5'000};  // one decode, looked at between chunks of input
  std::size_t decodes_at_once = 2;               // the rest wait their turn, in order
  std::size_t waiting_decodes = 256;
  std::uint64_t waiting_decode_bytes = 64ull << 20;  // the encoded bytes of the from_bytes calls that wait
  // Every showing of a menu carries its icons along (and a tray's menu as PNG), once per item.
  std::uint32_t menu_icon_side = 64;
  std::size_t menu_items = 1'000;       // entries of one menu or submenu
  std::size_t menu_tree_items = 4'000;  // entries of a menu and all its submenus
  std::size_t menu_depth = 8;           // submenus inside each other
  std::size_t trays = 16;               // tray icons of all pages
  std::size_t text_bytes = 4'096;       // a text, tooltip, title, id or path
};

// Counts what is alive; an object gives its share back when the last reference to it goes.
struct ResourceBudget {
  std::size_t objects = 0;
  std::uint64_t image_bytes = 0;
};

class Ticket {
 public:
  Ticket(std::shared_ptr<ResourceBudget> budget, std::uint64_t image_bytes);
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  std::shared_ptr<ResourceBudget> budget_;
  std::uint64_t image_bytes_;
};

struct ImageObject {
  Image image;
  std::unique_ptr<Ticket> ticket;
};

// A menu, a submenu or one item. An entry sits in at most one menu at a time (`parent`), so menus form trees
// whose depth and size the table can check when something is added.
struct MenuNode {
  ResourceKind kind = ResourceKind::MenuItem;
  std::uint64_t rid = 0;
  std::string owner;  // the window whose page made it
  std::string id;     // the page's own id for it, reported in its events
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::shared_ptr<ImageObject> icon;
  std::string predefined;  // the predefined item's name
  std::vector<std::shared_ptr<MenuNode>> children;
  MenuNode* parent = nullptr;
  std::unique_ptr<Ticket> ticket;

  // Entries that outlive their menu (their ids still open) are in no menu any more.
  ~MenuNode() {
    for (auto& c : children)
      if (c && c->parent == this) c->parent = nullptr;
  }
};

struct TrayObject {
  std::uint64_t rid = 0;
  std::string owner;
  std::string id;  // the tray icon's id in the application
  std::shared_ptr<MenuNode> menu;
  std::shared_ptr<ImageObject> icon;
  std::optional<std::string> tooltip, title, temp_dir_path;
  bool visible = true;
  bool menu_on_left_click = true;
  std::unique_ptr<Ticket> ticket;
};

class ResourceTable {
 public:
  explicit ResourceTable(ResourceLimits limits = {});
  const ResourceLimits& limits() const { return limits_; }

  // A ticket for one more object (and its image bytes), or the bound it would cross.
  Result<std::unique_ptr<Ticket>> reserve(std::uint64_t image_bytes = 0);

  // Enters an object and hands out its id.
  std::uint64_t add(const std::string& owner, ResourceKind kind, std::shared_ptr<void> object);

  // The object under `rid` for a call from `owner`, when it is of one of `kinds`.
  Result<std::shared_ptr<void>> find(const std::string& owner, std::uint64_t rid,
                                     std::initializer_list<ResourceKind> kinds, std::string_view wanted) const;
  template <class T>
  Result<std::shared_ptr<T>> get(const std::string& owner, std::uint64_t rid, std::initializer_list<ResourceKind> kinds,
                                 std::string_view wanted) const {
    auto found = find(owner, rid, kinds, wanted);
    if (!found) return std::unexpected(found.error());
    return std::static_pointer_cast<T>(*found);
  }
  std::optional<ResourceKind> kind_of(const std::string& owner, std::uint64_t rid) const;

  // Frees the id; an object still in use elsewhere (an item in a menu, a menu on a tray) lives on there.
  Result<std::shared_ptr<void>> close(const std::string& owner, std::uint64_t rid);

  std::size_t live_objects() const { return budget_->objects; }
  std::uint64_t live_image_bytes() const { return budget_->image_bytes; }
  std::size_t ids() const { return entries_.size(); }

 private:
  struct Entry {
    std::string owner;
    ResourceKind kind;
    std::shared_ptr<void> object;
  };
  ResourceLimits limits_;
  std::shared_ptr<ResourceBudget> budget_ = std::make_shared<ResourceBudget>();
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// What the image, menu, tray and resources facilities share: the table and the trays and menus in use.
struct ObjectsState : std::enable_shared_from_this<ObjectsState> {
  explicit ObjectsState(ResourceLimits limits = {}) : table(limits) {}
  ResourceTable table;
  std::map<std::string, std::shared_ptr<TrayObject>, std::less<>> trays;       // by tray id
  std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> window_menus;  // by window label
  std::shared_ptr<MenuNode> app_menu;
  runtime::Runtime* decoder = nullptr;  // whose blocking pool decodes images; null: runtime::shared()
};

std::string unknown_resource(std::uint64_t rid);

Facility resources_facility(std::shared_ptr<ObjectsState> state);

}  // namespace shell::facilities
