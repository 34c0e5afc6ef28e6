/*
 * Builds the test copies of the program's tool packages and serves them over loopback HTTP. The
 * fixture turns every entry of kToolPackages into a zip in its scratch folder, signs each one
 * through the release kit, and keeps the bytes and signatures in memory keyed by zip name.
 * serve_all then hands them to the server under each package's download name. Extra zips and
 * signatures made later go into new numbered folders, so a name can be reused without overwriting
 * earlier files.
 */
#include "support/package_server.h"

#include <fstream>

namespace norvu_test {

namespace fs = std::filesystem;
using norvu_lib::resources::kToolPackages;
using norvu_lib::resources::ToolPackage;

std::vector<zip_fixture::ZipRow> package_rows(const ToolPackage& package) {
  // Removes the extract folder and one separator from the front of the marker path: extract_dir
  // "tool" with marker_path "tool/bin/x" gives "bin/x". The marker path must therefore start with
  // the extract folder plus one more character.
  const std::string marker(
      std::string_view(package.marker_path).substr(package.extract_dir.size() + 1));
  std::vector<zip_fixture::ZipRow> rows;
  // A site-packages marker is a folder, so it goes in as a directory entry ending in "/". Any
  // other marker is an executable script that echoes its own path.
  if (package.marker_path.ends_with("site-packages")) {
    rows.push_back(zip_fixture::dir_entry(marker + "/"));
  } else {
    rows.push_back(
        zip_fixture::file_entry(marker, "#!/bin/sh\necho " + marker + "\n", zip_fixture::kExec));
  }
  rows.push_back(zip_fixture::file_entry(std::string(package.display_name) + ".txt",
                                         std::string(package.zip_name), zip_fixture::kFile));
  // Only the Git package also gets the bin/bash and usr/bin/env executables.
  if (package.extract_dir == "PortableGit") {
    rows.push_back(zip_fixture::file_entry("bin/bash", "#!/bin/sh\n", zip_fixture::kExec));
    rows.push_back(zip_fixture::file_entry("usr/bin/env", "#!/bin/sh\n", zip_fixture::kExec));
  }
  return rows;
}

// For example, "x.zip" gives "/releases/resources/x.zip".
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
  // Counts the requests the server logged for that exact path.
  return http_.requests_for(path_of(file)).size();
}

PackageFixture::PackageFixture() {
  // Collects every spec first so that a single make_zips call writes all the zips.
  std::vector<zip_fixture::ZipSpec> specs;
  for (const auto& p : kToolPackages) {
    specs.push_back({dir_.path() / p.zip_name, package_rows(p)});
  }
  zip_fixture::make_zips(specs);
  for (const auto& p : kToolPackages) {
    const fs::path zip = dir_.path() / p.zip_name;
    // Only the packages of kToolPackages are stored, so zip_bytes and signature must not be asked
    // for any other package.
    packages_[std::string(p.zip_name)] = {read_file(zip), kit_.signature_text(zip)};
  }
}

std::string PackageFixture::zip_bytes(const ToolPackage& package) const {
  return packages_.find(package.zip_name)->second.first;
}

std::string PackageFixture::signature(const ToolPackage& package) const {
  return packages_.find(package.zip_name)->second.second;
}

std::string PackageFixture::sign_as(const std::string& name, std::string_view bytes,
                                    const std::string& key, const std::string& trusted_comment) {
  // A fresh numbered folder for each call lets the same name be signed many times. The file keeps
  // the given name because the default trusted comment names it.
  const fs::path file = dir_.path() / "extra" / std::to_string(++made_) / name;
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return kit_.signature_text(file, key, false, trusted_comment);
}

std::pair<std::string, std::string> PackageFixture::signed_zip(
    const std::string& name, const std::vector<zip_fixture::ZipRow>& rows) {
  return signed_zips({{name, rows}}).front();
}

std::vector<std::pair<std::string, std::string>> PackageFixture::signed_zips(
    const std::vector<std::pair<std::string, std::vector<zip_fixture::ZipRow>>>& zips) {
  std::vector<zip_fixture::ZipSpec> specs;
  // The paths are numbered in the order given, and the results below follow that order.
  for (const auto& [name, rows] : zips) {
    const fs::path zip = dir_.path() / "extra" / std::to_string(++made_) / name;
    fs::create_directories(zip.parent_path());
    specs.push_back({zip, rows});
  }
  zip_fixture::make_zips(specs);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& spec : specs) {
    out.emplace_back(read_file(spec.file), kit_.signature_text(spec.file));
  }
  return out;
}

void PackageFixture::serve_all(std::size_t hold) {
  for (const auto& p : kToolPackages) {
    UpdateReply zip;
    zip.body = zip_bytes(p);
    zip.hold_until_requests = hold;
    // Each zip is served under its download name with the hold. Its signature is served at the
    // same name plus ".minisig", without any hold.
    server_.serve(p.download_name, zip);
    server_.serve_bytes(std::string(p.download_name) + ".minisig", signature(p));
  }
}

}  // namespace norvu_test
