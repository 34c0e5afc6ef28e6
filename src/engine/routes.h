#pragma once
// The two elevated routes of an engine start: the scheduled task and the elevation prompt. This
// platform has neither, so the default answers "not available" and the engine starts as a plain
// child; the elevated helper plugs real routes (or test fakes) in through the supervisor.

#include <memory>
#include <string>

#include "platform/process.h"

namespace norvu_lib::sidecar {

struct RouteAnswer {
  enum class Kind { Started, NotAvailable, Declined, Failed };
  Kind kind = Kind::NotAvailable;
  std::string error;                        // Failed
  std::unique_ptr<platform::Child> helper;  // Started through the prompt: the helper process
};

// Each route starts the engine with the launch secret it is given, so the engine, the pages and the
// assistant bridge share one secret whichever road the engine took.
class ElevationRoutes {
 public:
  virtual ~ElevationRoutes() = default;
  virtual RouteAnswer via_task(const std::string& workspace, bool download,
                               const std::string& launch_secret) = 0;
  virtual RouteAnswer via_prompt(const std::string& workspace, bool download,
                                 const std::string& launch_secret) = 0;
};

// Neither route exists here.
class NoElevation final : public ElevationRoutes {
 public:
  RouteAnswer via_task(const std::string&, bool, const std::string&) override { return {}; }
  RouteAnswer via_prompt(const std::string&, bool, const std::string&) override { return {}; }
};

}  // namespace norvu_lib::sidecar
