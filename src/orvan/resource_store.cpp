/*
 * Keeps a locked table of registered file resources and secrets, each reached through a prefixed
 * id. It can later check whether a registered item has changed on disk. Each register_* function
 * inspects the path, fills a ResourceEntry with its kind and recorded state, and calls
 * insert_resource. insert_resource issues the next id under the mutex and returns a handle, and
 * releasing the handle removes its entry. Lookups copy what they need out under the mutex;
 * resource_unchanged and lookup_secret do their slower work after releasing it.
 */
#include "orvan/resource_store.h"

#include <algorithm>
#include <limits>

#include "platform/utf8.h"
#include "safefs/entry_names.h"
#include "safefs/file_identity.h"

namespace orvanta {

namespace {

using platform::ItemState;
using platform::ItemType;
using platform::LinkMode;

constexpr std::string_view kResourcePrefix = "res-";
constexpr std::string_view kSecretPrefix = "secret-";

// The state recorded at registration, or read again later, that the change tests compare.
struct RecordedState {
  bool present = false;
  uint64_t size = 0;
  std::optional<platform::Uint128> modified_ns;
};

// Reads what is at a registered path now, without following a final link. Archives are read as
// their snapshot, which has no modification time.
std::optional<RecordedState> current_state(ResourceEntryKind kind, const std::string& path) {
  auto state = platform::item_state(path, LinkMode::kNoFollow);
  if (!state) return std::nullopt;
  RecordedState current{true, state->size, state->modified_ns};
  // Archive entries are registered without a modification time, so clearing it here makes their
  // comparison rest on size alone; an archive rewritten in place with the same size still matches.
  if (kind == ResourceEntryKind::kArchiveFile) current.modified_ns.reset();
  return current;
}

bool matches(const RecordedState& recorded, const std::optional<RecordedState>& current) {
  // Cases: absent both then and now matches; absent on only one side never matches; present on
  // both compares size and modification time, so a file rewritten to the same size but a new time
  // does not match.
  if (!current) return !recorded.present;
  if (!recorded.present) return false;
  return current->size == recorded.size && current->modified_ns == recorded.modified_ns;
}

// Steps 3 and 4 shared by new destinations and outputs: the parent must exist and pass the
// destination rules, and the final name must be a safe name.
std::optional<ResourceError> check_new_item(const std::string& normalised) {
  // A path that cannot be split into parent and name is treated as having no parent.
  auto split = split_destination_path(normalised);
  if (!split) return ResourceError::kParentMissing;
  auto parent = validate_destination_path(split->parent);
  if (!parent) return ResourceError::kDestinationRefused;
  // An existing parent that fails the destination rules is refused above; only then is a missing
  // parent reported.
  if (!parent->exists) return ResourceError::kParentMissing;
  if (!is_safe_file_name(split->name)) return ResourceError::kInvalidName;
  return std::nullopt;
}

}  // namespace

// --- Handles ---

ResourceHandle& ResourceHandle::operator=(ResourceHandle&& other) noexcept {
  // Self-assignment is skipped because release would remove the entry this handle still names.
  if (this != &other) {
    // The old entry is removed before taking over, so assigning over a live handle frees its slot
    // in the table.
    release();
    store_ = std::move(other.store_);
    id_ = std::move(other.id_);
    kind_ = other.kind_;
  }
  return *this;
}

void ResourceHandle::release() {
  // Once released, store_ is empty, so a second release does nothing.
  if (!store_) return;
  store_->remove_resource(id_);
  store_.reset();
}

SecretHandle& SecretHandle::operator=(SecretHandle&& other) noexcept {
  if (this != &other) {
    release();
    store_ = std::move(other.store_);
    id_ = std::move(other.id_);
  }
  return *this;
}

void SecretHandle::release() {
  if (!store_) return;
  store_->remove_secret(id_);
  store_.reset();
}

// --- The store ---

std::shared_ptr<ResourceStore> ResourceStore::create() { return std::shared_ptr<ResourceStore>(new ResourceStore()); }

void ResourceStore::set_next_numbers_for_testing(uint64_t next_resource, uint64_t next_secret) {
  auto guard = mutex_.lock();
  // Also marks numbers as left, so a test can start a counter just below the 64-bit maximum.
  resource_ids_ = IdCounter{next_resource, true};
  secret_ids_ = IdCounter{next_secret, true};
}

void ResourceStore::run_locked_for_testing(const std::function<void()>& step) {
  // Runs step with the store mutex held.
  auto guard = mutex_.lock();
  step();
}

namespace {

// Issues the counter's next number: after the largest 64-bit number no numbers are left.
uint64_t take_number(uint64_t& next, bool& numbers_left) {
  const uint64_t number = next;
  // Example: with next at 2^64-1 that number is still issued, numbers_left becomes false and next
  // wraps to 0, so later inserts fail as exhausted instead of reusing 0.
  numbers_left = number != std::numeric_limits<uint64_t>::max();
  next = number + 1;
  return number;
}

}  // namespace

std::expected<ResourceHandle, ResourceError> ResourceStore::insert_resource(ResourceEntry entry) {
  const ResourceEntryKind kind = entry.kind;
  std::string id;
  {
    auto guard = mutex_.lock();
    // Checks run in the order broken lock, full table, exhausted ids; none of them advances the
    // counter.
    if (guard.broken()) return std::unexpected(ResourceError::kStoreBroken);
    if (resources_.size() >= kMaxResources) return std::unexpected(ResourceError::kTooManyResources);
    if (!resource_ids_.numbers_left) return std::unexpected(ResourceError::kResourceIdsExhausted);
    // The id is the prefix plus the decimal counter, e.g. "res-7"; the counter advances only after
    // the entry is stored.
    id = std::string(kResourcePrefix) + std::to_string(resource_ids_.next);
    resources_.emplace(id, std::move(entry));
    take_number(resource_ids_.next, resource_ids_.numbers_left);
  }
  // Built outside the lock; shared_from_this requires the store to be owned by a shared_ptr, which
  // create provides.
  return ResourceHandle(shared_from_this(), std::move(id), kind);
}

std::expected<SecretHandle, ResourceError> ResourceStore::insert_secret(platform::SharedSecret secret) {
  std::string id;
  {
    auto guard = mutex_.lock();
    if (guard.broken()) return std::unexpected(ResourceError::kStoreBroken);
    if (secrets_.size() >= kMaxSecrets) return std::unexpected(ResourceError::kTooManySecrets);
    if (!secret_ids_.numbers_left) return std::unexpected(ResourceError::kSecretIdsExhausted);
    id = std::string(kSecretPrefix) + std::to_string(secret_ids_.next);
    secrets_.emplace(id, std::move(secret));
    take_number(secret_ids_.next, secret_ids_.numbers_left);
  }
  return SecretHandle(shared_from_this(), std::move(id));
}

void ResourceStore::remove_resource(const std::string& id) {
  // A broken mutex does not keep a released entry in the table.
  auto guard = mutex_.lock();
  resources_.erase(id);
}

void ResourceStore::remove_secret(const std::string& id) {
  // Declared before the lock scope so the removed secret is destroyed only after the guard is
  // released.
  platform::SharedSecret removed;
  {
    auto guard = mutex_.lock();
    auto it = secrets_.find(id);
    // An unknown id, such as one already removed, returns without change.
    if (it == secrets_.end()) return;
    removed = std::move(it->second);
    secrets_.erase(it);
  }
  // The bytes are wiped here, outside the mutex, unless a lookup still holds them.
}

// --- Registrations ---

std::expected<ResourceHandle, ResourceError> register_archive_resource(const std::shared_ptr<ResourceStore>& store,
                                                                       std::string_view path) {
  // The entry records the resolved final path, not the path as given.
  auto resolved = platform::resolve_final_path(std::string(path));
  if (!resolved) return std::unexpected(ResourceError::kUnresolvable);
  auto state = platform::item_state(*resolved, LinkMode::kNoFollow);
  if (!state) return std::unexpected(ResourceError::kUnresolvable);
  // Only a regular file is accepted; a directory or any other type gives kNotRegularFile.
  if (state->type != ItemType::kFile) return std::unexpected(ResourceError::kNotRegularFile);
  auto identity = path_identity(*resolved);
  if (!identity) return std::unexpected(ResourceError::kUnresolvable);

  ResourceEntry entry;
  entry.kind = ResourceEntryKind::kArchiveFile;
  entry.path = std::move(*resolved);
  entry.present = true;
  entry.size = state->size;
  // The snapshot keeps size and file identity for registered_file_identity; modified_ns is not set
  // here, and current_state drops it for archives anyway.
  entry.snapshot = ArchiveSnapshot{state->size, true, *identity};
  return store->insert_resource(std::move(entry));
}

std::expected<ResourceHandle, ResourceError> register_extract_resources(std::shared_ptr<ResourceStore> store,
                                                                        std::string path) {
  // Same checks and entry as register_archive_resource.
  return register_archive_resource(store, path);
}

std::expected<ResourceHandle, ResourceError> register_compress_inputs(const std::shared_ptr<ResourceStore>& store,
                                                                      std::string_view path) {
  auto resolved = platform::resolve_final_path(std::string(path));
  if (!resolved) return std::unexpected(ResourceError::kUnresolvable);
  // Unlike the archive check, this read follows a final link.
  auto state = platform::item_state(*resolved, LinkMode::kFollow);
  if (!state) return std::unexpected(ResourceError::kUnresolvable);
  // Files and folders only: the engine would wait for ever on a FIFO or read a device to no end.
  if (state->type != ItemType::kFile && state->type != ItemType::kDirectory) {
    return std::unexpected(ResourceError::kNotRegularFile);
  }

  ResourceEntry entry;
  entry.kind = ResourceEntryKind::kInputPath;
  entry.path = std::move(*resolved);
  entry.present = true;
  entry.size = state->size;
  entry.modified_ns = state->modified_ns;
  return store->insert_resource(std::move(entry));
}

std::expected<ResourceHandle, ResourceError> register_output_resource(const std::shared_ptr<ResourceStore>& store,
                                                                      std::string_view path) {
  // Anything already at the given path, read without following a final link, refuses the output
  // before any normalising.
  if (platform::item_state(std::string(path), LinkMode::kNoFollow)) {
    return std::unexpected(ResourceError::kOutputExists);
  }
  auto destination = validate_destination_path(path);
  if (!destination) return std::unexpected(ResourceError::kDestinationRefused);
  // Checked again on the normalised path that validate_destination_path returns.
  if (destination->exists) return std::unexpected(ResourceError::kOutputExists);
  if (auto refused = check_new_item(destination->path)) return std::unexpected(*refused);

  ResourceEntry entry;
  entry.kind = ResourceEntryKind::kOutputPath;
  entry.path = std::move(destination->path);
  // Outputs are recorded as absent, so resource_unchanged reports true only while nothing exists
  // at the path.
  entry.present = false;
  return store->insert_resource(std::move(entry));
}

std::expected<ResourceHandle, ResourceError> register_destination_resource(
    const std::shared_ptr<ResourceStore>& store, std::string_view path) {
  auto destination = validate_destination_path(path);
  if (!destination) return std::unexpected(ResourceError::kDestinationRefused);

  ResourceEntry entry;
  entry.kind = ResourceEntryKind::kDestinationFolder;
  // An existing folder records its current state, and if that read fails the entry stays marked
  // absent; a missing folder must be creatable under an existing parent.
  if (destination->exists) {
    if (auto state = platform::item_state(destination->path, LinkMode::kNoFollow)) {
      entry.present = true;
      entry.size = state->size;
      entry.modified_ns = state->modified_ns;
    }
  } else if (auto refused = check_new_item(destination->path)) {
    return std::unexpected(*refused);
  }
  entry.path = std::move(destination->path);
  return store->insert_resource(std::move(entry));
}

std::expected<SecretHandle, ResourceError> register_secret(const std::shared_ptr<ResourceStore>& store,
                                                           platform::SecretBuffer&& secret) {
  // Taken over at once, so every early return below wipes the bytes.
  platform::SecretBuffer owned = std::move(secret);
  // Example: an empty buffer gives kSecretEmpty, and one of kMaxSecretBytes + 1 bytes gives
  // kSecretTooLong.
  if (owned.empty()) return std::unexpected(ResourceError::kSecretEmpty);
  if (owned.size() > kMaxSecretBytes) return std::unexpected(ResourceError::kSecretTooLong);
  // Stored as a shared const buffer so that lookups hand out copies of the pointer, not of the
  // bytes.
  return store->insert_secret(std::make_shared<const platform::SecretBuffer>(std::move(owned)));
}

// --- Lookups ---

std::expected<ResolvedResource, ResourceError> lookup_resource(const ResourceStore& store, std::string_view id,
                                                               std::span<const ResourceEntryKind> accepted) {
  auto guard = store.mutex_.lock();
  if (guard.broken()) return std::unexpected(ResourceError::kStoreBroken);
  auto it = store.resources_.find(id);
  if (it == store.resources_.end()) return std::unexpected(ResourceError::kResourceMissing);
  const ResourceEntry& entry = it->second;
  // A kind outside accepted gives the same kResourceMissing as an unknown id, so callers cannot
  // tell the two apart.
  if (std::find(accepted.begin(), accepted.end(), entry.kind) == accepted.end()) {
    return std::unexpected(ResourceError::kResourceMissing);
  }
  // Path, kind and presence are copied out, so the result stays usable after the lock is released.
  return ResolvedResource{entry.path, entry.kind, entry.present};
}

std::expected<ResolvedResource, ResourceError> lookup_resource(const ResourceStore& store, std::string_view id,
                                                               std::initializer_list<ResourceEntryKind> accepted) {
  // Adapts a braced list to the span overload.
  return lookup_resource(store, id, std::span<const ResourceEntryKind>(accepted.begin(), accepted.size()));
}

std::expected<platform::SharedSecret, ResourceError> lookup_secret(const ResourceStore& store, std::string_view id) {
  platform::SharedSecret secret;
  {
    auto guard = store.mutex_.lock();
    if (guard.broken()) return std::unexpected(ResourceError::kStoreBroken);
    auto it = store.secrets_.find(id);
    if (it == store.secrets_.end()) return std::unexpected(ResourceError::kSecretMissing);
    // Only the pointer is copied under the lock; the UTF-8 check runs after release, and a secret
    // that fails it stays stored but is never returned here.
    secret = it->second;
  }
  if (!platform::is_valid_utf8(secret->text())) return std::unexpected(ResourceError::kSecretNotUtf8);
  return secret;
}

std::expected<bool, ResourceError> resource_unchanged(const ResourceStore& store, std::string_view id) {
  ResourceEntryKind kind;
  std::string path;
  RecordedState recorded;
  {
    auto guard = store.mutex_.lock();
    if (guard.broken()) return std::unexpected(ResourceError::kStoreBroken);
    auto it = store.resources_.find(id);
    if (it == store.resources_.end()) return std::unexpected(ResourceError::kResourceMissing);
    const ResourceEntry& entry = it->second;
    kind = entry.kind;
    path = entry.path;
    // The recorded state is copied out so the file-system read in current_state runs without the
    // mutex.
    recorded = RecordedState{entry.present, entry.size, entry.modified_ns};
  }
  return matches(recorded, current_state(kind, path));
}

std::expected<std::optional<FileIdentity>, ResourceError> registered_file_identity(
    const ResourceStore& store, std::string_view id) {
  auto guard = store.mutex_.lock();
  if (guard.broken()) return std::unexpected(ResourceError::kStoreBroken);
  auto it = store.resources_.find(id);
  if (it == store.resources_.end()) return std::unexpected(ResourceError::kResourceMissing);
  const ResourceEntry& entry = it->second;
  // Entries without a snapshot, which in this code means every kind but archives, give an empty
  // optional rather than an error.
  if (!entry.snapshot) return std::optional<FileIdentity>{};
  return entry.snapshot->identity;
}

bool resource_identity_matches(const ResourceStore& store, std::string_view id, std::string_view path) {
  auto guard = store.mutex_.lock();
  // A broken lock or an unknown id reads as no match.
  if (guard.broken()) return false;
  auto it = store.resources_.find(id);
  if (it == store.resources_.end()) return false;
  const ResourceEntry& entry = it->second;
  const RecordedState recorded{entry.present, entry.size, entry.modified_ns};
  // Compares the entry's recorded state with what is at the caller's path, not the registered one,
  // and reads that path while the mutex is still held.
  return matches(recorded, current_state(entry.kind, std::string(path)));
}

}  // namespace orvanta
