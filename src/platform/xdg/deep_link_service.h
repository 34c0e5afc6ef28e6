#pragma once
// The URL scheme service on Linux: the launch link, links handed over by a later launch, and the
// per-user registration of this program as the handler of its scheme (a .desktop file with an
// x-scheme-handler MIME type, made the default through xdg-mime when it is installed and the
// user's mimeapps.list does not name it already).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/os.h"
#include "platform/services.h"

namespace norvu_lib::platform::posix {

class DeepLinkService final : public DeepLinks {
 public:
  // The link a command line (program path first) carries, if any: the program's rule.
  using LinkRule = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;

  // exe: the program that the handler file starts; args: this launch's command line, program path
  // first; scheme: the URL scheme owned by the program.
  // name: the handler entry's Name (the product name).
  DeepLinkService(const OsServices& os, std::filesystem::path exe, std::vector<std::string> args,
                  std::string scheme, std::string name, LinkRule link_of);

  std::optional<std::vector<std::string>> launch_urls() override;
  Status register_schemes() override;
  void on_new_url(std::function<void(const Json& payload)> listener) override;
  void handle_args(const std::vector<std::string>& args) override;

  // The Exec line's value as the handler file holds it: exe quoted as a Desktop Entry argument,
  // then %u, escaped. An error when the path holds a character no Exec value can carry.
  static Result<std::string> exec_line(const std::filesystem::path& exe);
  // Where the handler file goes: $XDG_DATA_HOME/applications/<file name>.
  std::optional<std::filesystem::path> handler_file() const;
  static constexpr std::string_view kHandlerFileName = "norvu-url-handler.desktop";
  // Whether a mimeapps.list text makes `desktop_file` the default for `mime`: the first entry of
  // the type's line in [Default Applications], the line xdg-mime reads and writes.
  static bool names_default(std::string_view mimeapps, std::string_view mime,
                            std::string_view desktop_file);

 private:
  // The same before the value escaping.
  static Result<std::string> exec_value(const std::filesystem::path& exe);

  OsServices os_;
  std::filesystem::path exe_;
  std::string scheme_;
  std::string name_;
  LinkRule link_of_;
  std::mutex mu_;
  std::optional<std::string> current_;
  std::function<void(const Json&)> listener_;
};

}  // namespace norvu_lib::platform::posix
