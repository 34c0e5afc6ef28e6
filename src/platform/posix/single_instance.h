#pragma once
// One running copy per user. The first copy holds an flock'ed lock file and listens on a Unix
// socket beside it, both in a private per-user folder; a later launch connects, hands over its
// arguments and working folder, and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace norvu_lib::platform::posix {

struct SecondLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Role {
    Primary,     // this process is the first copy and listens for later launches
    Secondary,   // another copy runs and has taken this launch's arguments
    Unanswered,  // another copy holds the lock but did not take the hand-over (see detail())
  };

  // The folder for the lock and the socket: $XDG_RUNTIME_DIR/norvu-instance when the runtime
  // folder is ours and private, else <state folder>/<identifier>/run ($XDG_STATE_HOME, else
  // ~/.local/state), which acquire makes private. Never a folder under a shared one such as /tmp:
  // another user who makes that name first would switch the lock off. None without a home.
  static std::optional<std::filesystem::path> default_dir(const Environment& env, Paths& paths,
                                                          std::string_view identifier);

  // dir is created 0700 when missing.
  explicit SingleInstance(std::filesystem::path dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Decides who is first. As a later launch, hands args and cwd to the first copy and answers
  // Secondary once the first copy confirmed it, Unanswered when it did not in time. An error when
  // the folder, the lock or the socket cannot be made.
  Result<Role> acquire(const std::vector<std::string>& args, const std::string& cwd);

  // As the first copy: accepts later launches on a thread of the service and calls on_launch there
  // with each hand-over from a process of the same user. Call once, after acquire gave Primary; an
  // error means later launches go unheard (they end as Unanswered).
  Status listen(std::function<void(SecondLaunch)> on_launch);

  // Why the hand-over failed, after Unanswered.
  const std::string& detail() const;

  std::filesystem::path socket_path() const;
  std::filesystem::path lock_path() const;

  // Largest hand-over accepted, in bytes of JSON.
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvu_lib::platform::posix
