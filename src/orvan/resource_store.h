// The resource and secret store: how paths and passwords reach the action handlers.
//
// Action requests never carry paths or passwords. The front end registers each path of a request
// here and gets a resource id "res-{N}", and the password in the secret table, which gives a
// secret id "secret-{N}"; the request holds only the ids. Handlers resolve the ids when they run,
// and verification asks whether a registered path has changed since it was registered.
//
// Ids count from 1 per table and are never reused within one store. A registration holds its entry
// through its handle: dropping (or releasing) the handle removes the entry. Secrets live in
// SecretBuffers, wiped when the last reference to them goes; a lookup hands out one such reference,
// never a copy.
//
// Thread safety: one mutex guards both tables. It is held only for table work, never while a
// registration or resource_unchanged reads the file system, nor while a handler runs with what it
// looked up. If a thread fails while holding it, the mutex is broken and every operation that
// needs it fails with ResourceError::kStoreBroken from then on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/breakable_mutex.h"
#include "platform/file_identity.h"
#include "platform/path_state.h"
#include "platform/secret_buffer.h"

namespace orvanta {

// The errors of the store; each carries the number shown beside it.
enum class ResourceError : uint8_t {
  kUnresolvable = 0,          // the path cannot be resolved or its attributes cannot be read
  kNotRegularFile = 1,        // an archive that is not a regular file, an input neither file nor folder
  kParentMissing = 2,         // the parent of a new destination or output is missing, or there is none
  kDestinationRefused = 3,    // the destination rules refuse the path or its parent
  kInvalidName = 4,           // the final name of a new destination or output is not a safe name
  kOutputExists = 5,          // something already exists at an output path
  kTooManyResources = 6,      // 128 resources are registered
  kResourceIdsExhausted = 7,
  kResourceMissing = 8,       // no resource with this id, or not of an accepted kind
  kSecretEmpty = 9,
  kSecretTooLong = 10,        // more than 65536 bytes
  kTooManySecrets = 11,       // 16 secrets are registered
  kSecretIdsExhausted = 12,
  kSecretMissing = 13,
  kSecretNotUtf8 = 14,
  kStoreBroken = 15,          // a thread failed while holding the store's mutex
};

inline constexpr uint8_t resource_error_number(ResourceError error) { return static_cast<uint8_t>(error); }

inline constexpr size_t kMaxResources = 128;
inline constexpr size_t kMaxSecrets = 16;
inline constexpr size_t kMaxSecretBytes = 65536;

enum class ResourceEntryKind : uint8_t {
  kArchiveFile,
  kDestinationFolder,
  kInputPath,
  kOutputPath,
};

// What registration recorded of an archive file, read through a descriptor of the item itself.
// It carries no modification time: archives are compared by size. The identity tells later whether
// the file at the path is still the registered one (the quarantine move checks it).
struct ArchiveSnapshot {
  uint64_t size = 0;
  bool is_file = true;
  std::optional<FileIdentity> identity;
};

struct ResourceEntry {
  ResourceEntryKind kind = ResourceEntryKind::kArchiveFile;
  std::string path;       // the path to use from now on (resolved or normalised)
  bool present = false;   // whether something was there at registration
  std::optional<platform::Uint128> modified_ns;  // when present and known
  uint64_t size = 0;
  std::optional<ArchiveSnapshot> snapshot;  // archive files only
};

class ResourceStore;

// Holds a registered resource: dropping or releasing the handle removes the entry (even from a
// store whose mutex is broken).
class ResourceHandle {
 public:
  ResourceHandle(ResourceHandle&& other) noexcept = default;
  ResourceHandle& operator=(ResourceHandle&& other) noexcept;
  ResourceHandle(const ResourceHandle&) = delete;
  ResourceHandle& operator=(const ResourceHandle&) = delete;
  ~ResourceHandle() { release(); }

  const std::string& id() const { return id_; }
  ResourceEntryKind kind() const { return kind_; }
  // Removes the entry now; later calls do nothing.
  void release();

 private:
  friend class ResourceStore;
  ResourceHandle(std::shared_ptr<ResourceStore> store, std::string id, ResourceEntryKind kind)
      : store_(std::move(store)), id_(std::move(id)), kind_(kind) {}

  std::shared_ptr<ResourceStore> store_;
  std::string id_;
  ResourceEntryKind kind_;
};

// Holds a registered secret; dropping or releasing it removes the secret from the table (its
// bytes are wiped once no lookup holds them either).
class SecretHandle {
 public:
  SecretHandle(SecretHandle&& other) noexcept = default;
  SecretHandle& operator=(SecretHandle&& other) noexcept;
  SecretHandle(const SecretHandle&) = delete;
  SecretHandle& operator=(const SecretHandle&) = delete;
  ~SecretHandle() { release(); }

  const std::string& id() const { return id_; }
  void release();

 private:
  friend class ResourceStore;
  SecretHandle(std::shared_ptr<ResourceStore> store, std::string id) : store_(std::move(store)), id_(std::move(id)) {}

  std::shared_ptr<ResourceStore> store_;
  std::string id_;
};

// What a resource lookup copies out of its entry.
struct ResolvedResource {
  std::string path;
  ResourceEntryKind kind = ResourceEntryKind::kArchiveFile;
  bool present = false;  // whether something existed at the path when it was registered
};

class ResourceStore : public std::enable_shared_from_this<ResourceStore> {
 public:
  // A new, empty store; its two counters start at 1.
  static std::shared_ptr<ResourceStore> create();

  ResourceStore(const ResourceStore&) = delete;
  ResourceStore& operator=(const ResourceStore&) = delete;

  // Test hooks: set the next number of each table's counter, and run `step` under the store's
  // mutex (a step that throws breaks the mutex, as any fault inside the store would).
  void set_next_numbers_for_testing(uint64_t next_resource, uint64_t next_secret);
  void run_locked_for_testing(const std::function<void()>& step);

 private:
  struct IdCounter {
    uint64_t next = 1;
    bool numbers_left = true;
  };

  ResourceStore() = default;

  std::expected<ResourceHandle, ResourceError> insert_resource(ResourceEntry entry);
  std::expected<SecretHandle, ResourceError> insert_secret(platform::SharedSecret secret);
  void remove_resource(const std::string& id);
  void remove_secret(const std::string& id);

  friend class ResourceHandle;
  friend class SecretHandle;
  friend std::expected<ResourceHandle, ResourceError> register_archive_resource(
      const std::shared_ptr<ResourceStore>& store, std::string_view path);
  friend std::expected<ResourceHandle, ResourceError> register_compress_inputs(
      const std::shared_ptr<ResourceStore>& store, std::string_view path);
  friend std::expected<ResourceHandle, ResourceError> register_destination_resource(
      const std::shared_ptr<ResourceStore>& store, std::string_view path);
  friend std::expected<ResourceHandle, ResourceError> register_output_resource(
      const std::shared_ptr<ResourceStore>& store, std::string_view path);
  friend std::expected<SecretHandle, ResourceError> register_secret(const std::shared_ptr<ResourceStore>& store,
                                                                    platform::SecretBuffer&& secret);
  friend std::expected<ResolvedResource, ResourceError> lookup_resource(const ResourceStore& store,
                                                                        std::string_view id,
                                                                        std::span<const ResourceEntryKind> accepted);
  friend std::expected<platform::SharedSecret, ResourceError> lookup_secret(const ResourceStore& store,
                                                                            std::string_view id);
  friend std::expected<bool, ResourceError> resource_unchanged(const ResourceStore& store, std::string_view id);
  friend bool resource_identity_matches(const ResourceStore& store, std::string_view id, std::string_view path);
  friend std::expected<std::optional<FileIdentity>, ResourceError> registered_file_identity(
      const ResourceStore& store, std::string_view id);

  mutable platform::BreakableMutex mutex_;
  std::map<std::string, ResourceEntry, std::less<>> resources_;
  std::map<std::string, platform::SharedSecret, std::less<>> secrets_;
  IdCounter resource_ids_;
  IdCounter secret_ids_;
};

// Registrations. Each does its file-system work first, without the mutex, then takes a number.

// An existing archive file: the path is resolved to its final form (links followed) and must be a
// regular file (0 when unresolvable, 1 otherwise). Records its size.
std::expected<ResourceHandle, ResourceError> register_archive_resource(const std::shared_ptr<ResourceStore>& store,
                                                                       std::string_view path);
// The same, for the archive of an extraction request.
std::expected<ResourceHandle, ResourceError> register_extract_resources(std::shared_ptr<ResourceStore> store,
                                                                        std::string path);
// One existing input of a compression, file or folder: resolved, attributes read following links.
std::expected<ResourceHandle, ResourceError> register_compress_inputs(const std::shared_ptr<ResourceStore>& store,
                                                                      std::string_view path);
// The destination folder of an extraction, existing or not; a new one needs an existing, safe
// parent and a safe final name. Records the normalised path.
std::expected<ResourceHandle, ResourceError> register_destination_resource(
    const std::shared_ptr<ResourceStore>& store, std::string_view path);
// The output path of a compression: nothing may exist there (not even a dangling link); the
// parent must exist and pass the destination rules; the final name must be safe.
std::expected<ResourceHandle, ResourceError> register_output_resource(const std::shared_ptr<ResourceStore>& store,
                                                                      std::string_view path);
// A password of 1 to 65536 bytes, moved into the store. On failure its bytes are wiped.
std::expected<SecretHandle, ResourceError> register_secret(const std::shared_ptr<ResourceStore>& store,
                                                           platform::SecretBuffer&& secret);

// Lookups.

// A copy of the path of a resource of one of the accepted kinds; 8 for a missing id or another
// kind, 15 for a broken store.
std::expected<ResolvedResource, ResourceError> lookup_resource(const ResourceStore& store, std::string_view id,
                                                               std::span<const ResourceEntryKind> accepted);
std::expected<ResolvedResource, ResourceError> lookup_resource(const ResourceStore& store, std::string_view id,
                                                               std::initializer_list<ResourceEntryKind> accepted);
// A shared reference to the secret's bytes, which are valid UTF-8 text; 13 for a missing id, 14 for
// bytes that are not UTF-8, 15 for a broken store.
std::expected<platform::SharedSecret, ResourceError> lookup_secret(const ResourceStore& store, std::string_view id);

// The file identity recorded when an archive file was registered: nothing for another kind of
// resource or when none was taken; 8 for a missing id, 15 for a broken store.
std::expected<std::optional<FileIdentity>, ResourceError> registered_file_identity(
    const ResourceStore& store, std::string_view id);

// Whether the registered path still matches what registration recorded: something absent is
// unchanged while it stays absent; something present is unchanged while its size and modification
// time (compared only when recorded; archives by size alone) are the same. Identity is not
// compared. 8 for a missing id, 15 for a broken store.
std::expected<bool, ResourceError> resource_unchanged(const ResourceStore& store, std::string_view id);
// The same test applied to another path against the resource's recorded state, all under the
// mutex; a missing id or a broken store answers false.
bool resource_identity_matches(const ResourceStore& store, std::string_view id, std::string_view path);

// Steps `it` over a request's secret references (pairs of name and secret id), passing over the
// entry named "password". True when `it` then points at an entry with another name; false at end.
template <typename Iterator>
bool params_next_skipping_password(Iterator& it, Iterator end) {
  while (it != end && it->first == "password") ++it;
  return it != end;
}

}  // namespace orvanta
