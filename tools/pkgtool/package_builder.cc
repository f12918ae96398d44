/*
 * Lays out, writes and signs firmware packages. BuildPackage checks its input, lets PlanTable
 * place the components, and then fills a temporary file in a fixed order: component bytes,
 * transforms, CRC and head texts, signature. Each step reads what the earlier ones stored, so the
 * order cannot be changed. The output path gets its new content only by the rename at the end.
 * SignPackageFile shares the signing step but works on an existing package in place.
 */
#include "package_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "frame/status.h"
#include "keys.h"
#include "package/integrity.h"
#include "platform/file_io.h"

namespace pkgtool {
namespace {

// Also the size CopyComponent expects of the buffer it is given.
constexpr std::size_t kCopyChunk = package::kScanPieceSize;

// "out/app.bin" gives "app.bin"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Errno() {
  return std::strerror(errno);
}

// A short write counts as a failure, so callers need no loop of their own.
bool PwriteAll(int fd, const void* data, std::size_t length, uint64_t offset) {
  return platform::WriteFullyAt(fd, data, length, offset) == static_cast<ssize_t>(length);
}

// Removes the temporary output unless the build committed it.
class TemporaryOutput {
 public:
  // The file lies beside the final output, which keeps the later rename within one file system.
  // mkstemp needs the six X characters at the end of the name.
  explicit TemporaryOutput(const std::string& output_path) : path_(output_path + ".XXXXXX") {}
  ~TemporaryOutput() {
    // An invalid descriptor means mkstemp made no file and path_ is still only the pattern, so
    // there is nothing to remove.
    if (!committed_ && fd_) ::unlink(path_.c_str());
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  bool Create() {
    fd_.Reset(::mkstemp(path_.data()));
    return fd_.valid();
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool Commit(const std::string& output_path) {
    // mkstemp creates the file for its owner only, so the mode is widened to let others read the
    // package. Closing before the rename lets a late write error stop the package from being moved
    // into place.
    if (::fchmod(fd_.get(), 0644) != 0 || ::close(fd_.Release()) != 0) return false;
    if (::rename(path_.c_str(), output_path.c_str()) != 0) {
      ::unlink(path_.c_str());
      committed_ = true;  // nothing left to remove
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  std::string path_;
  platform::UniqueFd fd_;
  bool committed_ = false;
};

struct OpenComponent {
  platform::UniqueFd fd;
  uint64_t size = 0;
};

// Copies exactly `size` bytes, the length already fixed in the table; bytes added to the file
// since then are left out. `buffer` must hold kCopyChunk bytes.
bool CopyComponent(int from, uint64_t size, int to, uint64_t offset, unsigned char* buffer, const std::string& name,
                   const std::string& output_path, std::string* error) {
  uint64_t done = 0;
  while (done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kCopyChunk, size - done));
    ssize_t n = platform::ReadFullyAt(from, buffer, want, done);
    if (n < 0) {
      *error = "cannot read component file " + name + ": " + Errno();
      return false;
    }
    // The file ended before its planned size. Without this test `done` would stop growing and the
    // loop would never end.
    if (n == 0) {
      *error = "component file " + name + " became shorter while the package was built";
      return false;
    }
    if (!PwriteAll(to, buffer, static_cast<std::size_t>(n), offset + done)) {
      *error = "cannot write " + output_path + ": " + Errno();
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// Works only on numbers and names and opens no file. sizes[i] must belong to spec.components[i].
// The table is handed over only on success.
bool PlanTable(const BuildSpec& spec, const std::vector<uint64_t>& sizes, std::vector<package::FileStruct>* table,
               std::string* error) {
  ProfileRoles roles;
  if (!RolesOfProfile(spec.profile_id, &roles)) {
    *error = "unknown device profile " + std::to_string(spec.profile_id);
    return false;
  }
  // With no components this stays -1, so highest + 1 is 0 and the profile alone decides the table
  // size.
  int highest = -1;
  for (std::size_t i = 0; i < spec.components.size(); ++i) {
    const int index = spec.components[i].index;
    if (index < 0 || static_cast<uint32_t>(index) >= kMaxTableEntries) {
      *error = "entry index " + std::to_string(index) + " is outside the table (0 to " +
               std::to_string(kMaxTableEntries - 1) + " fit before byte 4096)";
      return false;
    }
    // Two components with one index would be written into the same table entry, so the second is
    // refused with both paths named.
    for (std::size_t j = 0; j < i; ++j) {
      if (spec.components[j].index == index) {
        *error = "entry " + std::to_string(index) + " is given twice (" + spec.components[j].path + ", " +
                 spec.components[i].path + ")";
        return false;
      }
    }
    highest = std::max(highest, index);
  }
  // The larger of what the profile needs and what the highest index needs: a minimum of 7 with a
  // component at index 8 gives 9 entries.
  const uint32_t required = static_cast<uint32_t>(std::max(roles.MinimumCount(), highest + 1));
  const uint32_t count = spec.count != 0 ? spec.count : required;
  // Needed although the indexes were checked above, since a count given in the spec or the
  // profile's minimum can also be too large.
  if (count > kMaxTableEntries) {
    *error = std::to_string(count) + " table entries do not fit before byte 4096 (at most " +
             std::to_string(kMaxTableEntries) + ")";
    return false;
  }
  if (count < required) {
    *error = "a table of " + std::to_string(count) + " entries does not hold entry " + std::to_string(required - 1) +
             ", which profile " + std::to_string(spec.profile_id) + " or a component needs";
    return false;
  }

  std::vector<package::FileStruct> entries(count);
  // The entries go into the package as raw memory, so any padding and the unused tail of each name
  // must be zero, too.
  std::memset(entries.data(), 0, entries.size() * sizeof(package::FileStruct));
  // Positions are sorted instead of the components themselves, so that each one still finds its
  // size under the same number. The data then follows table order, whatever order the spec has.
  std::vector<std::size_t> order(spec.components.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&spec](std::size_t a, std::size_t b) { return spec.components[a].index < spec.components[b].index; });
  uint64_t position = package::kDataOffset;
  for (std::size_t i : order) {
    const ComponentSource& source = spec.components[i];
    package::FileStruct& entry = entries[static_cast<std::size_t>(source.index)];
    const std::string name = source.name.empty() ? BaseName(source.path) : source.name;
    // Refusing a name of the full field size leaves at least one zero byte behind it as
    // terminator.
    if (name.size() >= package::kFileNameSize) {
      *error = "entry name \"" + name + "\" has " + std::to_string(name.size()) + " characters, more than " +
               std::to_string(package::kFileNameSize - 1);
      return false;
    }
    std::memcpy(entry.FileName, name.data(), name.size());
    entry.FlashOffset = source.flash_offset;
    const uint64_t size = sizes[i];
    // An empty file keeps its name and flash offset in the table but has zero length and offset,
    // and takes no space in the data area.
    if (size == 0) continue;  // absent
    // The sum is made in 64 bits, so it cannot wrap before it is compared with the 32-bit limit of
    // the table fields.
    if (position + size > UINT32_MAX) {
      *error = "component " + source.path + " would end past 4 GiB, beyond what the table can address";
      return false;
    }
    entry.FileLength = static_cast<uint32_t>(size);
    entry.FileOffset = static_cast<uint32_t>(position);
    // Adds the gap and rounds up to the alignment. If both were 16, a component ending at byte 100
    // would put the next one at 131 / 16 * 16 = 128.
    position = (position + size + kComponentGap + kComponentAlignment - 1) / kComponentAlignment * kComponentAlignment;
  }
  *table = std::move(entries);
  return true;
}

// Everything that can be checked without writing comes first: head fields, boards, profile, key,
// inputs and table. Only then is the temporary file created.
bool BuildPackage(const BuildSpec& spec, const std::string& output_path, const BuildOptions& options,
                  std::string* error) {
  if (std::string problem = CheckHeadFields(spec.head); !problem.empty()) {
    *error = problem;
    return false;
  }
  if (std::string problem = CheckBoardList(spec.boards); !problem.empty()) {
    *error = problem;
    return false;
  }
  ProfileRoles roles;
  if (!RolesOfProfile(spec.profile_id, &roles)) {
    *error = "unknown device profile " + std::to_string(spec.profile_id);
    return false;
  }
  LoadedKey sign_key;  // the key's problems before anything is written
  if (!options.sign_key_path.empty() && !LoadSigningKey(options.sign_key_path, options.sign_access, &sign_key, error)) {
    return false;
  }
  // The descriptors stay open from the size check to the copy, so both see the same file even if
  // its path is replaced in between.
  std::vector<OpenComponent> inputs(spec.components.size());
  std::vector<uint64_t> sizes(spec.components.size());
  for (std::size_t i = 0; i < spec.components.size(); ++i) {
    const std::string& path = spec.components[i].path;
    inputs[i].fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!inputs[i].fd || ::fstat(inputs[i].fd.get(), &st) != 0) {
      *error = "cannot read component file " + path + ": " + Errno();
      return false;
    }
    // Only a regular file has a dependable st_size; a pipe, for one, may report 0 and would be
    // taken as an absent component.
    if (!S_ISREG(st.st_mode)) {
      *error = "component " + path + " is not a regular file";
      return false;
    }
    sizes[i] = static_cast<uint64_t>(st.st_size);
  }
  std::vector<package::FileStruct> table;
  if (!PlanTable(spec, sizes, &table, error)) return false;

  TemporaryOutput output(output_path);
  if (!output.Create()) {
    *error = "cannot create " + output_path + ": " + Errno();
    return false;
  }
  const int fd = output.fd();

  // Head, table and the zero bytes up to the component data.
  std::vector<unsigned char> front(package::kDataOffset, 0);
  const uint32_t count = static_cast<uint32_t>(table.size());
  // Stored lowest byte first on any host: 258 entries become the bytes 02 01 00 00.
  for (int b = 0; b < 4; ++b) front[package::kSubImageCountOffset + b] = static_cast<unsigned char>(count >> (8 * b));
  std::memcpy(front.data() + package::kTableOffset, table.data(), table.size() * sizeof(package::FileStruct));
  if (!PwriteAll(fd, front.data(), front.size(), 0)) {
    *error = "cannot write " + output_path + ": " + Errno();
    return false;
  }

  // 1. Plain component bytes; the gaps stay zero (ftruncate of the final size).
  auto buffer = std::make_unique<unsigned char[]>(kCopyChunk);
  // Starts at the data offset, so a package without any component data still has its complete
  // front part.
  uint64_t end = package::kDataOffset;
  for (std::size_t i = 0; i < spec.components.size(); ++i) {
    const package::FileStruct& entry = table[static_cast<std::size_t>(spec.components[i].index)];
    if (entry.FileLength == 0) continue;
    // The maximum is needed because the spec may list components in another order than they lie in
    // the file.
    end = std::max<uint64_t>(end, static_cast<uint64_t>(entry.FileOffset) + entry.FileLength);
  }
  // Extending the file fills it with zeros, so the gaps between components need no writes.
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
    *error = "cannot write " + output_path + ": " + Errno();
    return false;
  }
  for (std::size_t i = 0; i < spec.components.size(); ++i) {
    const package::FileStruct& entry = table[static_cast<std::size_t>(spec.components[i].index)];
    if (entry.FileLength == 0) continue;
    if (!CopyComponent(inputs[i].fd.get(), entry.FileLength, fd, entry.FileOffset, buffer.get(),
                       spec.components[i].path, output_path, error)) {
      return false;
    }
  }

  // 2. Transforms of the stored bytes.
  for (const StoredBytesTransform& transform : options.transforms) {
    // Each transform goes over the whole table before the next one starts, so a later transform
    // sees the bytes an earlier one stored. Absent entries are skipped, as they have no bytes.
    for (std::size_t index = 0; index < table.size(); ++index) {
      if (table[index].FileLength == 0) continue;
      StoredComponent component{fd, static_cast<int>(index), table[index], spec, roles};
      if (!transform(component, error)) return false;
    }
  }

  // 3. CRC of what is stored, then the head texts.
  uint32_t crc = 0;
  // Must follow the transforms, which may change the stored bytes, and come before the head text,
  // which contains the value.
  if (frame::ConsoleFailure(package::ComputePackageCrc(fd, &crc)) != 0) {
    *error = "cannot compute the package CRC of " + output_path;
    return false;
  }
  // Ends where the signature block begins, so this write touches neither the block nor anything
  // after it.
  std::vector<unsigned char> head(package::kDigSigOffset, 0);
  const std::string text = ComposeHeadText(spec.head, crc);
  const std::string boards = ComposeBoardList(spec.boards);
  std::memcpy(head.data() + package::kHeadTextOffset, text.data(), text.size());
  std::memcpy(head.data() + package::kCompatListOffset, boards.data(), boards.size());
  if (!PwriteAll(fd, head.data(), head.size(), 0)) {
    *error = "cannot write " + output_path + ": " + Errno();
    return false;
  }

  // 4. Signature.
  if (sign_key.key && !SignPackageFd(fd, sign_key, error, options.sign_format)) return false;

  // The last step, so a failure in any earlier one leaves an existing file at the output path
  // unchanged.
  if (!output.Commit(output_path)) {
    *error = "cannot move the package into place at " + output_path + ": " + Errno();
    return false;
  }
  return true;
}

// LoadKey accepts public keys as well, so the private part is demanded here, before a caller has
// written anything.
bool LoadSigningKey(const std::string& key_path, const KeyAccess& access, LoadedKey* key, std::string* error) {
  if (!LoadKey(key_path, access, key, error)) return false;
  if (!key->has_private) {
    *error = key_path + " holds a public key; signing needs the private key";
    return false;
  }
  return true;
}

// The fingerprints are taken from the file as it is now; a change to the bytes they cover after
// this call makes the signature invalid.
bool Format2MessageOfFd(int fd, std::vector<uint8_t>* message, std::string* error) {
  package::PieceFingerprints pieces;
  if (frame::ConsoleFailure(package::ComputePieceFingerprints(fd, true, &pieces)) != 0) {
    *error = "cannot read the package to sign it";
    return false;
  }
  *message = package::Format2Message(pieces);
  return true;
}

// The whole block is written, with zeros after the signature. A 256-byte signature in the 512-byte
// block is followed by 256 zero bytes, so nothing remains of a longer signature that was there
// before.
bool WriteSignatureBlock(int fd, const std::vector<unsigned char>& signature, std::string* error) {
  if (signature.size() > package::kDigSigSize) {
    *error = "the signature (" + std::to_string(signature.size()) + " bytes) does not fit the signature block";
    return false;
  }
  std::vector<unsigned char> block(package::kDigSigSize, 0);
  std::memcpy(block.data(), signature.data(), signature.size());
  if (!PwriteAll(fd, block.data(), block.size(), package::kDigSigOffset)) {
    *error = "cannot write the signature block: " + Errno();
    return false;
  }
  return true;
}

// Reads the package through `fd` and writes the block through it, so the descriptor must allow
// both. The fold format signs a raw digest; any other value takes the format-2 way.
bool SignPackageFd(int fd, const LoadedKey& key, std::string* error, package::SignatureFormat format) {
  std::vector<unsigned char> signature;
  if (format == package::SignatureFormat::kFold) {
    unsigned char digest[package::kDigestSize] = {};
    if (package::ComputeDigSigResult(fd, digest) != 0) {
      *error = "cannot compute the package digest";
      return false;
    }
    if (!SignDigest(key.key.get(), digest, &signature, error)) return false;
  } else {
    std::vector<uint8_t> message;
    if (!Format2MessageOfFd(fd, &message, error) || !SignFormat2(key.key.get(), message, &signature, error)) {
      return false;
    }
  }
  return WriteSignatureBlock(fd, signature, error);
}

bool SignPackageFile(const std::string& package_path, const std::string& key_path, std::string* error,
                     package::SignatureFormat format) {
  // The empty KeyAccess names no source and no prompt, so a key that needs a passphrase fails with
  // the message of ReadSecret.
  return SignPackageFile(package_path, key_path, KeyAccess{}, error, format);
}

bool SignPackageFile(const std::string& package_path, const std::string& key_path, const KeyAccess& access,
                     std::string* error, package::SignatureFormat format) {
  LoadedKey key;  // the key's problems first, before the package is touched
  if (!LoadSigningKey(key_path, access, &key, error)) return false;
  platform::UniqueFd fd(::open(package_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    *error = "cannot open " + package_path + " for writing: " + Errno();
    return false;
  }
  struct stat st {};
  // A write past the end would simply make a short file longer, so a file without a complete head
  // is refused before signing.
  if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < package::kHeadSize) {
    *error = package_path + " is too short to be a package (no complete head)";
    return false;
  }
  return SignPackageFd(fd.get(), key, error, format);
}

}  // namespace pkgtool
