#include "codecs/tar_self_links.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "codecs/tar_reader.h"
#include "platform/file_io.h"

namespace orvanta {

namespace {

// Extension data past this is no GNU tar's or bsdtar's, and not worth reading here.
constexpr uint64_t kMaxExtensionBytes = 1U << 20;

// The header blocks of a file, read by position.
class PositionedInput final : public TarInput {
 public:
  PositionedInput(int fd, uint64_t offset) : fd_(fd), offset_(offset) {}
  bool read_exact(std::span<uint8_t> buffer) override {
    return read_at(fd_, offset_, buffer);
  }
  static bool read_at(int fd, uint64_t offset, std::span<uint8_t> buffer) {
    const auto read = platform::read_full_at(fd, offset, buffer);
    return read && *read == buffer.size();
  }

 private:
  int fd_;
  uint64_t offset_;
};

uint64_t padded(uint64_t size) { return (size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize; }

std::string_view text_of(const TarBlock& block, size_t offset, size_t width) {
  const auto* begin = reinterpret_cast<const char*>(block.data() + offset);
  return {begin, static_cast<size_t>(std::find(begin, begin + width, '\0') - begin)};
}

// A member's name as it is read for the comparison: without empty and "." elements. Nothing for
// a name that climbs ("..") or begins at the root, which never count as one's own name.
std::optional<std::string> comparable_name(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::string kept;
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view element = name.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") return std::nullopt;
    if (!kept.empty()) kept += '/';
    kept += element;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The extension headers read for the member that follows them.
struct PendingMember {
  std::optional<uint64_t> first_block;  // where its first extension header begins
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<std::string> pax_path;
  std::optional<std::string> pax_link;
  std::optional<uint64_t> pax_size;
};

// Applies PAX records ("<length> <key>=<value>\n"); false for damaged records and for keys that
// make a member something the walk does not read (sparse files), or, in a global header, for any
// record that names or sizes members.
bool apply_pax(std::string_view data, bool global, PendingMember& member) {
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9' || length > kMaxExtensionBytes) return false;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') return false;
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key.starts_with("GNU.sparse")) return false;
    const bool names = key == "path" || key == "linkpath" || key == "size";
    if (global) {
      if (names) return false;
      continue;
    }
    if (key == "path") member.pax_path = std::string(value);
    if (key == "linkpath") member.pax_link = std::string(value);
    if (key == "size") {
      if (value.empty() || value.size() > 19) return false;
      uint64_t size = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        size = size * 10 + static_cast<uint64_t>(c - '0');
      }
      member.pax_size = size;
    }
  }
  return true;
}

// Reads one extension header's data into `member`; false where the walk gives up.
bool read_extension(int fd, uint64_t at, uint64_t size, char type, PendingMember& member) {
  if (size > kMaxExtensionBytes) return false;
  std::string data(static_cast<size_t>(size), '\0');
  if (!PositionedInput::read_at(fd, at,
                                std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()))) {
    return false;
  }
  if (type == 'L' || type == 'K') {
    std::string name = data.substr(0, data.find('\0'));
    (type == 'L' ? member.long_name : member.long_link) = std::move(name);
    return true;
  }
  return apply_pax(data, type == 'g', member);
}

bool is_member_type(char type) {
  return type == '\0' || (type >= '0' && type <= '7');
}

TarMemberKind kind_of(char type, std::string_view name) {
  if (type == '5') return TarMemberKind::kFolder;
  if (type == '1') return TarMemberKind::kHardLink;
  if (type == '2') return TarMemberKind::kSymbolicLink;
  // An old tar marks a folder by the '/' its name ends in.
  if ((type == '0' || type == '\0' || type == '7') && name.ends_with('/')) {
    return TarMemberKind::kFolder;
  }
  return TarMemberKind::kOther;
}

// The member's name and link target, extension headers first, then the header's fields (a ustar
// header's prefix before its name).
std::pair<std::string, std::string> names_of(const TarBlock& block, const PendingMember& member) {
  std::string name;
  if (member.pax_path) {
    name = *member.pax_path;
  } else if (member.long_name) {
    name = *member.long_name;
  } else {
    name = std::string(text_of(block, 0, 100));
    const bool ustar = text_of(block, 257, 6) == "ustar" && block[262] == '\0';
    const std::string_view prefix = ustar ? text_of(block, 345, 155) : std::string_view{};
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  std::string link = member.pax_link    ? *member.pax_link
                     : member.long_link ? *member.long_link
                                        : std::string(text_of(block, 157, 100));
  return {std::move(name), std::move(link)};
}

// The walk's state across members.
struct Walk {
  TarSelfLinks found;
  // Each comparable name met, to whether its latest member was a folder.
  std::unordered_map<std::string, bool> latest_is_folder;

  // Records a member; its span where it is a link to itself.
  void add(char type, const std::string& name, const std::string& link, uint64_t span_begin,
           uint64_t span_end) {
    const TarMemberKind kind = kind_of(type, name);
    found.members.push_back(kind);
    const std::optional<std::string> own = comparable_name(name);
    if (!own) return;
    if (kind == TarMemberKind::kHardLink && comparable_name(link) == own) {
      const auto latest = latest_is_folder.find(*own);
      if (latest != latest_is_folder.end() && !latest->second) {
        if (!found.spans.empty() && found.spans.back().end == span_begin) {
          found.spans.back().end = span_end;
        } else {
          found.spans.push_back({span_begin, span_end});
        }
        return;
      }
    }
    latest_is_folder[*own] = kind == TarMemberKind::kFolder;
  }
};

}  // namespace

bool begins_as_tar(int fd) {
  PositionedInput input(fd, 0);
  const auto block = read_header_block(input);
  return block && block->has_value();
}

std::optional<TarSelfLinks> find_tar_self_links(int fd, uint64_t size) {
  Walk walk;
  PendingMember member;
  uint64_t offset = 0;
  while (true) {
    const bool pending = member.first_block.has_value();
    if (offset == size) {
      if (pending) return std::nullopt;
      break;
    }
    if (size - offset < kTarBlockSize) return std::nullopt;
    PositionedInput input(fd, offset);
    auto block = read_header_block(input);
    if (!block) return std::nullopt;
    if (!*block) {
      if (pending) return std::nullopt;
      break;
    }
    const TarBlock& header = **block;
    const auto stored = parse_tar_number(std::span(header).subspan(124, 12), true);
    if (!stored || *stored < 0) return std::nullopt;
    const auto data_size = static_cast<uint64_t>(*stored);
    const char type = static_cast<char>(header[156]);
    const uint64_t data_at = offset + kTarBlockSize;
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      // A global header belongs to no member: one between a member's extensions and the member is
      // no tar the walk reads.
      if (type == 'g' && pending) return std::nullopt;
      if (size - data_at < padded(data_size)) return std::nullopt;
      if (!read_extension(fd, data_at, data_size, type, member)) return std::nullopt;
      if (type != 'g' && !pending) member.first_block = offset;
      offset = data_at + padded(data_size);
      continue;
    }
    if (!is_member_type(type)) return std::nullopt;
    const uint64_t member_size = member.pax_size.value_or(data_size);
    const auto [name, link] = names_of(header, member);
    // Only a file's data is certain to follow its header: anything else with data, in its header
    // or its PAX record, is given up.
    const bool file = kind_of(type, name) == TarMemberKind::kOther &&
                      (type == '0' || type == '\0' || type == '7');
    if (!file && (member_size != 0 || data_size != 0)) return std::nullopt;
    if (size - data_at < padded(member_size)) return std::nullopt;
    walk.add(type, name, link, member.first_block.value_or(offset), data_at);
    offset = data_at + padded(member_size);
    member = PendingMember{};
  }
  return std::move(walk.found);
}

std::expected<void, platform::OsError> copy_tar_without(int in, uint64_t size, int out,
                                                        const std::vector<TarByteSpan>& spans) {
  uint64_t from = 0;
  uint64_t to = 0;
  const auto keep = [&](uint64_t end) -> std::expected<void, platform::OsError> {
    if (end > from) {
      if (auto copied = platform::copy_file_span(in, from, out, to, end - from); !copied) {
        return copied;
      }
      to += end - from;
    }
    return {};
  };
  for (const TarByteSpan& span : spans) {
    if (auto kept = keep(std::min(span.begin, size)); !kept) return kept;
    from = std::max(from, std::min(span.end, size));
  }
  return keep(size);
}

}  // namespace orvanta
