// The steps the voice session registry and the text stream registry share: the bearer an open
// takes, the registration of a new entry, and the close, lookup, removal and purge of entries under
// the registry lock. Each registry hands in its own codes and its own way of closing an entry; the
// map is keyed by a sign-in epoch and a request id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "api/auth/auth_state.h"
#include "api/voice_events/bearer_copy.h"
#include "api/voice_events/realtime_ids.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"

namespace client::realtime {

// The codes one registry answers with.
struct RegistryCodes {
  common::Code not_authenticated;
  common::Code rejected;
  common::Code stale;
  common::Code unavailable;
  common::Code closed;
  common::Code cancelled;
};

// The bearer of the sign-in an open was made under: not authenticated without one, stale when the
// sign-in is no longer the one the page read its epoch from. The copy is erased on a refusal.
inline common::Expected<BearerCopy> take_open_bearer(auth::AuthState& auth_state,
                                                     std::uint32_t auth_epoch,
                                                     const RegistryCodes& codes) {
  auto current = auth::current_bearer(auth_state);
  if (!current) {
    return common::fail(codes.not_authenticated);
  }
  BearerCopy bearer(std::move(current->token));
  if (current->auth_epoch != auth_epoch) {
    return common::fail(codes.stale);
  }
  return bearer;
}

// Whether an entry of sign-in `auth_epoch` still runs: that sign-in is current and the entry was
// not closed.
template <class Client, class Entry>
bool registry_entry_is_live(Client& client, std::uint32_t auth_epoch, const Entry& entry) {
  return auth::auth_epoch_is_current(client.auth_state(), auth_epoch) && !entry.closed.borrow();
}

// The code of an entry that no longer runs: cancelled while its sign-in is current, else stale.
template <class Client>
common::Code registry_end_code(Client& client, std::uint32_t auth_epoch,
                               const RegistryCodes& codes) {
  return auth::auth_epoch_is_current(client.auth_state(), auth_epoch) ? codes.cancelled
                                                                      : codes.stale;
}

// Takes `entry` out of the registry, unless another entry has taken its key since.
template <class Client, class Key, class Entry>
void remove_registry_entry(Client& client, const Key& key, const std::shared_ptr<Entry>& entry) {
  auto map = client.sessions().lock();
  if (map.poisoned() || map->empty()) {
    return;
  }
  auto it = map->find(key);
  if (it != map->end() && it->second == entry) {
    map->erase(it);
  }
}

// Registers the entry of an open under `key`: unavailable on a poisoned registry, rejected when it
// holds `capacity` entries or the key already. The test hook then runs, and an entry whose sign-in
// changed or that was closed meanwhile is taken out again and refused with the code of its end.
template <class Client, class Key, class Entry>
common::Expected<void> register_open_entry(Client& client, const Key& key,
                                           const std::shared_ptr<Entry>& entry,
                                           std::size_t capacity, const RegistryCodes& codes) {
  {
    auto map = client.sessions().lock();
    if (map.poisoned()) {
      return common::fail(codes.unavailable);
    }
    if (map->size() >= capacity || map->contains(key)) {
      return common::fail(codes.rejected);
    }
    map->try_emplace(key, entry);
  }
  if (client.after_registration()) {
    client.after_registration()(client);
  }
  if (!registry_entry_is_live(client, key.auth_epoch, *entry)) {
    remove_registry_entry(client, key, entry);
    return common::fail(registry_end_code(client, key.auth_epoch, codes));
  }
  return {};
}

// The page's key of an entry: rejected unless it is well formed, stale unless its sign-in is the
// current one.
inline common::Expected<void> check_registry_key(auth::AuthState& auth_state,
                                                 const avatar::RequestKey& key,
                                                 const RegistryCodes& codes) {
  if (key.auth_epoch == 0 || !is_canonical_uuid_text(key.request_id)) {
    return common::fail(codes.rejected);
  }
  if (!auth::auth_epoch_is_current(auth_state, key.auth_epoch)) {
    return common::fail(codes.stale);
  }
  return {};
}

// The page's close: takes the entry of `key` out of the registry and closes it as cancelled with
// `close(entry, code)`; a key with no entry is closed already.
template <class Key, class Client, class Close>
common::Expected<void> close_registry_entry(Client& client, const avatar::RequestKey& key,
                                            const RegistryCodes& codes, Close close) {
  if (auto valid = check_registry_key(client.auth_state(), key, codes); !valid) {
    return valid;
  }
  auto map = client.sessions().lock();
  if (map.poisoned()) {
    return common::fail(codes.unavailable);
  }
  auto it = map->find(Key{key.auth_epoch, key.request_id});
  if (it != map->end()) {
    auto entry = std::move(it->second);
    map->erase(it);
    close(*entry, codes.cancelled);
  }
  return {};
}

// The live entry of `key`: closed when the registry holds none, the code of its end when it no
// longer runs.
template <class Key, class Entry, class Client>
common::Expected<std::shared_ptr<Entry>> find_registry_entry(Client& client,
                                                             const avatar::RequestKey& key,
                                                             const RegistryCodes& codes) {
  if (auto valid = check_registry_key(client.auth_state(), key, codes); !valid) {
    return common::fail(valid.error());
  }
  std::shared_ptr<Entry> entry;
  {
    auto map = client.sessions().lock();
    if (map.poisoned()) {
      return common::fail(codes.unavailable);
    }
    auto it = map->find(Key{key.auth_epoch, key.request_id});
    if (it == map->end()) {
      return common::fail(codes.closed);
    }
    entry = it->second;
  }
  // Checked with the registry lock released: the sign-in lock is never taken under it here.
  if (!registry_entry_is_live(client, key.auth_epoch, *entry)) {
    return common::fail(registry_end_code(client, key.auth_epoch, codes));
  }
  return entry;
}

// Closes with `close(entry, code)` and takes out every entry of a sign-in that is no longer
// current. The sign-in lock is taken once per entry while the registry lock is held: registry
// first, sign-in state second, never the reverse.
template <class Client, class Close>
void purge_stale_registry_entries(Client& client, const RegistryCodes& codes, Close close) {
  auto map = client.sessions().lock();
  if (map.poisoned()) {
    return;
  }
  for (auto it = map->begin(); it != map->end();) {
    if (!auth::auth_epoch_is_current(client.auth_state(), it->first.auth_epoch)) {
      close(*it->second, codes.stale);
      it = map->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace client::realtime
