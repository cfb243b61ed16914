/*
 * Produces and checks the two documents of a USB installation. WriteInstallation deletes any old
 * copies and refuses an executable whose first 52 bytes armExecutable rejects. It then writes the
 * inventory of the install directory's files, and only after that lists the whole storage root for
 * the receipt, so the receipt records the fresh inventory's digest but not its own.
 * CheckInstallation reads the receipt back and recomputes each listed file's digest. It then
 * copies every kTargets file into a scratch directory and lets the update manager stage a package
 * against that copy. Both functions use fileDigest with the same size limit.
 */
#include "update_package/installation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/json.h"
#include "platform/files.h"
#include "selfupdate/bundle.h"
#include "selfupdate/inventory.h"
#include "selfupdate/transaction.h"

namespace inkrelay::updatepackage {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr std::string_view kPayloadProtocol = "zrq-receiver-payload/v1";
constexpr size_t kMaxReceiptFiles = 1024;
constexpr size_t kMaxRelativeBytes = 256;

// Plain concatenation with one slash and no normalisation, so a trailing slash in a yields a
// double slash.
std::string Join(std::string_view a, std::string_view b) {
  return std::string(a) + "/" + std::string(b);
}

// Every regular file below dir, relative to it and sorted; a link or an odd
// file refuses the whole folder, since the device copy would not match.
Result<std::vector<std::string>> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // symlink_status does not follow links, so a link to a file or directory is seen as a link and
    // refused below, rather than walked or hashed.
    const std::filesystem::file_status st = it->symlink_status(ec);
    if (ec) break;
    // Any listing or path error stops the walk; the error is reported after the loop and the
    // partial list is dropped.
    const std::string relative = std::filesystem::relative(it->path(), dir, ec).generic_string();
    if (ec) break;
    if (std::filesystem::is_directory(st)) continue;
    if (!std::filesystem::is_regular_file(st)) {
      return Fail(Error::Text("not a plain file: " + relative));
    }
    files.push_back(relative);
  }
  if (ec) return Fail(Error::Text("list " + dir + ": " + ec.message()));
  // Sorted so the inventory and the receipt list files in the same order on every run.
  std::ranges::sort(files);
  return files;
}

// Creates missing parent directories and replaces any existing file. The result of Close is
// returned, so a failed close counts as a failed write.
Error WriteDocument(platform::FileSystem& fs, const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return Error::Text("create directory for " + path + ": " + ec.message());
  Result<int> fd = fs.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fd.error();
  platform::UniqueFd file(fs, *fd);
  if (Error err =
          fs.Write(file.get(), {reinterpret_cast<const uint8_t*>(text.data()), text.size()})) {
    return err;
  }
  return file.Close();
}

// Formats whole seconds in UTC as year-month-day, a T, hour:minute:second and a closing Z; the
// length strftime returns is what goes into the string.
std::string UtcSeconds(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  return std::string(text, strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

// Lower-cases ASCII only, to catch paths that differ just in case; bytes outside A to Z, including
// multibyte UTF-8, pass unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Error WriteInstallation(platform::FileSystem& fs, platform::Clock& clock,
                        const std::string& storageRoot, const std::string& version,
                        const std::string& deviceKey) {
  if (!selfupdate::ValidVersion(version)) return Error::Text("invalid version " + version);
  if (!selfupdate::IsLowerHex(deviceKey, 64)) {
    return Error::Text("the device key must be 64 lower-case hexadecimal digits");
  }
  const std::string installRoot = Join(storageRoot, kInstallDirectory);
  const std::string inventoryPath(selfupdate::kTargets[1]);
  const std::string receiptPath(selfupdate::kTargets[2]);

  // Left over from an earlier run, the documents would list themselves.
  for (const std::string& doc : {inventoryPath, receiptPath}) {
    std::error_code ec;
    std::filesystem::remove(Join(installRoot, doc), ec);
  }

  std::vector<uint8_t> prefix(52);
  {
    Result<std::string> head =
        selfupdate::readBounded(fs, installRoot, selfupdate::kTargets[0], selfupdate::kMaxPayloadBytes);
    if (!head) return Error::Wrap("read the executable", head.error());
    // Copies at most 52 bytes, so a short file leaves the tail of prefix zeroed; the size test on
    // the next line then refuses it anyway.
    std::copy_n(head->begin(), std::min(head->size(), prefix.size()), prefix.begin());
    if (head->size() < prefix.size() || !selfupdate::armExecutable(prefix)) {
      return Error::Text("bin/inkrelayd is not a 32-bit ARM EABI5 executable");
    }
  }

  // Listed after the old documents were removed and before the inventory is written, so the
  // inventory names neither document.
  Result<std::vector<std::string>> installed = FilesBelow(installRoot);
  if (!installed) return installed.error();
  base::OrderedJson files = base::OrderedJson::array();
  std::string executableDigest;
  for (const std::string& relative : *installed) {
    Result<std::string> d =
        selfupdate::fileDigest(fs, installRoot, relative, selfupdate::kMaxPayloadBytes);
    if (!d) return Error::Wrap("digest " + relative, d.error());
    // kTargets[0] is the executable; its digest is also recorded on its own as ReceiverSha256.
    if (relative == selfupdate::kTargets[0]) executableDigest = *d;
    // Each entry records path, SHA-256 and size; the size comes from the file system, not from the
    // digest read.
    int64_t bytes = static_cast<int64_t>(std::filesystem::file_size(Join(installRoot, relative)));
    files.push_back({{"Path", relative}, {"Sha256", *d}, {"Bytes", bytes}});
  }
  // Keys in ascending order, as an update writes the inventory again.
  base::OrderedJson inventory = {
      {"Files", files},
      {"PayloadVersion", version},
      {"Protocol", kPayloadProtocol},
      {"ReceiverPath", std::string(kCopyToRootFolder) + "/" + std::string(kInstallDirectory) + "/" +
                           std::string(selfupdate::kTargets[0])},
      {"ReceiverSha256", executableDigest},
      {"ReceiverVersion", version},
  };
  if (Error err = WriteDocument(fs, Join(installRoot, inventoryPath), base::CompactJSON(inventory))) {
    return err;
  }

  Result<std::vector<std::string>> all = FilesBelow(storageRoot);
  if (!all) return all.error();
  // Paths here are relative to the storage root, so the receipt is matched under the install
  // directory's prefix and left out of its own list.
  const std::string receiptRelative = std::string(kInstallDirectory) + "/" + receiptPath;
  base::OrderedJson owned = base::OrderedJson::array();
  std::set<std::string> seen;
  for (const std::string& relative : *all) {
    if (relative == receiptRelative) continue;
    // Lengths are in bytes, so a name of 100 three-byte UTF-8 characters already exceeds the
    // 256-byte limit.
    if (relative.size() > kMaxRelativeBytes) return Error::Text("path too long: " + relative);
    // A path whose lower-cased form was already seen is refused. With README and readme both
    // present, sorted order reaches readme second, so readme is the one named.
    if (!seen.insert(Lower(relative)).second) {
      return Error::Text("two files differ only in letter case: " + relative);
    }
    Result<std::string> d =
        selfupdate::fileDigest(fs, storageRoot, relative, selfupdate::kMaxPayloadBytes);
    if (!d) return Error::Wrap("digest " + relative, d.error());
    owned.push_back({{"Relative", relative}, {"Hash", *d}});
  }
  // The count is checked only after every file has been digested; 1025 owned files fail here.
  if (owned.size() > kMaxReceiptFiles) return Error::Text("more than 1024 files to install");
  base::OrderedJson receipt = {
      {"Schema", 1},
      {"Product", selfupdate::kUpdateProduct},
      {"DeviceKey", deviceKey},
      {"UpdatedUtc", UtcSeconds(clock.Now())},
      {"Files", owned},
  };
  return WriteDocument(fs, Join(installRoot, receiptPath), base::CompactJSON(receipt));
}

Result<std::vector<std::string>> CheckInstallation(platform::FileSystem& fs,
                                                   platform::Random& random,
                                                   platform::Clock& clock,
                                                   const std::string& storageRoot,
                                                   const std::vector<uint8_t>& publicKey,
                                                   const std::string& packagePath) {
  std::vector<std::string> checked;
  const std::string installRoot = Join(storageRoot, kInstallDirectory);

  // Every file the receipt names, as it stands in the release folder.
  Result<std::string> receiptText =
      selfupdate::readBounded(fs, installRoot, selfupdate::kTargets[2], selfupdate::kDocumentReadLimit);
  if (!receiptText) return Fail(Error::Wrap("read the receipt", receiptText.error()));
  Result<base::OrderedJson> receipt = base::ParseStrictJSON(*receiptText);
  // Entries are checked in order, and the first missing file or differing digest ends the check.
  // Paths are relative to the storage root, not to the install directory.
  if (!receipt || !receipt->is_object() || !(*receipt)["Files"].is_array()) {
    return Fail(Error::Text("the receipt has no file list"));
  }
  for (const base::OrderedJson& entry : (*receipt)["Files"]) {
    if (!entry.is_object() || !entry["Relative"].is_string() || !entry["Hash"].is_string()) {
      return Fail(Error::Text("a receipt entry is not a path and a hash"));
    }
    const std::string relative = entry["Relative"];
    Result<std::string> d =
        selfupdate::fileDigest(fs, storageRoot, relative, selfupdate::kMaxPayloadBytes);
    if (!d) return Fail(Error::Wrap("receipt entry " + relative, d.error()));
    // Compared as text, which matches because WriteInstallation recorded the output of the same
    // fileDigest call.
    if (*d != entry["Hash"].get<std::string>()) {
      return Fail(Error::Text("receipt entry " + relative + ": the file has another digest"));
    }
  }
  checked.push_back(fmt::format("receipt: {} files, each with its recorded digest",
                                (*receipt)["Files"].size()));

  // The update manager stages the package against a copy of the three files it
  // owns; staging checks the inventory and the receipt against the installed
  // executable the way an update on the device will.
  char scratchTemplate[] = "/tmp/inkrelay-installation-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so the buffer holds the created directory's name
  // afterwards.
  if (::mkdtemp(scratchTemplate) == nullptr) return Fail(Error::Text("create a scratch directory"));
  const std::string scratch = scratchTemplate;
  // Removes the scratch directory on every return below, whether successful or not; errors from
  // the removal are ignored.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{scratch};
  // Copies each target to the same relative path under scratch, creating parents first. copy_file
  // is skipped if that failed, and either error ends the check.
  for (std::string_view target : selfupdate::kTargets) {
    std::error_code ec;
    const std::filesystem::path to = Join(scratch, target);
    std::filesystem::create_directories(to.parent_path(), ec);
    if (!ec) std::filesystem::copy_file(Join(installRoot, target), to, ec);
    if (ec) return Fail(Error::Text("copy " + std::string(target) + ": " + ec.message()));
  }
  Result<int> fd = fs.Open(packagePath, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  platform::UniqueFd package(fs, *fd);
  selfupdate::FileReader reader(fs, package.get());
  // The policy's key map holds only publicKey, under its own KeyID.
  selfupdate::Policy policy{{{selfupdate::KeyID(publicKey), publicKey}}, 0,
                            std::string(selfupdate::kUpdateBootstrap)};
  // The manager is rooted at the scratch copy rather than at storageRoot.
  selfupdate::Manager manager(scratch, policy, fs, random, clock);
  Result<selfupdate::Summary> staged = manager.Stage(reader);
  if (!staged) return Fail(Error::Wrap("the update manager refused the installation", staged.error()));
  checked.push_back(fmt::format(
      "update manager: staged the package (version {}, {} bytes) over this installation of "
      "version {}",
      staged->Version, staged->Bytes, staged->PreviousVersion));
  return checked;
}

}  // namespace inkrelay::updatepackage
