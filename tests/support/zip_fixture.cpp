#include "support/zip_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "common/json.h"
#include "support/desktop_tools.h"
#include "support/files.h"

namespace norvu_test::zip_fixture {

namespace fs = std::filesystem;
using norvu_lib::Json;

namespace {

// Python's zipfile writes any name, mode and system a crafted archive needs. Lowering its zip64
// limits makes a small archive carry the zip64 records (sizes in the extra field, the zip64 end
// of central directory) that otherwise only archives beyond 4 GiB or 65535 entries have. Written
// to a stream it cannot seek, it puts each entry's sizes and CRC in a data descriptor after the
// data, as archivers that write to a pipe do.
// A claimed size is patched into the local header (offset 22) and the central directory record
// (offset 24) once the archive is written.
constexpr const char* kZipWriter = R"(
import io, json, struct, sys, zipfile
class Stream(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
limits = (zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT)
for spec in json.load(open(sys.argv[1])):
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = (8, 1) if spec["zip64"] else limits
    raw = open(spec["file"], "wb")
    with zipfile.ZipFile(Stream(raw) if spec["stream"] else raw, "w", allowZip64=True) as z:
        for e in spec["entries"]:
            name = bytes.fromhex(e["name"]).decode("utf-8", "surrogateescape")
            zi = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
            zi.create_system = e["system"]
            zi.compress_type = zipfile.ZIP_DEFLATED if e["deflate"] else zipfile.ZIP_STORED
            if e["mode"] is not None:
                is_dir = (e["mode"] & 0o170000) == 0o040000
                zi.external_attr = (e["mode"] << 16) | (0x10 if is_dir else 0)
            if e["zeros"]:
                with z.open(zi, "w") as w:
                    w.write(bytes.fromhex(e["data"]))
                    left, piece = e["zeros"], bytes(1 << 20)
                    while left:
                        w.write(piece[:min(left, len(piece))])
                        left -= min(left, len(piece))
            else:
                z.writestr(zi, bytes.fromhex(e["data"]))
    raw.close()
    claims = [(i, e["declared"]) for i, e in enumerate(spec["entries"]) if e["declared"] is not None]
    if claims:
        with zipfile.ZipFile(spec["file"]) as z:
            infos, record = z.infolist(), z.start_dir
        with open(spec["file"], "r+b") as f:
            records = []
            for _ in infos:
                f.seek(record)
                head = f.read(46)
                records.append(record)
                record += 46 + sum(struct.unpack("<HHH", head[28:34]))
            for i, size in claims:
                f.seek(infos[i].header_offset + 22)
                f.write(struct.pack("<I", size))
                f.seek(records[i] + 24)
                f.write(struct.pack("<I", size))
)";

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

void make_zips(const std::vector<ZipSpec>& zips) {
  Json specs = Json::array();
  for (const auto& z : zips) {
    Json entries = Json::array();
    for (const auto& r : z.rows) {
      entries.push_back({{"name", hex(r.name)},
                         {"data", hex(r.data)},
                         {"mode", r.mode ? Json(*r.mode) : Json()},
                         {"deflate", r.deflate},
                         {"system", r.system},
                         {"zeros", r.zeros},
                         {"declared", r.declared_size ? Json(*r.declared_size) : Json()}});
    }
    specs.push_back({{"file", z.file.string()},
                     {"zip64", z.zip64},
                     {"stream", z.stream},
                     {"entries", entries}});
  }
  ScratchDir work{"norvu-zip-writer"};
  const fs::path script = work.path() / "write.py";
  const fs::path spec_file = work.path() / "spec.json";
  std::ofstream(script) << kZipWriter;
  std::ofstream(spec_file) << specs.dump();
  // The system interpreter starts in a fraction of the time a version-manager shim takes.
  const char* python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // Deflating a gibibyte of zeros takes seconds of CPU, many more while other tests load the
  // machine; the bound only ends a writer that hangs.
  auto ran = norvu_test::run_tool({python, script.string(), spec_file.string()}, 5min);
  for (const auto& z : zips) {
    if (!ran || !fs::exists(z.file))
      throw std::runtime_error("python3 could not write " + z.file.string());
  }
}

fs::path make_zip(const fs::path& zip, const std::vector<ZipRow>& rows) {
  make_zips({{zip, rows}});
  return zip;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else if (it->is_regular_file()) {
      out[rel] = "file " + norvu_test::read_file(it->path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

std::vector<std::string> special_bits(const fs::path& root) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX))) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

}  // namespace norvu_test::zip_fixture
