#pragma once
// Tool packages for tests: the release kit's key pairs (made at test time), the packages of
// the program's table as small zips that create their markers, each signed, and a loopback
// package server that serves them under /releases/resources with the update server's failure
// switches (status, cut body, stall, hold until several requests arrived) and its request log.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/release_kit.h"
#include "support/update_server.h"
#include "support/zip_fixture.h"
#include "tool_packages/packages.h"

namespace norvu_test {

// What a package's zip holds: its marker (relative to the folder it is unpacked into), a file
// "<display name>.txt" naming the zip, and for Git the bin and usr/bin folders its PATH entries
// name.
std::vector<zip_fixture::ZipRow> package_rows(const norvu_lib::resources::ToolPackage& package);

class PackageServer {
 public:
  PackageServer() = default;

  // "http://127.0.0.1:<port>/releases/resources"
  std::string resources_url() const { return http_.url("/releases/resources"); }
  // "/releases/resources/<file>"
  static std::string path_of(std::string_view file);

  // Answers GET /releases/resources/<file>.
  void serve(std::string_view file, UpdateReply reply);
  void serve_bytes(std::string_view file, std::string bytes);
  // Requests of one file, in arrival order.
  std::size_t requests_of(std::string_view file) const;

  UpdateServer& http() { return http_; }

 private:
  UpdateServer http_;
};

// Keys, the six packages of the table (zips and signatures with key "a", in a scratch folder) and
// a server.
class PackageFixture {
 public:
  PackageFixture();

  const ReleaseKit& kit() const { return kit_; }
  PackageServer& server() { return server_; }
  std::string zip_bytes(const norvu_lib::resources::ToolPackage& package) const;
  std::string signature(const norvu_lib::resources::ToolPackage& package) const;
  // The .minisig text of `bytes` signed as a file named `name`: the tool's own trusted comment
  // then names it ("file:<name>"), unless another comment is given.
  std::string sign_as(const std::string& name, std::string_view bytes, const std::string& key = "a",
                      const std::string& trusted_comment = "");
  // Makes a zip of these rows, signs it as the file `name` and returns (zip bytes, .minisig text).
  std::pair<std::string, std::string> signed_zip(const std::string& name,
                                                 const std::vector<zip_fixture::ZipRow>& rows);
  // The same for several zips at once (one zip writer for all), in the order given.
  std::vector<std::pair<std::string, std::string>> signed_zips(
      const std::vector<std::pair<std::string, std::vector<zip_fixture::ZipRow>>>& zips);

  // Serves every package and its signature; with hold > 0 each zip is answered only once that
  // many requests have arrived.
  void serve_all(std::size_t hold = 0);

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  ScratchDir dir_{"norvu-packages"};
  ReleaseKit kit_;
  PackageServer server_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> packages_;
  int made_ = 0;
};

}  // namespace norvu_test
