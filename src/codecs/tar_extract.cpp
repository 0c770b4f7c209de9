#include "codecs/tar_extract.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "codecs/native_messages.h"
#include "codecs/stream_decode.h"
#include "core/app_error.h"
#include "platform/utf8.h"
#include "observe/execution_stack.h"
#include "platform/fs.h"
#include "platform/stream_files.h"
#include "safefs/entry_names.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/name_alias.h"
#include "safefs/staging_scan.h"

namespace orvanta {

namespace {

using Code = AppErrorCode;

AppFailure member_create_failed() {
  return {Code::ERR_DEST_NOT_WRITABLE, "Orvanta: tar の項目を staging に作成できませんでした"};
}
AppFailure folder_create_failed() {
  return {Code::ERR_DEST_NOT_WRITABLE, "Orvanta: staging にフォルダーを作成できませんでした"};
}
AppFailure no_parent() { return {Code::ERR_INTERNAL, "Orvanta: tar の出力先を決定できませんでした"}; }
AppFailure folder_has_data() { return {Code::ERR_ARCHIVE_DAMAGED, "Orvanta: tar のフォルダー項目が正しくありません"}; }

// The permission bits a member is created with (the kernel then applies the umask): the archive's
// read, write and execute bits, never setuid, setgid or sticky.
constexpr uint32_t kDefaultFileMode = 0666;
constexpr uint32_t kFolderMode = 0777;

// A TarInput over decoded bytes, buffered, with a budget of bytes it may take from the source.
class DecodedInput final : public TarInput {
 public:
  DecodedInput(StreamDecoder& source, uint64_t budget) : source_(source), budget_(budget), buffer_(kCopyBufferSize) {}

  bool read_exact(std::span<uint8_t> target) override {
    while (!target.empty()) {
      if (position_ == length_ && !fill()) return false;
      const size_t n = std::min(target.size(), length_ - position_);
      std::memcpy(target.data(), buffer_.data() + position_, n);
      position_ += n;
      target = target.subspan(n);
    }
    return true;
  }

  // Drops `size` bytes.
  bool skip(uint64_t size) {
    while (size > 0) {
      if (position_ == length_ && !fill()) return false;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, length_ - position_));
      position_ += n;
      size -= n;
    }
    return true;
  }

  // Up to target.size() bytes; 0 at the end of the source or of the budget.
  std::expected<size_t, std::monostate> read_some(std::span<uint8_t> target) {
    if (position_ == length_) {
      if (!fill()) {
        if (failed_) return std::unexpected(std::monostate{});
        return 0;
      }
    }
    const size_t n = std::min(target.size(), length_ - position_);
    std::memcpy(target.data(), buffer_.data() + position_, n);
    position_ += n;
    return n;
  }

  bool budget_exhausted() const { return budget_ == 0; }
  // Told the running total each time bytes are taken from the source.
  void on_taken(std::function<void(uint64_t)> observer) { on_taken_ = std::move(observer); }

 private:
  bool fill() {
    if (failed_ || budget_ == 0) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), budget_));
    auto got = source_.read(std::span(buffer_).first(want));
    if (!got) {
      failed_ = true;
      return false;
    }
    if (*got == 0) return false;
    budget_ -= *got;
    taken_ += *got;
    if (on_taken_) on_taken_(taken_);
    position_ = 0;
    length_ = *got;
    return true;
  }

  StreamDecoder& source_;
  uint64_t budget_;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
  size_t length_ = 0;
  bool failed_ = false;
  uint64_t taken_ = 0;
  std::function<void(uint64_t)> on_taken_;
};

// A plain file read as a source (the payload.tar of LZ4, Brotli and Snappy archives).
class FileSource final : public StreamDecoder {
 public:
  explicit FileSource(platform::UniqueFd file) : file_(std::move(file)) {}
  std::expected<size_t, std::monostate> read(std::span<uint8_t> out) override {
    auto got = platform::read_some(file_.get(), out);
    if (!got) return std::unexpected(std::monostate{});
    return *got;
  }

 private:
  platform::UniqueFd file_;
};

std::vector<std::string> split_components(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The folders of the staging tree as this extraction made them, and the names in each, keyed by
// their ordinal case key: staging holds nothing but what the extraction put there (and what was
// in its root when it began), so these records answer "is the name taken, ignoring case" without
// asking the file system for every member.
class StagedFolders {
 public:
  struct Child {
    std::string name;
    bool is_folder = false;
  };
  struct Folder {
    std::unordered_map<std::u16string, Child> children;
  };
  struct Entered {
    int fd;
    Folder* folder;
  };

  static std::expected<StagedFolders, AppFailure> open(const std::filesystem::path& root) {
    auto fd = platform::open_folder(root.string());
    if (!fd) return fail(folder_create_failed());
    StagedFolders staged(std::move(*fd));
    auto names = platform::list_directory_at(staged.root_fd_.get());
    if (!names) return fail(folder_create_failed());
    Folder& top = staged.folders_[""];
    for (const std::string& name : *names) {
      auto status = platform::stat_at(staged.root_fd_.get(), name, platform::Symlinks::kNoFollow);
      if (!status) return fail(folder_create_failed());
      top.children[ordinal_case_key(name)] = Child{name, status->is_directory()};
    }
    return staged;
  }

  // The folder named by `components`, each made when missing and entered without following a
  // link; a component that differs only in case from a staged folder is that folder.
  std::expected<Entered, AppFailure> enter(std::span<const std::string> components) {
    Folder* folder = &folders_[""];
    if (components.empty()) return Entered{root_fd_.get(), folder};
    // The usual case: the folder of the previous member.
    std::string rel;
    bool known = true;
    for (const std::string& part : components) {
      auto it = folder->children.find(ordinal_case_key(part));
      if (it == folder->children.end() || !it->second.is_folder) {
        known = false;
        break;
      }
      if (!rel.empty()) rel += '/';
      rel += it->second.name;
      folder = &folders_[rel];
    }
    if (known && current_fd_ && rel == current_rel_) return Entered{current_fd_.get(), folder};

    folder = &folders_[""];
    rel.clear();
    int fd = root_fd_.get();
    platform::UniqueFd held;
    for (const std::string& part : components) {
      const std::u16string key = ordinal_case_key(part);
      auto it = folder->children.find(key);
      std::string actual = part;
      if (it != folder->children.end()) {
        if (!it->second.is_folder) return fail(folder_create_failed());
        actual = it->second.name;
      } else {
        if (!platform::make_directory_at(fd, part, kFolderMode)) return fail(folder_create_failed());
        folder->children.emplace(key, Child{.name = part, .is_folder = true});
      }
      auto next = platform::open_folder_at(fd, actual);
      if (!next) return fail(folder_create_failed());
      held = std::move(*next);
      fd = held.get();
      if (!rel.empty()) rel += '/';
      rel += actual;
      folder = &folders_[rel];
    }
    current_fd_ = std::move(held);
    current_rel_ = std::move(rel);
    return Entered{fd, folder};
  }

  // Makes the folder `leaf` of the member `components` (the path of the member, `leaf` last) in
  // the entered folder `at` with the member's permission bits `mode`. A folder the owner may not
  // write, list or enter is made with every owner bit and given `mode` by give_folder_modes.
  std::expected<void, AppFailure> make_folder(const Entered& at, std::span<const std::string> components,
                                              uint32_t mode) {
    const std::string& leaf = components.back();
    if (!platform::make_directory_at(at.fd, leaf, mode | kOwnerBits)) {
      return fail(folder_create_failed());
    }
    at.folder->children.emplace(ordinal_case_key(leaf), Child{.name = leaf, .is_folder = true});
    if ((mode & kOwnerBits) != kOwnerBits) {
      closed_.push_back(ClosedFolder{{components.begin(), components.end()}, mode});
    }
    return {};
  }

  // Once every member is in: gives each folder make_folder left open to its owner its own bits,
  // the deepest first, so that the way to every folder stays open until it is reached.
  std::expected<void, AppFailure> give_folder_modes() {
    std::ranges::stable_sort(closed_, std::ranges::greater{},
                             [](const ClosedFolder& f) { return f.components.size(); });
    for (const ClosedFolder& closed : closed_) {
      auto entered = enter(closed.components);
      if (!entered) return fail(entered.error());
      const auto status = platform::stat_fd(entered->fd);
      if (!status) return fail(folder_create_failed());
      // A team folder's setgid bit, which the folder took from the one above it, stays.
      if (!platform::set_permissions(entered->fd, (status->permissions() & ~0777u) | closed.mode)) {
        return fail(folder_create_failed());
      }
    }
    return {};
  }

  // Looks a name up ignoring case.
  static const Child* find(const Folder& folder, std::string_view leaf) {
    auto it = folder.children.find(ordinal_case_key(leaf));
    return it == folder.children.end() ? nullptr : &it->second;
  }

  // Creates a new file `leaf` in the entered folder. An exact repeat fails; a name that differs
  // only in case from a staged one is created under the first free unique name.
  std::expected<platform::UniqueFd, AppFailure> create_file(const Entered& at, const std::string& leaf,
                                                             uint32_t mode) {
    const std::u16string key = ordinal_case_key(leaf);
    auto it = at.folder->children.find(key);
    if (it == at.folder->children.end()) {
      auto file = platform::create_exclusive_at(at.fd, leaf, mode);
      if (!file) return fail(member_create_failed());
      at.folder->children.emplace(key, Child{.name = leaf, .is_folder = false});
      return std::move(*file);
    }
    if (it->second.name == leaf || !platform::is_valid_utf8(leaf)) return fail(member_create_failed());
    for (uint32_t n = 1; n <= 9999; ++n) {
      auto candidate = unique_leaf_name(leaf, n);
      if (!candidate) return fail(std::move(candidate.error()));
      const std::u16string candidate_key = ordinal_case_key(*candidate);
      if (at.folder->children.contains(candidate_key)) continue;
      auto file = platform::create_exclusive_at(at.fd, *candidate, mode);
      if (!file) {
        if (file.error().kind() == platform::ErrorKind::kAlreadyExists) continue;
        return fail(member_create_failed());
      }
      at.folder->children.emplace(candidate_key, Child{.name = *candidate, .is_folder = false});
      observe::note_operation_effect(1);
      return std::move(*file);
    }
    return fail(member_create_failed());
  }

 private:
  explicit StagedFolders(platform::UniqueFd root) : root_fd_(std::move(root)) {}

  // A folder made open to its owner, by its member's path, and the bits it is to end with.
  struct ClosedFolder {
    std::vector<std::string> components;
    uint32_t mode = 0;
  };

  platform::UniqueFd root_fd_;
  std::unordered_map<std::string, Folder> folders_;
  std::string current_rel_;
  platform::UniqueFd current_fd_;
  std::vector<ClosedFolder> closed_;
};

std::expected<void, AppFailure> skip_padding(TarInput& input, uint64_t size) {
  const size_t padding = static_cast<size_t>((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize);
  if (padding == 0) return {};
  TarBlock scratch{};
  if (!input.read_exact(std::span(scratch).first(padding))) return fail(tar_truncated());
  return {};
}

// An extraction from member to member: where the members go and what their data is read with.
struct MemberExtraction {
  StagedFolders& staged;
  const std::filesystem::path& root;
  TarInput& input;
  const CancellationFlag& flag;
  NameAliasCache aliases;
  std::vector<uint8_t> buffer;
};

std::expected<void, AppFailure> extract_file_member(MemberExtraction& run, const TarEntry& entry) {
  std::vector<std::string> parts = split_components(entry.name);
  if (parts.empty()) return fail(no_parent());
  const std::string leaf = std::move(parts.back());
  parts.pop_back();
  auto entered = run.staged.enter(parts);
  if (!entered) return fail(entered.error());
  const uint32_t mode = entry.mode ? (*entry.mode & 0777) : kDefaultFileMode;
  auto file = run.staged.create_file(*entered, leaf, mode);
  if (!file) return fail(file.error());
  if (!parts.empty() && entry.name.find('~') != std::string::npos) {
    // A short-name form could reach another folder than the one named (vfat, casefold folders).
    const size_t slash = entry.name.rfind('/');
    if (probe_name_alias(run.aliases, run.root, entry.name.substr(0, slash))) observe::note_operation_effect(1);
  }
  uint64_t remaining = entry.size;
  while (remaining > 0) {
    if (run.flag.is_cancelled()) return fail(native_cancelled());
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, run.buffer.size()));
    const std::span<uint8_t> chunk = std::span(run.buffer).first(n);
    if (!run.input.read_exact(chunk)) return fail(tar_truncated());
    if (!platform::write_all_bytes(file->get(), chunk)) return fail(staging_write_failed());
    remaining -= n;
  }
  if (entry.mtime) {
    const UnixTime time = file_time_to_unix(*entry.mtime);
    if (!platform::set_write_time(file->get(), time.seconds, time.nanos)) return fail(tar_extension_unsupported());
  }
  return {};
}

std::expected<void, AppFailure> extract_folder_member(StagedFolders& staged, const TarEntry& entry) {
  const std::vector<std::string> parts = split_components(entry.name);
  if (!parts.empty()) {
    // An existing folder whose name differs in case takes this member: the merge is an effect.
    std::span<const std::string> parent(parts.data(), parts.size() - 1);
    auto above = staged.enter(parent);
    if (!above) return fail(above.error());
    const StagedFolders::Child* existing = StagedFolders::find(*above->folder, parts.back());
    if (existing != nullptr && existing->name != parts.back()) observe::note_operation_effect(1);
    // The member that makes its folder gives it its modes; a folder already staged (made by an
    // earlier member, or by a file's path) keeps its own, as bsdtar leaves it.
    if (existing == nullptr && entry.mode) {
      if (auto made = staged.make_folder(*above, parts, *entry.mode & 0777); !made) return made;
    }
  }
  auto entered = staged.enter(parts);
  if (!entered) return fail(entered.error());
  if (entry.size != 0) return fail(folder_has_data());
  return {};
}

// The member loop both extraction and test run: every header read and accounted, the member
// handed to `handle` (which reads its data), then its padding dropped.
template <typename Handle>
std::expected<void, AppFailure> for_each_member(TarInput& input, const CancellationFlag& flag,
                                                const std::optional<TarLimits>& limits, Handle&& handle) {
  TarHeaderState state;
  TarAccounting accounting;
  while (true) {
    if (flag.is_cancelled()) return fail(native_cancelled());
    auto entry = read_tar_header(input, state, limits, accounting.header_count, flag);
    if (!entry) return fail(entry.error());
    if (!*entry) return {};
    const TarEntry& member = **entry;
    if (auto counted = account_tar_entry(limits, accounting, member.name, member.size); !counted) {
      return fail(counted.error());
    }
    if (!member.is_file() && !member.is_folder()) return fail(tar_member_unsupported(limits.has_value()));
    if (auto done = handle(member); !done) return done;
    if (auto padded = skip_padding(input, member.size); !padded) return padded;
  }
}

}  // namespace

std::expected<void, AppFailure> extract_tar_entries(TarInput& input, const std::filesystem::path& root,
                                                    const CancellationFlag& flag,
                                                    const std::optional<TarLimits>& limits) {
  auto staged = StagedFolders::open(root);
  if (!staged) return fail(staged.error());
  MemberExtraction run{*staged, root, input, flag, NameAliasCache(), std::vector<uint8_t>(kTarDataChunk)};
  auto extracted = for_each_member(input, flag, limits, [&](const TarEntry& member) {
    if (member.is_file()) return extract_file_member(run, member);
    return extract_folder_member(*staged, member);
  });
  if (!extracted) return extracted;
  return staged->give_folder_modes();
}

std::expected<void, AppFailure> test_tar_entries(TarInput& input, const CancellationFlag& flag,
                                                 const std::optional<TarLimits>& limits) {
  std::vector<uint8_t> buffer(kTarDataChunk);
  return for_each_member(input, flag, limits, [&](const TarEntry& member) -> std::expected<void, AppFailure> {
    // Without limits a folder's data is read past.
    if (limits && member.is_folder() && member.size != 0) return fail(folder_has_data());
    uint64_t remaining = member.size;
    while (remaining > 0) {
      if (flag.is_cancelled()) return fail(native_cancelled());
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
      if (!input.read_exact(std::span(buffer).first(n))) return fail(tar_truncated());
      remaining -= n;
    }
    return {};
  });
}

std::expected<void, AppFailure> read_tar_gz_stream(const std::filesystem::path& archive,
                                                   const std::optional<std::filesystem::path>& root,
                                                   const CancellationFlag& flag, uint64_t cap,
                                                   uint64_t max_entries) {
  auto file = platform::open_for_reading(archive.string());
  if (!file) return fail(archive_unreadable());
  std::unique_ptr<StreamDecoder> decoder =
      make_stream_decoder(NativeCodec::kGzip, CancellableReader(std::move(*file), flag));
  const uint64_t budget = cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1;
  DecodedInput input(*decoder, budget);
  const TarLimits limits{cap, max_entries};
  std::expected<void, AppFailure> result =
      root ? extract_tar_entries(input, *root, flag, limits) : test_tar_entries(input, flag, limits);
  if (result) {
    // The second zero block, then nothing but zero fill up to the end of the gzip data.
    TarBlock block{};
    if (!input.read_exact(block) || std::ranges::any_of(block, [](uint8_t b) { return b != 0; })) {
      result = fail(native_stream_damaged());
    }
    std::vector<uint8_t> buffer(kCopyBufferSize);
    while (result && !input.budget_exhausted()) {
      if (flag.is_cancelled()) {
        result = fail(native_cancelled());
        break;
      }
      auto got = input.read_some(buffer);
      if (!got || std::any_of(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*got), [](uint8_t b) { return b != 0; })) {
        result = fail(native_stream_damaged());
      } else if (*got == 0) {
        break;
      }
    }
  }
  if (flag.is_cancelled()) return fail(native_cancelled());
  if (input.budget_exhausted()) return fail(tar_request_limit());
  return result;
}

namespace {

// Runs `loop` over the payload file; `unopenable` is the message when it cannot be opened.
template <typename Loop>
std::expected<void, AppFailure> over_payload(const std::filesystem::path& payload, std::string_view unopenable,
                                             Loop&& loop) {
  auto file = platform::open_for_reading(payload.string());
  if (!file) return fail({Code::ERR_ARCHIVE_DAMAGED, std::string(unopenable)});
  FileSource source(std::move(*file));
  DecodedInput input(source, std::numeric_limits<uint64_t>::max());
  return loop(input);
}

}  // namespace

std::expected<void, AppFailure> extract_tar_file(const std::filesystem::path& payload,
                                                 const std::filesystem::path& root,
                                                 const CancellationFlag& flag) {
  return over_payload(payload, "Orvanta: tar データを展開できませんでした", [&](TarInput& input) {
    return extract_tar_entries(input, root, flag, std::nullopt);
  });
}

std::expected<void, AppFailure> test_tar_file(const std::filesystem::path& payload, const CancellationFlag& flag) {
  return over_payload(payload, "Orvanta: tar データを検査できませんでした",
                      [&](TarInput& input) { return test_tar_entries(input, flag, std::nullopt); });
}

namespace {

// Runs `loop` over the decoded stream, then decodes the rest of it, as decoding the whole payload
// first would have: damage anywhere in the stream outranks what the member loop found.
template <typename Loop>
std::expected<void, AppFailure> over_stream(const std::filesystem::path& archive, NativeCodec codec,
                                            const CancellationFlag& flag, const StreamProgress& progress,
                                            Loop&& loop) {
  auto file = platform::open_for_reading(archive.string());
  if (!file) return fail(archive_unreadable());
  std::unique_ptr<StreamDecoder> decoder = make_stream_decoder(codec, CancellableReader(std::move(*file), flag));
  DecodedInput input(*decoder, std::numeric_limits<uint64_t>::max());
  uint32_t reported = 0;
  if (progress.callback && progress.expected_size > 0) {
    input.on_taken([&](uint64_t total) {
      const uint32_t percent = progress_percent(total, progress.expected_size);
      if (percent > reported) {
        reported = percent;
        progress.callback(percent, 0);
      }
    });
  }
  std::expected<void, AppFailure> result = loop(input);
  std::vector<uint8_t> buffer(kCopyBufferSize);
  while (true) {
    if (flag.is_cancelled()) return fail(native_cancelled());
    auto got = input.read_some(buffer);
    if (!got) return fail(flag.is_cancelled() ? native_cancelled() : native_stream_damaged());
    if (*got == 0) break;
  }
  return result;
}

}  // namespace

std::expected<void, AppFailure> test_tar_stream(const std::filesystem::path& archive, NativeCodec codec,
                                                const CancellationFlag& flag) {
  return over_stream(archive, codec, flag, {}, [&](TarInput& input) { return test_tar_entries(input, flag, std::nullopt); });
}

std::expected<void, AppFailure> extract_tar_stream(const std::filesystem::path& archive, NativeCodec codec,
                                                   const std::filesystem::path& root, const CancellationFlag& flag,
                                                   const StreamProgress& progress) {
  return over_stream(archive, codec, flag, progress,
                     [&](TarInput& input) { return extract_tar_entries(input, root, flag, std::nullopt); });
}

}  // namespace orvanta
