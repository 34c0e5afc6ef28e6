/*
 * Builds a test's home under a scratch folder: the constructor makes the folders, points the
 * environment's home and XDG variables at them, then builds a fresh XdgPaths over that environment
 * and puts it into a copy of the real services. The destructor restores the environment exactly as
 * it was when the home was made. clear_environment() leaves only this home's variables and an
 * empty PATH folder.
 */
#include "support/temp_home.h"

#include "platform/posix/os_services.h"
#include "support/fake_os.h"

namespace norvu_test {

namespace fs = std::filesystem;
namespace platform = norvu_lib::platform;

namespace {

void set_home_variables(const TemporaryHome& h, platform::Environment& env) {
  env.set("HOME", h.home().string());
  env.set("XDG_CONFIG_HOME", h.config().string());
  env.set("XDG_DATA_HOME", h.data().string());
  env.set("XDG_STATE_HOME", h.state().string());
  env.set("XDG_CACHE_HOME", (h.home() / ".cache").string());
  env.set("XDG_RUNTIME_DIR", h.runtime().string());
  env.set("TMPDIR", h.tmp().string());
}

}  // namespace

TemporaryHome::TemporaryHome(std::string_view prefix)
    : dir_(prefix),
      saved_env_(norvu_test::real_os().env->snapshot()),
      services_(norvu_test::real_os()) {
  fs::create_directories(home());
  fs::create_directories(tmp());
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
  set_home_variables(*this, env());
  // Made after the variables are set, so anything it reads from env() when it is built sees this
  // home.
  paths_ = std::make_unique<platform::posix::XdgPaths>(env());
  services_.paths = paths_.get();
}

TemporaryHome::~TemporaryHome() {
  auto& e = env();
  // Every current variable is removed first, so variables a test added are dropped and not just
  // left beside the restored ones.
  for (const auto& [k, v] : e.snapshot()) e.unset(k);
  for (const auto& [k, v] : saved_env_) e.set(k, v);
}

void TemporaryHome::clear_environment() {
  // PATH goes too, then only the home variables are put back.
  for (const auto& [k, v] : env().snapshot()) env().unset(k);
  set_home_variables(*this, env());
  fs::create_directories(home() / "bin");
  env().set("PATH", (home() / "bin").string());
}

}  // namespace norvu_test
