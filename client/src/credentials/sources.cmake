# Credentials: the bearer-token syntax, the protected token store (the token file sealed under a
# keyring-held key), persist_token and the three token-store commands.
list(APPEND CLIENT_SOURCES
  src/credentials/bearer_token.cpp
  src/credentials/dpapi_token_store.cpp
  src/credentials/persist_token.cpp
  src/credentials/store_save_record.cpp
  src/credentials/token_store_commands.cpp
)
list(APPEND CLIENT_LINK platform_files platform_secrets)
