/*
 * Turns one helper run's provisioning status into compact JSON text and back, and keeps that
 * status in StatusFileWriter, which rewrites the whole file under its lock at each change. The
 * constructor writes the empty status first, each package status replaces that package's entry,
 * and finish sets ready and elapsed last. A failed write is only logged, so provisioning
 * continues.
 */
#include "tool_packages/status_file.h"

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace norvu_lib::resources {

namespace fs = std::filesystem;

std::string status_json(const Status& status) {
  Json items = Json::object();
  for (const auto& [name, state] : status.items) items[name] = state;
  Json out = Json::object();
  out["items"] = std::move(items);
  out["ready"] = status.ready;
  out["elapsed"] = status.elapsed;
  // Indent -1 gives the one-line form; ensure_ascii false keeps display names as UTF-8 bytes, and
  // replace substitutes invalid UTF-8 instead of throwing.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Status> parse_status(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto items = object_field(*doc, "items");
  auto ready = bool_field(*doc, "ready");
  auto elapsed = u64_field(*doc, "elapsed");
  if (!items || !ready || !elapsed) return std::nullopt;
  Status status;
  for (const auto& [name, state] : (*items)->items()) {
    auto text_of_state = as_string(state);
    // One non-text state rejects the whole status, not just that item.
    if (!text_of_state) return std::nullopt;
    status.items.emplace(name, std::move(*text_of_state));
  }
  status.ready = *ready;
  status.elapsed = *elapsed;
  return status;
}

void write_status_file(const fs::path& path, const Status& status) {
  // The helper's run goes on: the launcher only shows this progress, and the next change writes
  // the whole file again.
  if (auto written = write_replacing(path, status_json(status), 0644); !written) {
    log::warn(log::kResources, "the status file {} cannot be written: {}", path.string(),
              written.error());
  }
}

StatusFileWriter::StatusFileWriter(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(mu_);
  write_status_file(path_, status_);
}

void StatusFileWriter::record_package_status(const std::string& display_name,
                                             const std::string& status) {
  std::lock_guard lock(mu_);
  // A later status for the same name overwrites the earlier one, so each package has one entry.
  status_.items[display_name] = status;
  write_status_file(path_, status_);
}

void StatusFileWriter::finish(uint64_t elapsed) {
  std::lock_guard lock(mu_);
  status_.ready = true;
  status_.elapsed = elapsed;
  write_status_file(path_, status_);
}

}  // namespace norvu_lib::resources
