/*
 * Implements the Linux side of the step-by-step jump list API by keeping each stage of the build
 * as optional state behind one mutex: a pending list, a collection, a link, a property store with
 * a staged title, and an array snapshot. A step that needs an earlier stage returns an error
 * naming that stage instead of acting. A typical build goes like this: create and begin the list,
 * fill a link and commit its title, add it to the collection, snapshot the collection as the
 * array, add the array's tasks to the list, then commit, which publishes them as committed_.
 */
#include "platform/jump_list.hpp"

namespace platform {

JumpListApi::~JumpListApi() = default;

namespace {
// Builds each step's error, e.g. missing("shell link") gives "no shell link".
std::unexpected<std::string> missing(const char* what) { return std::unexpected(std::string("no ") + what); }
}  // namespace

Step LinuxJumpList::create_list() {
  std::lock_guard lock(mutex_);
  // Replaces any earlier pending list, dropping its tasks and begun flag.
  list_ = PendingList{};
  return {};
}

Step LinuxJumpList::begin_list() {
  std::lock_guard lock(mutex_);
  if (!list_) return missing("destination list");
  list_->begun = true;
  // The task list starts over, so tasks from an earlier round are not committed again.
  list_->tasks.clear();
  return {};
}

Step LinuxJumpList::create_collection() {
  std::lock_guard lock(mutex_);
  // On an existing collection, emplace empties it.
  collection_.emplace();
  return {};
}

Step LinuxJumpList::create_link() {
  std::lock_guard lock(mutex_);
  link_.emplace();
  return {};
}

Step LinuxJumpList::set_link_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!link_) return missing("shell link");
  link_->path = path;
  return {};
}

Step LinuxJumpList::set_link_arguments(const std::string& arguments) {
  std::lock_guard lock(mutex_);
  if (!link_) return missing("shell link");
  link_->arguments = arguments;
  return {};
}

Step LinuxJumpList::open_link_properties() {
  std::lock_guard lock(mutex_);
  if (!link_) return missing("shell link");
  properties_open_ = true;
  // A title staged under an earlier open is dropped, so commit applies only titles set since this
  // open.
  staged_title_.reset();
  return {};
}

Step LinuxJumpList::make_title_value(const std::string& title) {
  std::lock_guard lock(mutex_);
  title_value_ = title;
  return {};
}

Step LinuxJumpList::set_title_property() {
  std::lock_guard lock(mutex_);
  if (!properties_open_) return missing("property store");
  if (!title_value_) return missing("title value");
  staged_title_ = title_value_;
  return {};
}

Step LinuxJumpList::commit_link_properties() {
  std::lock_guard lock(mutex_);
  if (!properties_open_ || !link_) return missing("property store");
  // Without a staged title the link keeps its previous title.
  if (staged_title_) link_->title = staged_title_;
  return {};
}

void LinuxJumpList::clear_title_value() {
  std::lock_guard lock(mutex_);
  title_value_.reset();
}

void LinuxJumpList::release_link_properties() {
  std::lock_guard lock(mutex_);
  properties_open_ = false;
  staged_title_.reset();
}

Step LinuxJumpList::add_link_to_collection() {
  std::lock_guard lock(mutex_);
  if (!collection_) return missing("object collection");
  if (!link_) return missing("shell link");
  // Pushes a copy, so later edits to link_ leave added tasks unchanged.
  collection_->push_back(*link_);
  return {};
}

Step LinuxJumpList::open_collection_array() {
  std::lock_guard lock(mutex_);
  if (!collection_) return missing("object collection");
  // Snapshot: links added after this are not in the array.
  array_ = *collection_;
  return {};
}

Step LinuxJumpList::add_user_tasks() {
  std::lock_guard lock(mutex_);
  if (!list_ || !list_->begun) return missing("begun list");
  if (!array_) return missing("object array");
  // Appends, so calling it twice adds the array's tasks twice.
  list_->tasks.insert(list_->tasks.end(), array_->begin(), array_->end());
  return {};
}

void LinuxJumpList::release_collection_array() {
  std::lock_guard lock(mutex_);
  array_.reset();
}

void LinuxJumpList::release_link() {
  std::lock_guard lock(mutex_);
  link_.reset();
}

void LinuxJumpList::release_collection() {
  std::lock_guard lock(mutex_);
  collection_.reset();
}

Step LinuxJumpList::commit_list() {
  std::lock_guard lock(mutex_);
  if (!list_ || !list_->begun) return missing("begun list");
  committed_ = list_->tasks;
  // Until begin_list runs again, add_user_tasks and commit_list fail.
  list_->begun = false;
  return {};
}

void LinuxJumpList::release_list() {
  std::lock_guard lock(mutex_);
  list_.reset();
}

std::optional<std::vector<JumpTask>> LinuxJumpList::committed() const {
  std::lock_guard lock(mutex_);
  return committed_;
}

LinuxJumpList& system_jump_list() {
  static LinuxJumpList list;
  return list;
}

}  // namespace platform
