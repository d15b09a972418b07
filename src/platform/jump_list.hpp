#pragma once
// The taskbar jump list, one call per step of building it, so that which failure skips what is decided by
// the caller (app_lib::commands) and tested against testsupport::FakeJumpList. On Linux there is no jump list
// to hand the tasks to: LinuxJumpList keeps the committed list as state.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A step's error is the system's text; callers mostly ignore it.
using Step = std::expected<void, std::string>;

struct JumpTask {
  std::string path;
  std::string arguments;
  std::optional<std::string> title;
  bool operator==(const JumpTask&) const = default;
};

class JumpListApi {
 public:
  virtual ~JumpListApi();
  // COM for this thread. True means an uninitialise is owed; a failed initialise must not be undone.
  virtual bool com_initialize() = 0;
  virtual void com_uninitialize() = 0;

  virtual Step create_list() = 0;
  virtual Step begin_list() = 0;  // the removed destinations it reports are dropped at once
  virtual Step create_collection() = 0;
  virtual Step create_link() = 0;
  virtual Step set_link_path(const std::string& path) = 0;
  virtual Step set_link_arguments(const std::string& arguments) = 0;
  virtual Step open_link_properties() = 0;
  virtual Step make_title_value(const std::string& title) = 0;
  virtual Step set_title_property() = 0;  // the value made by make_title_value
  virtual Step commit_link_properties() = 0;
  virtual void clear_title_value() = 0;
  virtual void release_link_properties() = 0;
  virtual Step add_link_to_collection() = 0;
  virtual Step open_collection_array() = 0;
  virtual Step add_user_tasks() = 0;  // the collection's array
  virtual void release_collection_array() = 0;
  virtual void release_link() = 0;
  virtual void release_collection() = 0;
  virtual Step commit_list() = 0;
  virtual void release_list() = 0;
};

// Builds the list in memory the way the shell objects would and publishes it on commit.
class LinuxJumpList final : public JumpListApi {
 public:
  bool com_initialize() override { return true; }
  void com_uninitialize() override {}
  Step create_list() override;
  Step begin_list() override;
  Step create_collection() override;
  Step create_link() override;
  Step set_link_path(const std::string& path) override;
  Step set_link_arguments(const std::string& arguments) override;
  Step open_link_properties() override;
  Step make_title_value(const std::string& title) override;
  Step set_title_property() override;
  Step commit_link_properties() override;
  void clear_title_value() override;
  void release_link_properties() override;
  Step add_link_to_collection() override;
  Step open_collection_array() override;
  Step add_user_tasks() override;
  void release_collection_array() override;
  void release_link() override;
  void release_collection() override;
  Step commit_list() override;
  void release_list() override;

  // The tasks of the last committed list; nullopt before the first commit.
  std::optional<std::vector<JumpTask>> committed() const;

 private:
  struct PendingList {
    bool begun = false;
    std::vector<JumpTask> tasks;
  };
  mutable std::mutex mutex_;
  std::optional<PendingList> list_;
  std::optional<std::vector<JumpTask>> collection_;
  std::optional<JumpTask> link_;
  bool properties_open_ = false;
  std::optional<std::string> title_value_;
  std::optional<std::string> staged_title_;
  std::optional<std::vector<JumpTask>> array_;
  std::optional<std::vector<JumpTask>> committed_;
};

// The process-wide jump list of this platform.
LinuxJumpList& system_jump_list();

}  // namespace platform
