// The token file: its path rules, the no-follow walk with its owner checks, and load, save and
// clear.
#include "credentials/dpapi_token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "api/auth/auth_state.h"
#include "common/text_units.h"
#include "credentials/bearer_token.h"
#include "platform/files/application_data.h"
#include "platform/files/held_folder.h"
#include "platform/secrets/protection.h"

namespace client::credentials {

namespace {

using platform::files::FolderFailure;
using platform::files::UniqueFd;
using Kind = TokenStoreError;

constexpr std::string_view kTemporaryPrefix = ".auth-token-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// The process-wide counter in the temporary files' names, from 0.
std::atomic<std::uint64_t> temporary_counter{0};

tl::unexpected<Kind> fail(Kind kind) {
  return common::fail(kind);
}

// The path's components; empty and "." components say nothing and are dropped. Nothing for a
// path with a ".." component.
std::optional<std::vector<std::string>> components_of(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// The path's place below the data home; nothing when it is not below it.
std::optional<DpapiTokenStore::Layout> layout_of(std::string_view path, std::string_view home) {
  const auto parts = components_of(path);
  const auto home_parts = components_of(home);
  if (!parts || !home_parts || parts->size() <= home_parts->size() ||
      !std::equal(home_parts->begin(), home_parts->end(), parts->begin())) {
    return std::nullopt;
  }
  DpapiTokenStore::Layout layout;
  std::size_t first_checked = home_parts->size();
  if (!home_parts->empty()) {
    // The data home itself is checked; only what lies above it is trusted.
    --first_checked;
  }
  layout.trusted = joined(std::span(*home_parts).first(first_checked));
  layout.checked.assign(parts->begin() + static_cast<std::ptrdiff_t>(first_checked),
                        parts->end() - 1);
  layout.file = parts->back();
  return layout;
}

bool owned_by_us(const struct stat& st) {
  return st.st_uid == ::geteuid();
}

// The folders from the trusted one down to the token file's, each held open while the next is
// opened inside it. Absent: a folder on the way is not there (and create is off). With create,
// missing folders are made owner-only; failing that is write_failed.
common::Expected<std::optional<UniqueFd>, Kind> walk_to_token_folder(
    const DpapiTokenStore::Layout& layout, bool create) {
  const auto refusal = [](FolderFailure failure) {
    return failure == FolderFailure::not_created ? Kind::write_failed : Kind::path_refused;
  };
  auto top = platform::files::open_folder_path(layout.trusted, create);
  if (!top) {
    if (top.error() == FolderFailure::missing) {
      return std::optional<UniqueFd>();
    }
    return fail(refusal(top.error()));
  }
  std::vector<UniqueFd> held;
  held.push_back(std::move(*top));
  for (const std::string& name : layout.checked) {
    auto next = platform::files::open_subfolder(held.back().get(), name, create);
    if (!next) {
      if (next.error() == FolderFailure::missing) {
        return std::optional<UniqueFd>();
      }
      return fail(refusal(next.error()));
    }
    struct stat st {};
    if (::fstat(next->get(), &st) != 0 || !owned_by_us(st)) {
      return fail(Kind::path_refused);
    }
    held.push_back(std::move(*next));
  }
  return std::optional<UniqueFd>(std::move(held.back()));
}

// check_token_path_ancestors: the walk without making anything.
common::Expected<std::optional<UniqueFd>, Kind> check_token_path_ancestors(
    const DpapiTokenStore::Layout& layout) {
  return walk_to_token_folder(layout, false);
}

// check_token_path_target: whether the token file is there. Anything there but a regular file of
// ours is refused; failing to look is read_failed.
common::Expected<bool, Kind> check_token_path_target(int folder, const std::string& file) {
  struct stat st {};
  if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return fail(Kind::read_failed);
  }
  if (!S_ISREG(st.st_mode) || !owned_by_us(st)) {
    return fail(Kind::path_refused);
  }
  return true;
}

// Both checks: the held folder of a token file that is there; nothing when it (or a folder on
// its way) is not.
common::Expected<std::optional<UniqueFd>, Kind> find_token_file(
    const DpapiTokenStore::Layout& layout) {
  auto folder = check_token_path_ancestors(layout);
  if (!folder || !*folder) {
    return folder;
  }
  auto present = check_token_path_target((*folder)->get(), layout.file);
  if (!present) {
    return fail(present.error());
  }
  if (!*present) {
    return std::optional<UniqueFd>();
  }
  return folder;
}

// unprotect_token_blob: the token sealed in the blob, or stored_data_invalid.
common::Expected<std::string, Kind> unprotect_token_blob(platform::secrets::KeyProvider& keys,
                                                         std::span<const std::uint8_t> blob) {
  auto plaintext = platform::secrets::unprotect(keys, blob, kTokenEntropyLabel);
  if (!plaintext) {
    return fail(Kind::stored_data_invalid);
  }
  // A view of the opened bytes: they are wiped when `plaintext` goes.
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  if (text.empty() || text.size() > kTokenTextLimit || !common::is_valid_utf8(text) ||
      !is_valid_bearer_token(text)) {
    return fail(Kind::stored_data_invalid);
  }
  return std::string(text);
}

bool same_folder(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

common::Expected<std::string> token_file_path(std::string_view application) {
  std::optional<std::string> folder = platform::files::application_data_directory(application);
  if (!folder) {
    return common::fail(auth::kAuthStoreUnavailable);
  }
  return *folder + "/" + std::string(kTokenFolderName) + "/" + std::string(kTokenFileName);
}

common::Expected<std::unique_ptr<DpapiTokenStore>, TokenStoreError> new_token_store(
    std::string_view path, std::shared_ptr<platform::secrets::KeyProvider> keys, SystemNow now) {
  // No NUL, and a length in UTF-16 units within the limit (text that is not UTF-8 has none).
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
      !common::is_valid_utf8(path) || common::utf16_len(path) > kTokenPathUnitLimit) {
    return fail(Kind::path_refused);
  }
  const std::optional<std::string> home = platform::files::data_home_directory();
  if (!home) {
    return fail(Kind::path_refused);
  }
  std::optional<DpapiTokenStore::Layout> layout = layout_of(path, *home);
  if (!layout) {
    return fail(Kind::path_refused);
  }
  if (auto ancestors = check_token_path_ancestors(*layout); !ancestors) {
    return fail(ancestors.error());
  }
  return std::unique_ptr<DpapiTokenStore>(
      new DpapiTokenStore(std::move(*layout), std::move(keys), std::move(now)));
}

TokenStoreFactory sealed_token_stores(std::shared_ptr<platform::secrets::KeyProvider> keys) {
  return [keys = std::move(keys)](const std::string& path)
             -> common::Expected<std::unique_ptr<TokenStore>, TokenStoreError> {
    auto store = new_token_store(path, keys);
    if (!store) {
      return fail(store.error());
    }
    return std::unique_ptr<TokenStore>(std::move(*store));
  };
}

common::Expected<std::optional<std::string>, TokenStoreError> DpapiTokenStore::load() {
  auto guard = lock_.lock();
  if (guard.poisoned()) {
    return fail(Kind::store_lock_poisoned);
  }
  auto folder = find_token_file(layout_);
  if (!folder) {
    return fail(folder.error());
  }
  if (!*folder) {
    return std::optional<std::string>();
  }
  auto file = platform::files::open_regular_file((*folder)->get(), layout_.file);
  if (!file) {
    using platform::files::FileFailure;
    if (file.error() == FileFailure::missing) {
      return std::optional<std::string>();
    }
    const bool refused =
        file.error() == FileFailure::link || file.error() == FileFailure::not_regular;
    return fail(refused ? Kind::path_refused : Kind::read_failed);
  }
  if (!owned_by_us(file->attributes)) {
    return fail(Kind::path_refused);
  }
  // Judged before anything is read, so a huge file costs nothing.
  const auto size = file->attributes.st_size;
  if (size <= 0 || static_cast<std::uint64_t>(size) > kTokenFileLimit) {
    return fail(Kind::stored_data_invalid);
  }
  // One byte more than the attributes promise tells a file that grew meanwhile.
  auto blob = platform::files::read_up_to(file->fd.get(), static_cast<std::size_t>(size) + 1);
  if (!blob) {
    return fail(Kind::read_failed);
  }
  if (blob->empty() || blob->size() > kTokenFileLimit) {
    return fail(Kind::stored_data_invalid);
  }
  auto token = unprotect_token_blob(*keys_, *blob);
  if (!token) {
    return fail(token.error());
  }
  return std::optional<std::string>(std::move(*token));
}

common::Expected<void, TokenStoreError> DpapiTokenStore::save(std::string_view token) {
  if (!is_valid_bearer_token(token)) {
    return fail(Kind::token_refused);
  }
  auto guard = lock_.lock();
  if (guard.poisoned()) {
    return fail(Kind::store_lock_poisoned);
  }
  // Sealed before anything touches the disk: without a keyring nothing is written at all.
  auto blob = platform::secrets::protect(
      *keys_, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()),
      kTokenEntropyLabel);
  if (!blob || blob->empty() || blob->size() > kTokenFileLimit) {
    return fail(Kind::protection_failed);
  }
  return write_sealed(*blob);
}

common::Expected<void, TokenStoreError> DpapiTokenStore::write_sealed(
    const std::vector<std::uint8_t>& blob) {
  if (auto ancestors = check_token_path_ancestors(layout_); !ancestors) {
    return fail(ancestors.error());
  }
  // The same walk, making what is missing; it checks every folder again as it goes.
  auto made = walk_to_token_folder(layout_, true);
  if (!made) {
    return fail(made.error());
  }
  if (!*made) {
    return fail(Kind::write_failed);
  }
  const UniqueFd folder = std::move(**made);
  if (auto target = check_token_path_target(folder.get(), layout_.file); !target) {
    return fail(target.error());
  }

  const auto since_1970 = now_().time_since_epoch();
  if (since_1970.count() < 0) {
    return fail(Kind::write_failed);
  }
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970);
  std::string temporary(kTemporaryPrefix);
  temporary += std::to_string(::getpid()) + "-" + std::to_string(nanoseconds.count()) + "-" +
               std::to_string(temporary_counter.fetch_add(1)) + std::string(kTemporarySuffix);

  // From here on every way out but the commit removes the temporary file.
  auto staged = platform::files::StagedFile::write(folder.get(), std::move(temporary), blob);
  if (!staged) {
    return fail(Kind::write_failed);
  }

  // Nothing on the way may have changed while the file was written: the path must still lead
  // to the folder that holds the temporary file, and the target must still be acceptable.
  auto again = check_token_path_ancestors(layout_);
  if (!again) {
    return fail(again.error());
  }
  if (!*again || !same_folder(folder.get(), (*again)->get())) {
    return fail(Kind::write_failed);
  }
  if (auto target = check_token_path_target(folder.get(), layout_.file); !target) {
    return fail(target.error());
  }

  // A failing folder flush is reported although the rename has already happened.
  if (!std::move(*staged).commit(layout_.file)) {
    return fail(Kind::write_failed);
  }
  return {};
}

common::Expected<void, TokenStoreError> DpapiTokenStore::clear() {
  auto guard = lock_.lock();
  if (guard.poisoned()) {
    return fail(Kind::store_lock_poisoned);
  }
  auto folder = find_token_file(layout_);
  if (!folder) {
    return fail(folder.error());
  }
  if (!*folder) {
    return {};
  }
  if (::unlinkat((*folder)->get(), layout_.file.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(Kind::delete_failed);
  }
  return {};
}

}  // namespace client::credentials
