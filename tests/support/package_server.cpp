#include "support/package_server.h"

#include <stdexcept>

#include "support/desktop_tools.h"
#include "support/minisign_texts.h"

namespace norvu_test {

namespace fs = std::filesystem;
using norvu_lib::resources::kToolPackages;
using norvu_lib::resources::ToolPackage;

PackageKey make_package_key(const fs::path& dir) {
  fs::create_directories(dir);
  PackageKey key{dir / "packages.key", dir / "packages.pub", ""};
  if (!run_tool({"minisign", "-G", "-W", "-f", "-p", key.pub.string(), "-s", key.secret.string()},
                30s)) {
    throw std::runtime_error("minisign could not make a key pair (scripts/setup.sh installs it)");
  }
  key.public_key_base64 = minisign_texts::encode_base64(read_file(key.pub));
  return key;
}

std::string sign_file(const PackageKey& key, const fs::path& file) {
  const fs::path sig = file.string() + ".minisig";
  if (!run_tool(
          {"minisign", "-S", "-s", key.secret.string(), "-m", file.string(), "-x", sig.string()},
          30s)) {
    throw std::runtime_error("minisign could not sign " + file.string());
  }
  return read_file(sig);
}

std::vector<zip_fixture::ZipRow> package_rows(const ToolPackage& package) {
  const std::string marker(
      std::string_view(package.marker_path).substr(package.extract_dir.size() + 1));
  std::vector<zip_fixture::ZipRow> rows;
  if (package.marker_path.ends_with("site-packages")) {
    rows.push_back(zip_fixture::dir_entry(marker + "/"));
  } else {
    rows.push_back(
        zip_fixture::file_entry(marker, "#!/bin/sh\necho " + marker + "\n", zip_fixture::kExec));
  }
  rows.push_back(zip_fixture::file_entry(std::string(package.display_name) + ".txt",
                                         std::string(package.zip_name), zip_fixture::kFile));
  if (package.extract_dir == "PortableGit") {
    rows.push_back(zip_fixture::file_entry("bin/bash", "#!/bin/sh\n", zip_fixture::kExec));
    rows.push_back(zip_fixture::file_entry("usr/bin/env", "#!/bin/sh\n", zip_fixture::kExec));
  }
  return rows;
}

std::string PackageServer::path_of(std::string_view file) {
  return "/releases/resources/" + std::string(file);
}

void PackageServer::serve(std::string_view file, UpdateReply reply) {
  http_.route(path_of(file), std::move(reply));
}

void PackageServer::serve_bytes(std::string_view file, std::string bytes) {
  UpdateReply reply;
  reply.body = std::move(bytes);
  serve(file, std::move(reply));
}

std::size_t PackageServer::requests_of(std::string_view file) const {
  return http_.requests_for(path_of(file)).size();
}

PackageFixture::PackageFixture() : key_(make_package_key(dir_.path() / "key")) {
  std::vector<zip_fixture::ZipSpec> specs;
  for (const auto& p : kToolPackages) {
    specs.push_back({dir_.path() / p.zip_name, package_rows(p)});
  }
  zip_fixture::make_zips(specs);
  for (const auto& p : kToolPackages) {
    const fs::path zip = dir_.path() / p.zip_name;
    packages_[std::string(p.zip_name)] = {read_file(zip), sign_file(key_, zip)};
  }
}

std::string PackageFixture::zip_bytes(const ToolPackage& package) const {
  return packages_.find(package.zip_name)->second.first;
}

std::string PackageFixture::signature(const ToolPackage& package) const {
  return packages_.find(package.zip_name)->second.second;
}

std::pair<std::string, std::string> PackageFixture::signed_zip(
    const std::string& name, const std::vector<zip_fixture::ZipRow>& rows) {
  const fs::path zip = dir_.path() / "extra" / name;
  fs::create_directories(zip.parent_path());
  zip_fixture::make_zip(zip, rows);
  return {read_file(zip), sign_file(key_, zip)};
}

void PackageFixture::serve_all(std::size_t hold) {
  for (const auto& p : kToolPackages) {
    UpdateReply zip;
    zip.body = zip_bytes(p);
    zip.hold_until_requests = hold;
    server_.serve(p.download_name, zip);
    server_.serve_bytes(std::string(p.download_name) + ".minisig", signature(p));
  }
}

}  // namespace norvu_test
