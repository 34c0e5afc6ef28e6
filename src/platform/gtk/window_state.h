#pragma once
// Size and maximized state per window label, kept in one JSON file. The file is replaced through a
// temporary sibling and a rename, so a crash mid-write leaves the previous state readable.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvu_lib::platform::gtk {

class WindowStateStore {
 public:
  struct Entry {
    int width = 0;  // inner, logical pixels
    int height = 0;
    bool maximized = false;
  };

  // Reads the file once; an unreadable or malformed file counts as empty and is left in place.
  explicit WindowStateStore(std::filesystem::path file = {});

  std::optional<Entry> get(std::string_view label) const;
  // Updates the entry and writes the whole file. No file configured: nothing happens.
  Status put(const std::string& label, const Entry& entry);

 private:
  std::filesystem::path file_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace norvu_lib::platform::gtk
