// DpapiTokenStore: the token file "auth/marlect-token.dpapi" in the application data folder,
// sealed by platform/secrets under a key only the same user's keyring releases, and written
// owner-only through a temporary file that is renamed over it.
//
// Links: the folders above the XDG data home are the user's to arrange and are followed (a home
// on a link is common). From the data home down (the data home itself, the identifier folder,
// "auth" and the token file) nothing is followed: every folder is opened as itself and held open
// while the next is opened inside it, and every entry there must belong to the effective user.
// Anything else at the token path (a link, a folder, a FIFO, a socket, a device) is refused and
// left alone, and the file is only ever opened without blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/poison_mutex.h"
#include "credentials/token_store.h"
#include "platform/secrets/key_provider.h"

namespace client::credentials {

inline constexpr std::string_view kTokenFolderName = "auth";
inline constexpr std::string_view kTokenFileName = "marlect-token.dpapi";
// Sealing and opening use it as associated data, so a blob sealed for anything else never opens
// as a token file.
inline constexpr std::string_view kTokenEntropyLabel =
    "veltaro token file sealing label, version 1.0";
static_assert(kTokenEntropyLabel.size() == 45);

// The sealed file is 1 to this many bytes; the token inside 1 to 8192.
inline constexpr std::size_t kTokenFileLimit = 65536;
inline constexpr std::size_t kTokenTextLimit = 8192;
// A token path is at most this many UTF-16 code units long.
inline constexpr std::size_t kTokenPathUnitLimit = 32766;

// The application data folder (platform/files), then "auth", then "marlect-token.dpapi"; without
// a data folder "auth_store_unavailable".
common::Expected<std::string> token_file_path(std::string_view application);

// The wall clock the temporary file's name takes its nanoseconds from.
using SystemNow = std::function<std::chrono::system_clock::time_point()>;

class DpapiTokenStore final : public TokenStore {
 public:
  common::Expected<std::optional<std::string>, TokenStoreError> load() override;
  common::Expected<void, TokenStoreError> save(std::string_view token) override;
  common::Expected<void, TokenStoreError> clear() override;

  // Where the path lies: `trusted` is the data home's parent (links followed), `checked` the
  // folders from the data home down to the token file's folder (nothing followed), `file` the
  // token file's name.
  struct Layout {
    std::string trusted;
    std::vector<std::string> checked;
    std::string file;
  };

 private:
  friend common::Expected<std::unique_ptr<DpapiTokenStore>, TokenStoreError> new_token_store(
      std::string_view path, std::shared_ptr<platform::secrets::KeyProvider> keys, SystemNow now);
  DpapiTokenStore(Layout layout, std::shared_ptr<platform::secrets::KeyProvider> keys,
                  SystemNow now)
      : layout_(std::move(layout)), keys_(std::move(keys)), now_(std::move(now)) {}

  common::Expected<void, TokenStoreError> write_sealed(const std::vector<std::uint8_t>& blob);

  Layout layout_;
  std::shared_ptr<platform::secrets::KeyProvider> keys_;
  SystemNow now_;
  // Guards no data: every operation holds it while it works on the file.
  common::PoisonMutex<std::monostate> lock_;
};

// The store for the token file at `path`: absolute, with a final name and a parent, no ".."
// component and no NUL byte, UTF-8 of at most 32766 UTF-16 code units, below the XDG data home;
// and no folder on its way from the data home down may be a link, something other than a folder
// or another user's. Missing folders are accepted (save makes them). Any refusal is
// path_refused. `keys` seal and open the file; `now` names the temporary files.
common::Expected<std::unique_ptr<DpapiTokenStore>, TokenStoreError> new_token_store(
    std::string_view path, std::shared_ptr<platform::secrets::KeyProvider> keys,
    SystemNow now = std::chrono::system_clock::now);

// Builds DpapiTokenStores sealing with `keys`.
TokenStoreFactory sealed_token_stores(std::shared_ptr<platform::secrets::KeyProvider> keys);

}  // namespace client::credentials
